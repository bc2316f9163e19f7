#pragma once
// Synthetic input through XTest: the pointer, key combinations and typing text.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "x11/failure.hpp"
#include "x11/keymap.hpp"

namespace kelto::lin_quorl::x11 {

// Unavailable unless the server has the XTEST extension.
Result<void> require_xtest(Display* display);

// Pointer buttons as X numbers them.
enum class Button : unsigned { Left = 1, Middle = 2, Right = 3, WheelUp = 4, WheelDown = 5, WheelLeft = 6, WheelRight = 7 };

// Moves the pointer to (x, y) on the root window.
void move_pointer(Display* display, int x, int y);
// Presses and releases `button` `count` times where the pointer is.
void click(Display* display, Button button, int count);
// Presses the left button at one point, moves in steps, releases at the other.
void drag(Display* display, int x1, int y1, int x2, int y2);
// Presses or releases `button` where the pointer is, and waits until the server has taken it.
void button(Display* display, Button button, bool down);

// How long a spare keycode keeps its character after keys were typed with it, so that a
// client that reads the keyboard map only when it handles the key still sees that character.
inline constexpr std::chrono::milliseconds kSpareSettle{250};

// Types characters and presses key combinations on the active layout, putting characters the
// layout lacks on spare keycodes in batches. Keys go to the server in bursts of up to 256
// characters with one round trip each; SIGINT, SIGTERM, SIGHUP and SIGQUIT wait during a
// burst, so that the process never ends with a key half sent or held down.
class Keyboard {
 public:
  Keyboard(Display* display, Keymap keymap) : display_(display), keymap_(std::move(keymap)) {}

  // Types every character of `text` exactly, whatever the lock states, waiting `delay` between
  // characters.
  Result<void> type(std::u32string_view text, std::chrono::milliseconds delay);
  // Presses the keysyms in order (modifiers first) and releases them in reverse, also when a
  // key cannot be found. The last keysym may need modifiers of its own (shift for "A").
  Result<void> press_combo(const std::vector<KeySym>& keys);
  // Clicks `button` `count` times (at `at` when given) with the keys `held` held down.
  Result<void> click_holding(const std::vector<KeySym>& held, const std::optional<std::pair<int, int>>& at,
                             Button button, int count);
  // Holds the combination's keys for `duration`, then releases them. A process of its own
  // releases them should this one end first (a signal, SIGKILL included).
  Result<void> hold(const std::vector<KeySym>& keys, std::chrono::milliseconds duration);

 private:
  // Gives each keysym a place on a spare keycode (reusing one that already holds it), remapping
  // the keycodes that change. Waits first when a place's last use is more recent than
  // kSpareSettle.
  Result<std::vector<Stroke>> place_on_spares(const std::vector<KeySym>& syms);
  void save_spares();
  void mark_used(const std::vector<KeySym>& syms);
  // How many characters the spare keycodes hold at once with the locked modifiers as they are.
  std::size_t spare_places() const;
  // The keycodes a hand presses for the combination, in order (the levels its last key needs
  // before it); the keysyms that had to be put on spare keycodes in `placed`.
  Result<std::vector<KeyCode>> combo_codes(const std::vector<KeySym>& keys, std::vector<KeySym>& placed);

  Display* display_;
  Keymap keymap_;
};

}  // namespace kelto::lin_quorl::x11
