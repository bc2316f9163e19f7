#pragma once
// The active keyboard layout as the backend needs it: for every keysym and character, the
// keycode and the modifiers that produce it in the current group, and the spare keycodes
// (no symbols at all, or holding a character that an earlier run put there). Lock states
// (Caps, Num, Shift Lock) are part of the lookup, so that they change nothing that is typed.

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "x11/failure.hpp"

struct _XkbDesc;  // XKBstr.h

namespace kelto::lin_quorl::x11 {

// One key press that produces a keysym: the keycode and the real modifiers to hold.
struct Stroke {
  KeyCode code = 0;
  unsigned mods = 0;  // ShiftMask, Mod5Mask (AltGr), …
};

// A keycode that no layout key uses, which the backend maps to characters the layout lacks:
// one character on each of two levels, so a batch holds two per keycode. The key gets the
// two-level type that uses up Lock (ALPHABETIC), so that no client changes their case under
// Caps Lock.
struct SpareKey {
  KeyCode code = 0;
  std::array<KeySym, 2> sym{NoSymbol, NoSymbol};  // per level; NoSymbol while empty
  std::array<std::uint32_t, 2> used_ms{0, 0};     // when last typed with (wall clock, ms, wrapping)
};

// The root window property that remembers which spare keycodes hold which characters.
inline constexpr const char* kSpareProperty = "_KELTO_LIN_QUORL_SPARE_KEYS";

class Keymap {
 public:
  // Reads the XKB map, the active group and locked modifiers, and the spare keycodes.
  static Result<Keymap> load(Display* display);

  // How to type the character `c` with the layout's own keys (spare keys not included).
  std::optional<Stroke> find_char(char32_t c) const;
  // How to press the keysym with the layout's own keys.
  std::optional<Stroke> find_keysym(KeySym sym) const;
  // The same for a key of a combination: its level chosen as if Caps Lock were off, as a hand
  // presses ctrl+l whatever the lock, since shortcuts ignore the lock but not Shift.
  std::optional<Stroke> find_combo_key(KeySym sym) const;
  // The keycode that sets real modifier bit `bit` (0 Shift … 7 Mod5); 0 when none can be held.
  KeyCode modifier_key(int bit) const { return modifier_keys_[bit]; }
  // The spare keycodes, in keycode order.
  std::vector<SpareKey>& spare() { return spare_; }
  const std::vector<SpareKey>& spare() const { return spare_; }
  // The active XKB group (0-based).
  int group() const { return group_; }
  // The modifiers to hold for level 0 or 1 of a spare keycode with the locked modifiers as they
  // are; none when that level cannot be reached (under Shift Lock only one can).
  std::optional<unsigned> spare_level_mods(int level) const { return spare_mods_[level]; }
  // Queues requests that put the keysyms of the spare keycodes `which` (indexes into spare())
  // on those keys, with their two-level type; a lone first level fills both levels.
  void write_spares(Display* display, const std::vector<std::size_t>& which);

 private:
  struct XkbFree {
    void operator()(_XkbDesc* xkb) const;
  };
  std::unique_ptr<_XkbDesc, XkbFree> xkb_;  // the map as read, kept to write spare keys
  std::array<std::optional<unsigned>, 2> spare_mods_;
  std::unordered_map<KeySym, Stroke> by_keysym_;
  std::unordered_map<KeySym, Stroke> combo_keys_;
  std::unordered_map<char32_t, Stroke> by_char_;
  std::array<KeyCode, 8> modifier_keys_{};
  std::vector<SpareKey> spare_;
  int group_ = 0;
};

// Milliseconds on the wall clock, truncated to 32 bits (compared by wrapping difference).
std::uint32_t now_ms32();

}  // namespace kelto::lin_quorl::x11
