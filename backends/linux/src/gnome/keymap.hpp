#pragma once
// The compositor's keymap as its clients receive it, and which keysyms Mutter's virtual keyboard
// can type on it: Mutter looks a keysym up in the active layout group only, takes the first key
// (lowest keycode, then lowest level) that has it, and reaches levels 1 and 2 alone (with a
// Shift_L key, with an ISO_Level3_Shift key); anything else it drops or types wrong.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gnome/remote_desktop.hpp"

namespace kelto::lin_quorl::gnome {

class Keymap {
 public:
  // A keymap in XKB's text form, as wl_keyboard's keymap event hands it over.
  static Result<Keymap> from_text(const std::string& text);
  // A keymap compiled from rules names ("de", "de,us"), for tests and tools.
  static Result<Keymap> from_names(const std::string& layout, const std::string& variant = "");

  // Whether Mutter types `sym` as itself whichever of the keymap's groups is active (a client
  // cannot tell which one is).
  bool types(xkb_keysym_t sym) const;
  // The number of layout groups.
  int groups() const;

 private:
  std::shared_ptr<xkb_keymap> map_;
};

}  // namespace kelto::lin_quorl::gnome
