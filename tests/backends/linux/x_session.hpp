#pragma once
// A private X session for the backend tests: Xvfb on a display number it picks itself, an
// openbox window manager, and a small X client that records what it receives.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/linux/programs.hpp"
#include "common/helpers.hpp"

namespace kelto::testing {

// Xvfb (+ openbox) started for the tests and stopped when dropped.
class XSession {
 public:
  // Starts Xvfb at width x height x 24 and, when `window_manager`, openbox; waits until both
  // answer. Throws on failure. With `auth_file`, the server admits only clients that present
  // a cookie of that Xauthority file: this process must then have XAUTHORITY set to it.
  XSession(int width, int height, bool window_manager = true, const std::string& auth_file = "");
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  // This environment with DISPLAY set to the session (and no WAYLAND_DISPLAY).
  Env env() const;
  // Runs the built lin-quorl with `args` in this session.
  RunResult lin_quorl(const std::vector<std::string>& args, int timeout_s = 60) const;
  // Runs a program in the session (setxkbmap, xsetroot, …), expecting success.
  void must_run(const std::vector<std::string>& argv) const;
  // Starts a client of the session (an xterm) in `cwd`; it is stopped with the session.
  void launch(const std::vector<std::string>& argv, const std::string& cwd);

 private:
  std::vector<pid_t> clients_;
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};


// One event the probe window received.
struct ProbeEvent {
  int type = 0;            // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  unsigned long keysym = 0;
  std::string text;        // the characters a key press typed (UTF-8), through an input context
  unsigned state = 0;      // modifier and button state before the event
  unsigned button = 0;
  int x = 0, y = 0;        // in the window
  int x_root = 0, y_root = 0;
};

// A titled top-level window, served by its own connection on its own thread, that records
// the key and button events it receives.
class ProbeWindow {
 public:
  ProbeWindow(const std::string& display, const std::string& title, const std::string& klass, int width = 400,
              int height = 300, unsigned long background = 0xffffff);
  ~ProbeWindow();
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  Window id() const { return id_; }
  // Everything typed so far, as the client's input context decoded it.
  std::string typed() const;
  std::vector<ProbeEvent> events() const;
  void clear();
  // Polls until `done(events)` holds or `timeout` passes; the final answer.
  bool wait_until(const std::function<bool(const std::vector<ProbeEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The client area in root coordinates, as the server reports it now.
  void geometry(int& x, int& y, int& width, int& height) const;

 private:
  void serve();
  std::string display_name_;
  Display* display_ = nullptr;
  Window id_ = None;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<ProbeEvent> events_;
  std::thread thread_;
};

}  // namespace kelto::testing
