#pragma once
// The connection to the X server and a scope that turns X protocol errors into values.

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "x11/failure.hpp"

namespace kelto::lin_quorl::x11 {

// One open display, closed when dropped.
class Connection {
 public:
  // Opens $DISPLAY; Unavailable with the reason (unset, unreachable, Wayland without XWayland).
  static Result<Connection> open();

  Display* get() const { return display_.get(); }
  Window root() const { return DefaultRootWindow(display_.get()); }
  int width() const { return DisplayWidth(display_.get(), DefaultScreen(display_.get())); }
  int height() const { return DisplayHeight(display_.get(), DefaultScreen(display_.get())); }
  // The display name as opened (":0", "localhost:10.0"), as UTF-8 (U+FFFD for bytes that are not).
  const std::string& name() const { return name_; }
  // Interns an atom (cached by Xlib).
  Atom atom(const char* name) const { return XInternAtom(display_.get(), name, False); }

 private:
  struct Closer {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::unique_ptr<Display, Closer> display_;
  std::string name_;
};

// While alive, X protocol errors are recorded instead of ending the process. Not nestable;
// the backend is single-threaded.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to process every request so far; the first error's text, if any.
  bool failed();
  const std::string& text() const { return text_; }
  unsigned char code() const { return code_; }

 private:
  static int handler(Display* display, XErrorEvent* event);
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
  unsigned char code_ = 0;
  std::string text_;
};

}  // namespace kelto::lin_quorl::x11
