/*
 * Opens the display and collects X protocol errors, which arrive asynchronously through one
 * process-wide handler. ErrorTrap therefore syncs at its start, at its end and in failed(), so
 * that each error falls to the right scope.
 */
#include "x11/display.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace kelto::lin_quorl::x11 {

namespace {
ErrorTrap* active_trap = nullptr;  // Xlib's error handler is process-wide
}

Result<Connection> Connection::open() {
  const char* env = std::getenv("DISPLAY");
  if (env == nullptr || *env == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
      return std::unexpected(unavailable(
          "no X server: this is a Wayland session without XWayland (DISPLAY is not set); "
          "native Wayland windows cannot be driven"));
    }
    return std::unexpected(unavailable("no display: DISPLAY is not set (run inside the desktop session)"));
  }
  Display* display = XOpenDisplay(env);
  if (display == nullptr) {
    return std::unexpected(unavailable("cannot open display " + support::message_quoted(env, '"') +
                                       " (is the X server running, and may this user use it?)"));
  }
  Connection c;
  c.display_.reset(display);
  c.name_ = support::decode_lossy(env);
  return c;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  // Errors of earlier requests still go to the previous handler.
  XSync(display_, False);
  active_trap = this;
  previous_ = XSetErrorHandler(&ErrorTrap::handler);
}

ErrorTrap::~ErrorTrap() {
  // Collects late errors before the old handler, which may end the process, returns.
  XSync(display_, False);
  XSetErrorHandler(previous_);
  active_trap = nullptr;
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  // The code is never reset, so one error makes every later call return true.
  return code_ != 0;
}

int ErrorTrap::handler(Display* display, XErrorEvent* event) {
  ErrorTrap* trap = active_trap;
  // Only the first error is kept, as later ones often follow from it.
  if (trap != nullptr && trap->code_ == 0) {
    char buf[256] = {};
    XGetErrorText(display, event->error_code, buf, sizeof buf);
    trap->code_ = event->error_code;
    trap->text_ = buf;
  }
  return 0;
}

}  // namespace kelto::lin_quorl::x11
