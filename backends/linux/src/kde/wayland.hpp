#pragma once
// One connection to KWin: the globals lin-quorl uses (the seat and its keyboard's keymap, the
// outputs, KWin's fake input and its window list), bounded waits for KWin's answers.
//
// KWin announces org_kde_kwin_fake_input and org_kde_plasma_window_management only to a client
// whose executable an installed desktop file names (see kde/authorisation.hpp): a program not
// named there simply does not see them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/failure.hpp"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct wl_output;
struct org_kde_kwin_fake_input;
struct org_kde_plasma_window_management;
struct org_kde_plasma_window;

namespace kelto::lin_quorl::kde {

// How long any one answer of KWin may take.
inline constexpr std::chrono::milliseconds kAnswerTimeout{5000};
// How long the other clients may take to come to rest after a new device.
inline constexpr std::chrono::milliseconds kOtherClientsTimeout{1000};

// The restricted globals, by name.
inline constexpr const char* kFakeInput = "org_kde_kwin_fake_input";
inline constexpr const char* kWindowManagement = "org_kde_plasma_window_management";

// One window as KWin's window list tells it.
struct Window {
  std::uint32_t id = 0;  // KWin's number for it, stable while it is mapped
  std::string uuid;      // the handle of get_window_by_uuid and of ScreenShot2.CaptureWindow
  std::string title, app_id;
  long pid = -1;
  int x = 0, y = 0, width = 0, height = 0;
  std::uint32_t state = 0;  // org_kde_plasma_window_management.state bits
  bool complete = false;    // its initial state has arrived
  bool unmapped = false;
  org_kde_plasma_window* proxy = nullptr;
};

class Connection {
 public:
  // Connects to the compositor at `socket` (a path or a name in XDG_RUNTIME_DIR) and reads its
  // globals, outputs and keymap.
  static Result<std::unique_ptr<Connection>> open(const std::string& socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool has_fake_input() const { return fake_input_ != nullptr; }
  // The connection itself, for the session's clipboard (kde/clipboard.hpp), which shares it.
  wl_display* display() const { return display_; }
  bool has_window_management() const { return wm_name_ != 0; }
  // Every output together, in the compositor's logical coordinates.
  desktop::Rect screen() const;
  // The keymap KWin gives its clients' keyboards, in XKB's text form, asked for at the first
  // call; empty when none came (a seat without a keyboard).
  const std::string& keymap_text();
  // The layout group KWin says is active.
  std::uint32_t group() const { return group_; }

  // Makes KWin's fake input ready: on a seat that had no pointer or keyboard of its own (a
  // headless KWin), this connection's fake device is the seat's first, KWin then announces both
  // to every client, and what comes before a client has taken up its new pointer or keyboard is
  // lost for it: so this waits until the other clients are at rest (kOtherClientsTimeout at
  // most), twice, each time with a round trip. A seat with devices of its own does not wait.
  Result<void> ready_input();

  // Fake input: absolute pointer motion, a button (Linux code) or key (evdev code) down or up,
  // a scroll step on an axis (0 vertical, 1 horizontal).
  void pointer_to(double x, double y);
  void button(std::uint32_t code, bool down);
  void axis(std::uint32_t axis, double value);
  void key(std::uint32_t code, bool down);

  // Every mapped window, its state complete, in KWin's stacking order (bottom first) when it
  // tells one.
  Result<std::vector<Window>> windows();
  // Dispatches KWin's window events until `done` holds or `timeout` passes (Fail).
  Result<void> watch_windows(const std::function<bool(const std::vector<Window>&)>& done,
                             std::chrono::milliseconds timeout, const std::string& what);
  // Asks KWin to activate the window `uuid`.
  Result<void> activate(const std::string& uuid);

  // Sends the requests and waits until KWin has handled them all.
  Result<void> sync(std::chrono::milliseconds timeout = kAnswerTimeout);

  // Called by the listeners.
  void announce(std::uint32_t name, const char* interface, std::uint32_t version);
  void set_capabilities(std::uint32_t caps);
  void set_keymap(int fd, std::uint32_t size, std::uint32_t format);
  void set_group(std::uint32_t group) { group_ = group; }
  struct OutputState {
    wl_output* proxy = nullptr;
    int x = 0, y = 0, width = 0, height = 0, scale = 1;
  };
  std::map<wl_output*, OutputState>& outputs() { return outputs_; }
  void window_mapped(std::uint32_t id, const char* uuid);
  void stacking(const char* uuids);
  Window* window(org_kde_plasma_window* proxy);

 private:
  Connection() = default;
  Result<void> dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  Result<void> bind_window_management();
  std::string failure_text() const;
  std::vector<Window> mapped() const;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  std::uint32_t capabilities_ = 0, initial_capabilities_ = 0;
  std::uint32_t fake_input_name_ = 0;
  bool input_ready_ = false;
  bool keymap_asked_ = false, keymap_came_ = false;
  org_kde_kwin_fake_input* fake_input_ = nullptr;
  org_kde_plasma_window_management* wm_ = nullptr;
  std::uint32_t wm_name_ = 0, wm_version_ = 0;
  std::map<wl_output*, OutputState> outputs_;
  std::string keymap_;
  std::uint32_t group_ = 0;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::string> stacking_;
};

}  // namespace kelto::lin_quorl::kde
