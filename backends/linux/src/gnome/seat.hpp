#pragma once
// The Wayland seat as any client of the session sees it. Mutter gives its seat a pointer and a
// keyboard only while a remote-desktop session (or real hardware) provides them, and events sent
// before clients have been told of them are lost; this watches for that announcement.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "gnome/keymap.hpp"
#include "gnome/remote_desktop.hpp"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;

namespace kelto::lin_quorl::gnome {

class SeatWatch {
 public:
  // Connects to the compositor at `socket` (a path, or a name in XDG_RUNTIME_DIR) and reads the
  // seat's present devices.
  static Result<std::unique_ptr<SeatWatch>> open(const std::string& socket);
  ~SeatWatch();
  SeatWatch(const SeatWatch&) = delete;
  SeatWatch& operator=(const SeatWatch&) = delete;

  // Waits until the seat announces a pointer (else a keyboard) to clients, then one round trip
  // more, so that clients told at the same time have asked for theirs. With the keyboard comes
  // the compositor's keymap.
  Result<void> wait_for(bool pointer, std::chrono::milliseconds timeout);
  // The keymap the compositor gives its clients, once the keyboard has been announced (none when
  // it gave none that compiles).
  const std::optional<Keymap>& keymap() const { return keymap_; }
  // The connection's socket, for looking at the compositor's other connections.
  int fd() const;
  // Waits until the devices that the seat did not have when this watch began have gone again,
  // so that the next command's session starts from the same seat (a headless compositor's seat
  // has none of its own; a desktop's keeps its real ones).
  Result<void> wait_gone(std::chrono::milliseconds timeout);

  // Called by the seat's listener.
  void set_capabilities(unsigned caps) { caps_ = caps; }
  void set_seat(wl_seat* seat) { seat_ = seat; }
  // Called by the keyboard's listener with the keymap's text.
  void set_keymap(const std::string& text);

 private:
  SeatWatch() = default;
  Result<void> dispatch_until(std::chrono::steady_clock::time_point deadline, unsigned want, bool present);
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  std::optional<Keymap> keymap_;
  unsigned caps_ = 0, initial_caps_ = 0;
};

}  // namespace kelto::lin_quorl::gnome
