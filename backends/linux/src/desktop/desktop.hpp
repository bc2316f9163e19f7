#pragma once
// The seam between the command line and a session type: what any desktop offers (pointer,
// keyboard, windows, capture) as one small interface, and what a session says it can do, per
// command. Each session type implements it in its own folder (x11/, wlr/, …); the command line
// knows only this.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/failure.hpp"

namespace kelto::lin_quorl::desktop {

// The commands that act on a session, as a session says whether it can do them. WindowIds is
// not a command but a form of two: naming a window by its id (focus WINDOW, screenshot
// --window), which a session without window ids cannot serve.
enum class Command { Screen, Cursor, Move, Click, Scroll, Drag, Type, Key, Windows, Apps, Focus, Wait, Screenshot, WindowIds };

// Every command, in the order `check` lists them.
inline constexpr Command kAllCommands[] = {
    Command::Screen,  Command::Cursor, Command::Move,  Command::Click, Command::Scroll,
    Command::Drag,    Command::Type,   Command::Key,   Command::Windows, Command::Apps,
    Command::Focus,   Command::Wait,   Command::Screenshot, Command::WindowIds,
};

// The command's name as users write it ("focus by id" for WindowIds).
std::string_view command_name(Command c);

// Pointer buttons, the wheel included.
enum class Button { Left, Middle, Right, WheelUp, WheelDown };

struct Point {
  int x = 0, y = 0;
};

// A rectangle in screen coordinates.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A keysym, as XKB numbers them: X11 and Wayland share the numbering.
using KeySym = std::uint32_t;

// One top-level window. Text fields are valid UTF-8 whatever the client wrote.
struct WindowInfo {
  std::optional<std::uint64_t> id;  // none where the session gives its windows no ids
  long pid = -1;       // -1 when the client does not say
  long desktop = -1;   // -1 when unknown; 0xFFFFFFFF means all desktops
  std::string instance;  // the first part of the class (WM_CLASS), or empty
  std::string klass;     // the application's class (WM_CLASS second part, app id)
  std::string title;
  int x = 0, y = 0;  // of the client area (a client-side shadow left out), in screen coordinates
  int width = 0, height = 0;
  bool active = false;
  // False where the session does not tell where the window is: x and y are then 0 and mean nothing.
  bool placed = true;
};

// Where the applications of a session put the boxes of their elements: on the screen (X11,
// where a client knows its window's place), or within their own surface (Wayland, which tells
// no client where its window is), so that the window's place must be added.
enum class ElementSpace { Screen, Surface };

// How a command names a window: an id, a title substring or a class (ignoring case).
struct WindowQuery {
  std::optional<std::uint64_t> id;
  std::optional<std::string> title;
  std::optional<std::string> klass;
  bool any() const { return id || title || klass; }
};

// A screenshot: its size and the PNG file's bytes.
struct Shot {
  int width = 0, height = 0;
  std::string png;
  std::optional<Point> at;  // its top-left corner on the screen, where the session tells
};

// One line of `check`: a name, ok, warn or fail, and what was found.
struct Check {
  std::string name, status, detail;
};

// What serves the session, for `about` and `check`.
struct SessionInfo {
  std::string type;     // "x11", "wayland"
  std::string display;  // ":0", "wayland-1"
  std::string server;   // "Xorg", "Xvfb", "sway", "gnome-shell"; empty when unknown
  std::string vendor;   // X11: the server's vendor string
  long release = -1;    // X11: the vendor release
  // "x11 (Xvfb: The X.Org Foundation 12101004)", "wayland (sway)".
  std::string summary() const;
};

// A pointer device of this process's own that keeps what it presses down for as long as it
// lives, and lets go of it when dropped: what a button holder (desktop/button_holder.hpp) keeps
// between runs on a session whose runs' own devices go when the run ends.
class HeldPointer {
 public:
  virtual ~HeldPointer() = default;
  virtual Result<void> move(Point to) = 0;
  // Presses or releases `button` where the pointer is.
  virtual Result<void> button(Button button, bool down) = 0;
  // A descriptor that hangs up when the session ends (its compositor's connection); -1: none.
  virtual int session_fd() const = 0;
};

// A desktop session. Made without reaching the session; connect() reaches it, and everything
// else is called only after it succeeded (keysym() excepted).
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Reaches the session; Unavailable with the reason (unset, unreachable, refused).
  virtual Result<void> connect() = 0;
  // The session's type and what serves it. Before connect(), what the environment says.
  virtual SessionInfo info() const = 0;
  // The session's own checks (display, extensions, window manager), before the command lines.
  virtual std::vector<Check> checks() = 0;
  // Whether this session can do `cmd`; Unavailable with the reason when not.
  virtual Result<void> can(Command cmd) = 0;

  // The keysym of a key name as users write it ("Return", "ctrl", "eacute", "é"); none when
  // unknown. Works before connect(), so that a bad name is a usage error.
  virtual std::optional<KeySym> keysym(std::string_view name) const = 0;

  virtual Result<Rect> screen() = 0;
  virtual Result<Point> cursor() = 0;
  virtual Result<void> move(Point to) = 0;
  // Presses and releases `button` `count` times, at `at` when given, else where the pointer is.
  virtual Result<void> click(std::optional<Point> at, Button button, int count) = 0;
  // Presses the left button at `from` and releases it at `to`.
  virtual Result<void> drag(Point from, Point to) = 0;
  // Types every character of `text` exactly, waiting `delay` between characters.
  virtual Result<void> type(std::u32string_view text, std::chrono::milliseconds delay) = 0;
  // Whether type() can type every character of `text` on the keyboard, without passing any of
  // it through the clipboard; Unavailable naming the first that it cannot. Sessions that never
  // use the clipboard for typing can type every text.
  virtual Result<void> typeable_without_clipboard(std::u32string_view) { return {}; }
  // Presses each combination in turn: its keys in order, released in reverse.
  virtual Result<void> press(const std::vector<std::vector<KeySym>>& combos) = 0;

  // The finer pointer and keyboard actions. A session that has not got them says so
  // (Unavailable), and the command that needs one does nothing.

  // Presses (`down`) or releases `button`, at `at` when given, else where the pointer is, and
  // leaves it so: the button stays down after the run until a release (mouse down, mouse up).
  virtual Result<void> button(std::optional<Point> at, Button button, bool down) {
    (void)at, (void)button, (void)down;
    return std::unexpected(unavailable(info().type + " sessions cannot press a button without releasing it yet"));
  }
  // Whether a button left down by button() would go up when the run ends, the run's own input
  // devices going with it, so that a holder process must keep it down (held_pointer()). Told
  // before connect() and without making any input device: the holder makes its own.
  virtual Result<bool> needs_holder() { return false; }
  // A pointer device for the holder process, valid while this desktop lives; Unavailable where
  // needs_holder() is false.
  virtual Result<std::unique_ptr<HeldPointer>> held_pointer() {
    return std::unexpected(unavailable(info().type + " sessions keep a button down without a holder"));
  }
  // Turns the wheel sideways by `steps` notches, at `at` when given, else where the pointer is:
  // negative to the left, positive to the right.
  virtual Result<void> scroll_sideways(std::optional<Point> at, int steps) {
    (void)at, (void)steps;
    return std::unexpected(unavailable(info().type + " sessions cannot scroll sideways yet"));
  }
  // Clicks as click() does, with the keys `held` (modifiers) held down around the clicks.
  virtual Result<void> click_holding(const std::vector<KeySym>& held, std::optional<Point> at, Button button,
                                     int count) {
    (void)held, (void)at, (void)button, (void)count;
    return std::unexpected(unavailable(info().type + " sessions cannot click with a key held yet"));
  }
  // Holds the combination's keys down (in order) for `duration`, then releases them in
  // reverse; they are released also when the run ends sooner, even by SIGKILL.
  virtual Result<void> hold(const std::vector<KeySym>& keys, std::chrono::milliseconds duration) {
    (void)keys, (void)duration;
    return std::unexpected(unavailable(info().type + " sessions cannot hold keys yet"));
  }

  // The top-level windows, in the session's order.
  virtual Result<std::vector<WindowInfo>> windows() = 0;
  // What the window list leaves out, when the session cannot see every window; empty when it can.
  virtual std::string windows_note() const { return {}; }
  // Raises and activates the first match, and waits until the session reports it active.
  virtual Result<void> focus(const WindowQuery& q) = 0;
  // Waits until a match exists or `timeout` passes (Fail).
  virtual Result<WindowInfo> wait(const WindowQuery& q, std::chrono::milliseconds timeout) = 0;
  // The rectangle of the first match (for a screenshot of one window).
  virtual Result<Rect> window_area(const WindowQuery& q) = 0;
  // A PNG of the first match as it shows: by default the screen's pixels within its area.
  virtual Result<Shot> window_shot(const WindowQuery& q) {
    auto area = window_area(q);
    if (!area) return std::unexpected(area.error());
    auto shot = screenshot(*area);
    if (shot) shot->at = Point{area->x, area->y};
    return shot;
  }
  // Where this session's applications put their elements' boxes.
  virtual ElementSpace element_space() const { return ElementSpace::Screen; }
  // Why the window list gives no places, where it gives none; empty where it gives them.
  virtual std::string unplaced_why() const { return {}; }
  // Where the top-left corner of `w`'s surface shows on the screen, for a window the list gives
  // no place (found some other way, at a cost); Unavailable, saying why, when it cannot be told.
  virtual Result<Point> window_place(const WindowInfo& w) {
    if (w.placed) return Point{w.x, w.y};
    return std::unexpected(unavailable(unplaced_why()));
  }
  // Where `w`'s surface, within which its application gives its elements' boxes, lies on the
  // screen, for a session whose windows' places are not their surfaces' (decorations that the
  // compositor draws around a surface, a shadow that a client draws around its frame); none
  // where a window's place and size are its surface's. Unavailable, saying why, when it cannot
  // be told.
  virtual Result<std::optional<Rect>> window_surface(const WindowInfo& w) {
    (void)w;
    return std::optional<Rect>{};
  }
  // A PNG of `area`, clipped to the screen (Fail when nothing of it is on screen).
  virtual Result<Shot> screenshot(Rect area) = 0;
};

}  // namespace kelto::lin_quorl::desktop
