/*
 * Implements the desktop interface for an X session by translating its types and handing the work
 * to the input, keyboard, window and capture code. connect() must succeed before the commands run,
 * as they use the connection without checking it; info() and checks() also answer without one.
 * can() tells whether the server or window manager supports a command and remembers the answer.
 * Pointer events go straight to the display, while calls that involve keys first load the current
 * keymap through keyboard().
 */
#include "x11/desktop.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/text.hpp"
#include "x11/capture.hpp"
#include "x11/display.hpp"
#include "x11/input.hpp"
#include "x11/keymap.hpp"
#include "x11/keysyms.hpp"
#include "x11/png.hpp"
#include "x11/windows.hpp"

namespace kelto::lin_quorl::x11 {

namespace {

using namespace std::chrono_literals;
namespace d = desktop;

WindowQuery to_x11(const d::WindowQuery& q) {
  WindowQuery out;
  if (q.id) out.id = static_cast<Window>(*q.id);
  out.title = q.title;
  out.klass = q.klass;
  return out;
}

// The braces fill the target by position, so their order must follow the declaration of
// desktop::WindowInfo.
d::WindowInfo from_x11(const WindowInfo& w) {
  return {static_cast<std::uint64_t>(w.id), w.pid, w.desktop, w.instance, w.klass, w.title,
          w.x, w.y, w.width, w.height, w.active, true};
}

// There is no default label, so a compiler can warn when an enumerator is added; a value not
// handled here would come out as Left.
Button to_x11(d::Button b) {
  switch (b) {
    case d::Button::Middle: return Button::Middle;
    case d::Button::Right: return Button::Right;
    case d::Button::WheelUp: return Button::WheelUp;
    case d::Button::WheelDown: return Button::WheelDown;
    case d::Button::Left: break;
  }
  return Button::Left;
}

// Which X server this is: Xwayland says so by its extension; a local server by the process
// that holds the display's lock file (Xorg, Xvfb, Xephyr, Xvnc).
std::string server_name(const Connection& c) {
  // XQueryExtension requires these outputs; only its yes or no matters here.
  int op = 0, ev = 0, er = 0;
  if (XQueryExtension(c.get(), "XWAYLAND", &op, &ev, &er)) return "Xwayland";
  if (const auto pid = d::x_server_pid(c.name())) {
    if (std::string name = d::process_name(*pid); !name.empty()) return name;
  }
  return "X server";
}

// Xlib ends the process after this handler returns; say why, with the "not available" status.
int lost_display(Display*) {
  // The write and _exit calls avoid stdio and exit handlers, so no cleanup code touches the dead
  // connection. Buffered stdio output is not flushed.
  static const char kMsg[] = "lin-quorl: lost the connection to the X server\n";
  (void)!write(2, kMsg, sizeof kMsg - 1);
  _exit(4);
}

class X11Desktop final : public d::Desktop {
 public:
  explicit X11Desktop(const d::SessionChoice& choice) : choice_(choice) {}

  Result<void> connect() override {
    // Installed before the display is opened, so that it covers the connection from its start.
    XSetIOErrorHandler(lost_display);
    auto c = Connection::open();
    if (!c) {
      // Kept so that checks() can report the reason later.
      failure_ = c.error();
      return std::unexpected(c.error());
    }
    c_.emplace(std::move(*c));
    return {};
  }

  d::SessionInfo info() const override {
    // Unreached, it is what the environment named: an X11 session, or none at all.
    if (!c_) return {std::string(d::type_name(choice_.type)), choice_.display, "", "", -1};
    // The vendor string comes from the server as plain bytes, so it is decoded before it is passed
    // on as text.
    return {"x11", c_->name(), server_name(*c_), support::decode_lossy(ServerVendor(c_->get())),
            VendorRelease(c_->get())};
  }

  std::vector<d::Check> checks() override {
    std::vector<d::Check> checks;
    // Without a connection the other checks have nothing to ask, so the display failure is the
    // whole report.
    if (!c_) {
      checks.push_back({"display", "fail", failure_ ? failure_->text : "not connected"});
      return checks;
    }
    const Connection& c = *c_;
    checks.push_back({"display", "ok", support::message_text(c.name()) + " reachable (" +
                                           support::message_text(support::decode_lossy(ServerVendor(c.get()))) + " " +
                                           std::to_string(VendorRelease(c.get())) + ", " +
                                           std::to_string(c.width()) + "x" + std::to_string(c.height()) + ")"});
    int ev = 0, er = 0, maj = 0, min = 0;
    if (XTestQueryExtension(c.get(), &ev, &er, &maj, &min)) {
      checks.push_back({"xtest", "ok", "XTEST " + std::to_string(maj) + "." + std::to_string(min)});
    } else {
      checks.push_back({"xtest", "fail", "the X server lacks XTEST: input cannot be synthesised (start it with +extension XTEST)"});
    }
    if (auto km = Keymap::load(c.get())) {
      // Groups count from 0 in the code and from 1 in the report: group 0 is shown as "group 1".
      checks.push_back({"keyboard", "ok", "group " + std::to_string(km->group() + 1) + ", " +
                                              std::to_string(km->spare().size()) +
                                              " spare keycodes for characters the layout lacks"});
    } else {
      checks.push_back({"keyboard", "fail", km.error().text});
    }
    if (XShmQueryExtension(c.get())) {
      checks.push_back({"shm", "ok", "MIT-SHM for fast screenshots"});
    } else {
      // Only a warning, because capture() works without the extension.
      checks.push_back({"shm", "warn", "no MIT-SHM: screenshots use the slower XGetImage"});
    }
    if (auto wm = ewmh_manager(c)) {
      checks.push_back({"window manager", "ok", *wm + " (EWMH)"});
    } else {
      // Only a warning, because pointer, keyboard and screenshot commands need no window manager.
      checks.push_back({"window manager", "warn",
                        "none that speaks EWMH: windows, apps, focus and wait will fail (start one, e.g. openbox)"});
    }
    return checks;
  }

  Result<void> can(d::Command cmd) override {
    switch (cmd) {
      case d::Command::Move:
      case d::Command::Click:
      case d::Command::Scroll:
      case d::Command::Drag:
      case d::Command::Type:
      case d::Command::Key:
        // The first answer is kept for the life of this object, a failure included. A window
        // manager started later is likewise not noticed through `ewmh_` below.
        if (!xtest_) xtest_ = require_xtest(c_->get());
        return *xtest_;
      case d::Command::Windows:
      case d::Command::Apps:
      case d::Command::Focus:
      case d::Command::Wait:
        if (!ewmh_) ewmh_ = require_ewmh(*c_);
        return *ewmh_;
      // These pass without a check: the screen size comes with the connection, the cursor is a
      // core request and screenshots can fall back to XGetImage. window_area() makes its own check
      // for a window manager.
      case d::Command::Screen:
      case d::Command::Cursor:
      case d::Command::Screenshot:
      case d::Command::WindowIds:
        break;
    }
    return {};
  }

  std::optional<d::KeySym> keysym(std::string_view name) const override {
    const auto sym = key_name_to_keysym(name);
    if (!sym) return std::nullopt;
    return static_cast<d::KeySym>(*sym);
  }

  Result<d::Rect> screen() override { return d::Rect{0, 0, c_->width(), c_->height()}; }

  // Only the position relative to the root window is used; Xlib demands the other outputs.
  Result<d::Point> cursor() override {
    ::Window root_ret = None, child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(c_->get(), c_->root(), &root_ret, &child, &x, &y, &wx, &wy, &mask);
    return d::Point{x, y};
  }

  Result<void> move(d::Point to) override {
    move_pointer(c_->get(), to.x, to.y);
    return {};
  }

  Result<void> click(std::optional<d::Point> at, d::Button button, int count) override {
    // Screen -1 means the one the pointer is on. The server handles requests in order, so the
    // motion takes effect before the click that follows; without `at` the click lands where the
    // pointer already is.
    if (at) XTestFakeMotionEvent(c_->get(), -1, at->x, at->y, CurrentTime);
    x11::click(c_->get(), to_x11(button), count);
    return {};
  }

  Result<void> drag(d::Point from, d::Point to) override {
    x11::drag(c_->get(), from.x, from.y, to.x, to.y);
    return {};
  }

  Result<void> type(std::u32string_view text, std::chrono::milliseconds delay) override {
    // The keymap is loaded anew for each call, so a layout switched between two calls is
    // respected.
    auto kb = keyboard();
    if (!kb) return std::unexpected(kb.error());
    return kb->type(text, delay);
  }

  Result<void> press(const std::vector<std::vector<d::KeySym>>& combos) override {
    auto kb = keyboard();
    if (!kb) return std::unexpected(kb.error());
    // One keymap serves all the combos. The first failure ends the loop, but the combos before it
    // have already been sent.
    for (const auto& combo : combos) {
      if (auto r = kb->press_combo(std::vector<KeySym>(combo.begin(), combo.end())); !r) return r;
    }
    return {};
  }

  Result<void> button(std::optional<d::Point> at, d::Button b, bool down) override {
    if (at) XTestFakeMotionEvent(c_->get(), -1, at->x, at->y, CurrentTime);
    x11::button(c_->get(), to_x11(b), down);
    return {};
  }

  Result<void> scroll_sideways(std::optional<d::Point> at, int steps) override {
    if (at) XTestFakeMotionEvent(c_->get(), -1, at->x, at->y, CurrentTime);
    // The sign picks the direction and the magnitude the number of wheel clicks: -3 is three
    // clicks of WheelLeft, 2 is two of WheelRight.
    x11::click(c_->get(), steps < 0 ? Button::WheelLeft : Button::WheelRight, steps < 0 ? -steps : steps);
    return {};
  }

  Result<void> click_holding(const std::vector<d::KeySym>& held, std::optional<d::Point> at, d::Button b,
                             int count) override {
    auto kb = keyboard();
    if (!kb) return std::unexpected(kb.error());
    // The target is handed to the keyboard along with the keys; unlike in click(), no motion is
    // sent here.
    std::optional<std::pair<int, int>> where;
    if (at) where = std::pair{at->x, at->y};
    return kb->click_holding(std::vector<KeySym>(held.begin(), held.end()), where, to_x11(b), count);
  }

  Result<void> hold(const std::vector<d::KeySym>& keys, std::chrono::milliseconds duration) override {
    auto kb = keyboard();
    if (!kb) return std::unexpected(kb.error());
    return kb->hold(std::vector<KeySym>(keys.begin(), keys.end()), duration);
  }

  Result<std::vector<d::WindowInfo>> windows() override {
    std::vector<d::WindowInfo> out;
    for (const auto& w : list_windows(*c_)) out.push_back(from_x11(w));
    return out;
  }

  Result<void> focus(const d::WindowQuery& q) override {
    auto win = find_window(*c_, to_x11(q));
    if (!win) return std::unexpected(win.error());
    // The interface gives focus() no timeout, so a fixed one is used.
    return activate(*c_, *win, 3s);
  }

  Result<d::WindowInfo> wait(const d::WindowQuery& q, std::chrono::milliseconds timeout) override {
    auto win = wait_for(*c_, to_x11(q), timeout);
    if (!win) return std::unexpected(win.error());
    return from_x11(*win);
  }

  // Finds the rectangle in one of two ways. A query without an id needs a window manager, which
  // supplies the windows to search. A query with an id goes the same way if there is a manager,
  // and otherwise asks the X server directly.
  Result<d::Rect> window_area(const d::WindowQuery& query) override {
    const WindowQuery q = to_x11(query);
    if (!q.id) {
      if (auto r = require_ewmh(*c_); !r) return std::unexpected(r.error());
    }
    if (q.id && !ewmh_manager(*c_)) {
      // Without a window manager any window id still names a rectangle on the screen.
      ErrorTrap trap(c_->get());
      // An id that names no window raises a protocol error, which would end the process if the
      // trap did not record it.
      XWindowAttributes attrs{};
      ::Window child = None;
      int x = 0, y = 0;
      // The position in `attrs` is relative to the parent window, so the window's own origin is
      // translated to root coordinates instead. A window at 0,0 in a parent whose inside starts at
      // 100,50 gives 100,50. Width and height leave out the border, as does that origin.
      if (XGetWindowAttributes(c_->get(), *q.id, &attrs) &&
          XTranslateCoordinates(c_->get(), *q.id, c_->root(), 0, 0, &x, &y, &child) && !trap.failed()) {
        return d::Rect{x, y, attrs.width, attrs.height};
      }
      return std::unexpected(fail("no window " + q.describe()));
    }
    auto found = find_window(*c_, q);
    if (!found) return std::unexpected(found.error());
    return d::Rect{found->x, found->y, found->width, found->height};
  }

  Result<d::Shot> screenshot(d::Rect area) override {
    auto image = capture(*c_, Rect{area.x, area.y, area.width, area.height},
                         std::getenv("KELTO_LIN_QUORL_NO_SHM") == nullptr);
    if (!image) return std::unexpected(image.error());
    auto png = encode_png(*image);
    if (!png) return std::unexpected(png.error());
    // The size is that of the image, which is smaller than `area` where clipping cut it.
    return d::Shot{image->width, image->height, std::move(*png), std::nullopt};
  }

 private:
  Result<Keyboard> keyboard() {
    auto km = Keymap::load(c_->get());
    if (!km) return std::unexpected(km.error());
    return Keyboard(c_->get(), std::move(*km));
  }

  d::SessionChoice choice_;
  // Empty until connect() succeeds.
  std::optional<Connection> c_;
  std::optional<Failure> failure_;
  // Empty means not asked yet; a stored Result may be a success or a failure.
  std::optional<Result<void>> xtest_, ewmh_;
};

}  // namespace

std::unique_ptr<d::Desktop> make_desktop(const d::SessionChoice& choice) {
  return std::make_unique<X11Desktop>(choice);
}

}  // namespace kelto::lin_quorl::x11
