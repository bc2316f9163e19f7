#pragma once
// One connection to a wlroots compositor: the globals lin-quorl uses (seat, output, shared
// memory and the virtual input, screen copy and toplevel managers), bounded waits for its
// answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/globals.hpp"
#include "wlr/error.hpp"
#include "wlr/input.hpp"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_output;
struct wl_shm;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_screencopy_manager_v1;
struct zwlr_foreign_toplevel_manager_v1;

namespace kelto::lin_quorl::wlr {

// How long any one answer of the compositor may take.
inline constexpr std::chrono::milliseconds kAnswerTimeout{5000};

// The first output: its place in the layout and its size in layout (logical) pixels.
struct OutputInfo {
  int x = 0, y = 0;
  int width = 0, height = 0;   // logical
  int mode_width = 0, mode_height = 0;  // physical pixels of the current mode
  int scale = 1;
  std::string name;
};

// A connection and the globals it found. Protocol objects stay valid while it lives.
class Connection {
 public:
  // Connects to WAYLAND_DISPLAY (or the display named), reads the globals and the output.
  static Result<std::unique_ptr<Connection>> open(const std::string& display_name = "");
  // Goes on with a connection whose globals were read already: binds them at once, so that one
  // round trip brings the output's description.
  static Result<std::unique_ptr<Connection>> adopt(const desktop::WaylandGlobals& read);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  wl_display* display() const { return display_; }
  wl_seat* seat() const { return seat_; }
  wl_output* output() const { return output_; }
  wl_shm* shm() const { return shm_; }
  const OutputInfo& output_info() const { return output_info_; }
  zwp_virtual_keyboard_manager_v1* keyboard_manager() const { return keyboard_manager_; }
  zwlr_virtual_pointer_manager_v1* pointer_manager() const { return pointer_manager_; }
  zwlr_screencopy_manager_v1* screencopy_manager() const { return screencopy_manager_; }
  std::uint32_t screencopy_version() const { return screencopy_version_; }
  bool has_toplevel_manager() const { return toplevel_name_ != 0; }
  // A fresh binding of the toplevel manager (each lists every window anew); null without one.
  zwlr_foreign_toplevel_manager_v1* bind_toplevel_manager();

  // Flushes the requests and waits until the compositor has handled all of them (a round
  // trip), dispatching what arrives meanwhile; fails after `timeout` or on a protocol error.
  Result<void> sync(std::chrono::milliseconds timeout = kAnswerTimeout);
  // Dispatches events until `done()` holds; fails after `timeout` or on a protocol error.
  Result<void> dispatch_until(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout = kAnswerTimeout);
  // Sends what is queued, waiting (bounded) while the socket is full.
  Result<void> flush();
  // The protocol error the compositor raised, or the connection error, as text.
  std::string failure_text() const;

  // The seat's capabilities (WL_SEAT_CAPABILITY_*) as first announced, and as now.
  std::uint32_t initial_capabilities() const { return initial_capabilities_; }
  std::uint32_t capabilities() const { return capabilities_; }
  // Waits until a device the seat lacked when we connected, `capability`, is announced, then
  // until the other clients have taken it up (see the .cpp). Returns at once when the seat had
  // it.
  Result<void> settle_new_device(std::uint32_t capability);

  // Called by the registry and seat listeners.
  void seat_capabilities(std::uint32_t caps);
  void announce(std::uint32_t name, const char* interface, std::uint32_t version);
  void output_geometry(int x, int y);
  void output_mode(bool current, int width, int height);
  void output_scale(int scale);
  void output_name(const char* name);

 private:
  Connection() = default;
  // After the round trips that bound and described the globals: what a connection must have.
  Result<void> finish();
  std::shared_ptr<wl_display> shared_;  // set when the connection was adopted
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_output* output_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_manager_ = nullptr;
  std::uint32_t screencopy_version_ = 0;
  std::uint32_t toplevel_name_ = 0, toplevel_version_ = 0;
  OutputInfo output_info_;
  std::uint32_t initial_capabilities_ = 0, capabilities_ = 0;
  bool capabilities_known_ = false;
};

// How long a new device waits at most for the other clients to take it up.
inline constexpr std::chrono::milliseconds kClientsReadTimeout{1000};

// Milliseconds on the monotonic clock, the time stamp of synthetic input.
std::uint32_t now_ms();

}  // namespace kelto::lin_quorl::wlr
