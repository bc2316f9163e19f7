#pragma once
// Typing and key combinations through a virtual keyboard (zwp_virtual_keyboard_v1) that
// carries a keymap of lin-quorl's own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "wlr/connection.hpp"
#include "wlr/keymap.hpp"

struct zwp_virtual_keyboard_v1;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace kelto::lin_quorl::wlr {

// A virtual keyboard of the seat. Every key it pressed is released before any call returns,
// and when it is dropped; the signals that end a process wait until then.
class VirtualKeyboard {
 public:
  // Creates the keyboard; fails when the compositor lacks the protocol.
  static Result<std::unique_ptr<VirtualKeyboard>> create(Connection& connection);
  ~VirtualKeyboard();
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // Types the UTF-8 `text` exactly, character for character. A signal that ends the process
  // stops it between two characters, once every key is up. With a `pause`, each character is
  // handled by the compositor, then the pause passes, before the next.
  Result<void> type(std::string_view text, std::chrono::milliseconds pause = {});
  // Presses a combination such as "ctrl+l" and releases it.
  Result<void> key(std::string_view combo);
  // Holds a combination's keys down for `duration`, then releases them in reverse. A signal
  // that ends the process cuts the hold short, the keys released first.
  Result<void> hold(std::string_view combo, std::chrono::milliseconds duration);
  // Presses the modifier keys `codes` (evdev) in order and leaves them down until release().
  Result<void> press_modifiers(const std::vector<std::uint32_t>& codes);
  // Releases every key still down, and waits until the compositor has taken the releases.
  Result<void> release();

 private:
  VirtualKeyboard(Connection& connection, zwp_virtual_keyboard_v1* keyboard);
  // Hands `map` to the compositor and waits until it has taken it.
  Result<void> use(const Keymap& map);
  void send(std::uint32_t key, bool down);
  // Queues the keys of `s`, with `modifiers` held around it; nothing is sent yet.
  void tap(Stroke s, const std::vector<std::uint32_t>& modifiers);
  void release_all();

  Connection& connection_;
  zwp_virtual_keyboard_v1* keyboard_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::string keymap_text_;
  std::set<std::uint32_t> down_;
};

}  // namespace kelto::lin_quorl::wlr
