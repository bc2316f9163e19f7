#pragma once
// The keymap lin-quorl gives its virtual keyboard: the keys of a US keyboard on their usual
// keycodes (applications match shortcuts such as ctrl+a by keycode), and every other character
// of the text on a spare keycode of its own, so that what arrives is exact whatever layout
// the user has.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wlr/error.hpp"

namespace kelto::lin_quorl::wlr {

// One key to press: an evdev key code, with Shift held or not.
struct Stroke {
  std::uint32_t key = 0;
  bool shift = false;
  bool operator==(const Stroke&) const = default;
};

// Evdev key codes of the modifiers the keyboard presses.
inline constexpr std::uint32_t kKeyShift = 42, kKeyControl = 29, kKeyAlt = 56, kKeySuper = 125, kKeyAltGr = 100;

// How many characters outside the usual keys one keymap can carry.
std::size_t spare_capacity();

// The keysym that types `c` ('\n' is Return, '\t' Tab); nullopt for characters no key types.
std::optional<xkb_keysym_t> keysym_for(char32_t c);

// A keymap text and where each keysym sits in it.
class Keymap {
 public:
  // The usual keys and, each on a spare key, the keysyms of `extra` the usual keys lack. Fails
  // when they do not fit (more than spare_capacity()).
  static Result<Keymap> build(const std::vector<xkb_keysym_t>& extra);
  // The keymap in xkb text form, as the compositor compiles it.
  const std::string& text() const { return text_; }
  // The key that gives `sym`, if any.
  std::optional<Stroke> stroke(xkb_keysym_t sym) const;

 private:
  std::string text_;
  std::map<xkb_keysym_t, Stroke> spare_;
};

// Where the usual keys give `sym`, if they do.
std::optional<Stroke> usual_stroke(xkb_keysym_t sym);

// Splits `text` into runs whose characters each fit one keymap, with the keysyms each run needs
// beyond the usual keys. Fails on a character no key can type (a control character).
struct Run {
  std::u32string text;
  std::vector<xkb_keysym_t> extra;
};
Result<std::vector<Run>> plan_runs(std::u32string_view text, std::size_t capacity = spare_capacity());

// A key combination such as "ctrl+l", "alt+F4", "super+Return", "shift+Tab": the modifier keys
// in order, then the key.
struct Combo {
  std::vector<std::uint32_t> modifiers;  // evdev codes
  xkb_keysym_t key = XKB_KEY_NoSymbol;
};
Result<Combo> parse_combo(std::string_view text);

// UTF-8 to code points; fails on invalid UTF-8.
Result<std::u32string> decode_utf8(std::string_view text);

}  // namespace kelto::lin_quorl::wlr
