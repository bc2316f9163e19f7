#pragma once
// Which keys type what on KWin's own keymap, the one it gives its clients' keyboards: KWin's
// fake input presses keys by code and runs them through that keymap, so a character is typed by
// the key (and Shift or AltGr) that gives it in the active layout group, and a character the
// layout lacks cannot be typed at all.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/failure.hpp"

namespace kelto::lin_quorl::kde {

// A key to press (an evdev code) and the modifier keys held around it.
struct Stroke {
  std::uint32_t key = 0;
  std::vector<std::uint32_t> modifiers;
  bool operator==(const Stroke&) const = default;
};

class Keymap {
 public:
  // A keymap in XKB's text form, as wl_keyboard's keymap event hands it over; `group` is the
  // layout group in use.
  static Result<Keymap> from_text(const std::string& text, std::uint32_t group);
  // One compiled from rules names ("de", "us"), for tests and tools.
  static Result<Keymap> from_names(const std::string& layout, const std::string& variant = "");

  // The keys that give `sym` (lowest key code, then lowest level, reached with Shift and AltGr
  // alone); none when the group has no such key.
  std::optional<Stroke> stroke(xkb_keysym_t sym) const;
  // The keysym that types `c` ('\n' is Return, '\t' Tab); none for other control characters.
  static std::optional<xkb_keysym_t> keysym_for(char32_t c);

 private:
  void index(std::uint32_t group);
  std::shared_ptr<xkb_keymap> map_;
  std::unordered_map<xkb_keysym_t, Stroke> strokes_;
};

}  // namespace kelto::lin_quorl::kde
