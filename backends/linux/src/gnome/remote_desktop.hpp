#pragma once
// Mutter's remote-desktop session on the session bus (org.gnome.Mutter.RemoteDesktop), with the
// screen-cast stream of the monitor tied to it that absolute pointer motion needs. One bus
// connection for the whole command; every call has a deadline and its answer's type is checked.
// What is held down (keys, buttons) is released when the session ends, also after a failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gnome/error.hpp"
#include "gnome/paste.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GMainContext GMainContext;

namespace kelto::lin_quorl::gnome {

// Mutter's bus names and object paths.
inline constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";

// How long any one bus call may take.
inline constexpr std::chrono::milliseconds kCallTimeout{5000};

// Linux input button codes, as NotifyPointerButton takes them.
inline constexpr int kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;

class SeatWatch;
class Keymap;

class RemoteSession final : public Clipboard {
 public:
  // Connects to the session bus, creates and starts a remote-desktop session with a screen-cast
  // stream of the monitor, and waits until its virtual pointer and keyboard reach clients (of
  // the compositor at `wayland_socket`, a path or a name; empty: WAYLAND_DISPLAY).
  static Result<std::unique_ptr<RemoteSession>> open(const std::string& wayland_socket);
  ~RemoteSession() override;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // The monitor's size in the stream's coordinates (its logical pixels).
  int width() const { return width_; }
  int height() const { return height_; }
  // Mutter's RemoteDesktop interface version.
  int version() const { return version_; }
  // The keymap the compositor gives its clients; null when it gave none.
  const Keymap* keymap() const;
  // A Wayland connection of ours to the compositor (its socket), -1 when there is none.
  int wayland_fd() const;

  Result<void> keysym(std::uint32_t sym, bool down);
  Result<void> keycode(std::uint32_t code, bool down);
  Result<void> button(int code, bool down);
  Result<void> move(double x, double y);
  // The PipeWire node of the monitor's screen-cast stream, once Mutter has named it.
  Result<std::uint32_t> stream_node(std::chrono::milliseconds timeout);
  // Called with the node Mutter names.
  void set_node(std::uint32_t node) { node_ = node; }
  // The session's clipboard (enabled at its first use): what it holds, offering a text and
  // answering the requests for it, emptying it. Mutter's own clipboard manager copies a text
  // or image offered, and offers its copy once this session has gone; it keeps no copy of an
  // offer of neither, so emptying drops the copy it kept.
  Result<Held> read() override;
  Result<void> offer() override;
  Result<void> clear() override;
  Result<void> release() override;
  int answer(std::string_view text) override;
  // A screen cast of the focused window alone (Mutter's RecordWindow, which without a window id,
  // which only GNOME Shell's allow-listed callers learn, records the focused window), with one
  // of the monitor beside it: their streams' PipeWire nodes once Mutter names them. (The
  // window's stream is of the monitor's size, the window's visible part, its shadow left out,
  // cropped within.) The cast ends with this session; later calls give the same cast.
  struct WindowCast {
    std::uint32_t window_node = 0, monitor_node = 0;
  };
  Result<WindowCast> cast_focused_window(std::chrono::milliseconds timeout);
  // Called with the nodes of the window's cast, by stream.
  void set_cast_node(const std::string& stream, std::uint32_t node);
  // Called with each request for the offered text.
  void request(std::uint32_t serial) { pending_.push_back(serial); }
  // Discrete wheel steps: positive down (or right, with `horizontal`).
  Result<void> scroll(int steps, bool horizontal = false);

 private:
  RemoteSession() = default;
  Result<void> start();
  Result<void> warm_up();
  Result<bool> num_lock();
  Result<void> notify(const char* method, GVariant* args);
  // Mutter gives the seat the session's pointer only at its first event (a motion of nothing,
  // sent at the start): waits for the pointer's announcement to clients.
  Result<void> pointer_ready();
  Result<void> enable_clipboard();

  std::unique_ptr<SeatWatch> seat_;
  bool pointer_ready_ = false;

  GDBusConnection* bus_ = nullptr;
  std::string session_, cast_, stream_;
  int width_ = 0, height_ = 0, version_ = 0;
  bool started_ = false;
  std::optional<std::uint32_t> node_;
  unsigned node_signal_ = 0, transfer_signal_ = 0;
  // The window's cast: its session, its streams and the nodes named for them, and the context
  // its signals come to (its own, whatever another part of the program has made the default).
  std::string window_cast_, window_stream_, monitor_stream_;
  std::optional<std::uint32_t> window_node_, monitor_node_;
  std::vector<unsigned> cast_signals_;
  GMainContext* cast_context_ = nullptr;
  std::optional<WindowCast> window_;
  bool clipboard_ = false;
  std::vector<std::uint32_t> pending_;
  std::set<std::uint32_t> keysyms_down_, keycodes_down_;
  std::set<int> buttons_down_;
};

}  // namespace kelto::lin_quorl::gnome
