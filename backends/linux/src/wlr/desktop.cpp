#include "wlr/desktop.hpp"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

#include "support/text.hpp"
#include "wlr/capture.hpp"
#include "wlr/connection.hpp"
#include "wlr/keyboard.hpp"
#include "wlr/pointer.hpp"
#include "wlr/seam.hpp"
#include "wlr/sway_ipc.hpp"
#include "wlr/sway_seat.hpp"
#include "wlr/toplevels.hpp"
#include "x11/keysyms.hpp"
#include "x11/png.hpp"

namespace kelto::lin_quorl::wlr {

namespace {

using namespace std::chrono_literals;
namespace d = desktop;

// How often a wait looks at the window list again.
constexpr auto kPollEvery = 50ms;
// How long focus waits until the compositor reports the window active.
constexpr auto kFocusTimeout = 3s;

bool has(const std::vector<std::string>& globals, const char* name) {
  return std::ranges::find(globals, name) != globals.end();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A window the query names: its id, a title that contains the text, a class equal but for case.
bool matches(const d::WindowQuery& q, const d::WindowInfo& w) {
  if (q.id && w.id != *q.id) return false;
  if (q.title && w.title.find(*q.title) == std::string::npos) return false;
  if (q.klass && lower(w.klass) != lower(*q.klass)) return false;
  return true;
}

std::string describe(const d::WindowQuery& q) {
  if (q.id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(*q.id));
    return buf;
  }
  if (q.title) return "with title " + support::message_quoted(*q.title, '"');
  return "of class " + support::message_quoted(q.klass.value_or(""), '"');
}


// The modifier a keysym stands for in a combination ("ctrl", "shift", …); empty for other keys.
std::string modifier_name(d::KeySym sym) {
  switch (sym) {
    case XKB_KEY_Control_L: case XKB_KEY_Control_R: return "ctrl";
    case XKB_KEY_Shift_L: case XKB_KEY_Shift_R: return "shift";
    case XKB_KEY_Alt_L: case XKB_KEY_Alt_R: case XKB_KEY_Meta_L: case XKB_KEY_Meta_R: return "alt";
    case XKB_KEY_Super_L: case XKB_KEY_Super_R: case XKB_KEY_Hyper_L: case XKB_KEY_Hyper_R: return "super";
    case XKB_KEY_ISO_Level3_Shift: case XKB_KEY_Mode_switch: return "altgr";
    default: return "";
  }
}

Failure lacks(const char* global, const std::string& what) {
  return lin_quorl::unavailable("the compositor lacks " + std::string(global) + ": " + what);
}

// The virtual pointer, kept by the process that holds a button between runs: dropped, it lets
// go of what it holds.
class HeldVirtualPointer final : public d::HeldPointer {
 public:
  HeldVirtualPointer(VirtualPointer& p, Connection& c) : p_(p), c_(c) {}
  lin_quorl::Result<void> move(d::Point to) override { return seam(p_.move(to.x, to.y)); }
  lin_quorl::Result<void> button(d::Button b, bool down) override {
    const Button code = b == d::Button::Right ? Button::Right : b == d::Button::Middle ? Button::Middle : Button::Left;
    return seam(down ? p_.press(code) : p_.release(code));
  }
  int session_fd() const override { return wl_display_get_fd(c_.display()); }

 private:
  VirtualPointer& p_;
  Connection& c_;
};

class WlrDesktop final : public d::Desktop {
 public:
  WlrDesktop(const d::SessionChoice& choice, const d::WaylandProbe& probe)
      : choice_(choice), probe_(probe), sway_(sway_socket()) {}

  lin_quorl::Result<void> connect() override {
    // sway: its IPC socket serves the pointer; the Wayland connection waits until a command
    // needs it.
    if (!seat_) seat_ = SwaySeat::attach(probe_);
    if (seat_) return {};
    auto c = wayland();
    if (!c) return std::unexpected(c.error());
    return {};
  }

  d::ElementSpace element_space() const override { return d::ElementSpace::Surface; }
  std::string unplaced_why() const override {
    return sway_ ? std::string() : "the compositor's window list protocol gives no window's place (sway's IPC socket would)";
  }

  d::SessionInfo info() const override {
    return {"wayland", choice_.display, "wlroots", probe_.name(choice_), -1};
  }

  std::vector<d::Check> checks() override {
    std::vector<d::Check> out;
    if (!c_) (void)wayland();
    if (!c_) {
      out.push_back({"display", "fail", failure_ ? failure_->text : "not connected"});
      return out;
    }
    const auto& o = c_->output_info();
    out.push_back({"display", "ok", support::message_text(choice_.display) + " reachable (" +
                                        support::message_text(probe_.name(choice_)) + ", pid " +
                                        std::to_string(probe_.compositor ? probe_.compositor->pid : 0) + ", output " +
                                        support::message_text(o.name) + " " + std::to_string(o.width) + "x" +
                                        std::to_string(o.height) + ")"});
    const struct {
      const char* name;
      const char* global;
      const char* what;
    } kProtocols[] = {{"virtual keyboard", kVirtualKeyboard, "type and key"},
                      {"virtual pointer", kVirtualPointer, "move, click, scroll and drag"},
                      {"screen copy", kScreencopy, "screenshot"},
                      {"window list", kToplevels, "windows, apps, focus and wait"}};
    for (const auto& p : kProtocols) {
      if (has(probe_.globals, p.global)) {
        out.push_back({p.name, "ok", p.global});
      } else if (p.global == kToplevels && sway_) {
        out.push_back({p.name, "ok", "sway's IPC socket (the compositor lacks " + std::string(p.global) + ")"});
      } else {
        out.push_back({p.name, "warn", "the compositor lacks " + std::string(p.global) + ": " + p.what +
                                           " are not available"});
      }
    }
    if (seat_) {
      out.push_back({"sway ipc", "ok", "SWAYSOCK, served by the compositor: window ids, process ids and window "
                                       "geometry; move and click through sway's seat commands when the seat has a pointer"});
    } else if (sway_) {
      // SWAYSOCK outlives the compositor that set it (a shell started in an ended session): say
      // ok only when something answers there, and whether it is this session's compositor.
      auto ipc = SwayIpc::open(*sway_);
      if (!ipc) {
        out.push_back({"sway ipc", "fail", "SWAYSOCK " + support::message_quoted(*sway_, '"') + ": " +
                                               ipc.error().text + "; windows have no ids or geometry"});
      } else if (probe_.compositor && (*ipc)->peer() != 0 && (*ipc)->peer() != probe_.compositor->pid) {
        out.push_back({"sway ipc", "warn", "SWAYSOCK is served by pid " + std::to_string((*ipc)->peer()) +
                                               ", not by this session's compositor (pid " +
                                               std::to_string(probe_.compositor->pid) + ")"});
      } else {
        out.push_back({"sway ipc", "ok", "SWAYSOCK: window ids, process ids and window geometry"});
      }
    } else {
      out.push_back({"sway ipc", "warn", "SWAYSOCK is not set: windows have no ids or geometry; name them with "
                                         "--title or --class"});
    }
    if (choice_.xwayland) {
      out.push_back({"xwayland", "warn", "DISPLAY " + support::message_quoted(*choice_.xwayland, '"') +
                                             " is this session's XWayland: it reaches only X11 clients, so it is not "
                                             "taken for the desktop"});
    }
    return out;
  }

  lin_quorl::Result<void> can(d::Command cmd) override {
    // sway serves these itself; the rest need the compositor's globals.
    if (seat_ && (cmd == d::Command::Screen || cmd == d::Command::Move || cmd == d::Command::Click)) return {};
    if (auto c = wayland(); !c) return std::unexpected(c.error());
    return can_serve(cmd, probe_.globals, sway_.has_value());
  }

  std::optional<d::KeySym> keysym(std::string_view name) const override {
    const auto sym = x11::key_name_to_keysym(name);
    if (!sym) return std::nullopt;
    return static_cast<d::KeySym>(*sym);
  }

  lin_quorl::Result<d::Rect> screen() override {
    if (seat_) {
      auto seat = seat_->seat();
      if (!seat) return std::unexpected(failure(seat.error()));
      return d::Rect{seat->layout.x, seat->layout.y, seat->layout.width, seat->layout.height};
    }
    const auto& o = c_->output_info();
    return d::Rect{o.x, o.y, o.width, o.height};
  }

  lin_quorl::Result<d::Point> cursor() override {
    return std::unexpected(lin_quorl::unavailable(
        "a Wayland compositor tells no client where the pointer is (give X Y to the pointer commands)"));
  }

  lin_quorl::Result<void> move(d::Point to) override {
    auto sp = sway_pointer();
    if (!sp) return std::unexpected(sp.error());
    // sway sends no motion of its seat commands to the client that holds the pointer while a
    // button is down: then the virtual pointer moves it.
    if (*sp && !seat_->button_held()) return seam((*sp)->move(to.x, to.y));
    auto p = pointer();
    if (!p) return std::unexpected(p.error());
    return seam((*p)->move(to.x, to.y));
  }

  lin_quorl::Result<void> click(std::optional<d::Point> at, d::Button button, int count) override {
    const bool wheel = button == d::Button::WheelUp || button == d::Button::WheelDown;
    const Button b = button == d::Button::Right ? Button::Right
                     : button == d::Button::Middle ? Button::Middle
                                                   : Button::Left;
    if (!wheel) {
      auto sp = sway_pointer();
      if (!sp) return std::unexpected(sp.error());
      if (*sp) {
        std::optional<std::pair<int, int>> where;
        if (at) where = std::pair{at->x, at->y};
        return seam((*sp)->click(where, b, count));
      }
    }
    auto p = pointer();
    if (!p) return std::unexpected(p.error());
    VirtualPointer& ptr = **p;
    if (wheel) {
      const int steps = button == d::Button::WheelUp ? -count : count;
      return seam(at ? ptr.scroll(at->x, at->y, steps) : ptr.scroll_here(steps));
    }
    if (at) return seam(ptr.click(at->x, at->y, b, count));
    for (int i = 0; i < count; ++i) {
      if (auto r = ptr.press(b); !r) return seam(std::move(r));
      if (auto r = ptr.release(b); !r) return seam(std::move(r));
    }
    return {};
  }

  lin_quorl::Result<void> scroll_sideways(std::optional<d::Point> at, int steps) override {
    auto p = pointer();
    if (!p) return std::unexpected(p.error());
    return seam(at ? (*p)->scroll(at->x, at->y, steps, true) : (*p)->scroll_here(steps, true));
  }

  // sway's seat keeps a button that its seat commands press; the virtual pointer's goes with the
  // run, so that without those a holder process keeps it down.
  lin_quorl::Result<bool> needs_holder() override {
    if (!seat_) seat_ = SwaySeat::attach(probe_);
    auto sp = sway_pointer();
    if (!sp) return std::unexpected(sp.error());
    return *sp == nullptr;
  }
  lin_quorl::Result<std::unique_ptr<d::HeldPointer>> held_pointer() override {
    auto p = pointer();
    if (!p) return std::unexpected(p.error());
    return std::make_unique<HeldVirtualPointer>(**p, *c_);
  }

  lin_quorl::Result<void> button(std::optional<d::Point> at, d::Button button, bool down) override {
    auto sp = sway_pointer();
    if (!sp) return std::unexpected(sp.error());
    if (!*sp) return std::unexpected(lin_quorl::unavailable("this seat has no pointer of its own: a holder keeps the button"));
    std::optional<std::pair<int, int>> where;
    if (at && !down) {
      // The client holding the pointer sees the motion to the release's point (see move()).
      if (auto r = move(*at); !r) return r;
    } else if (at) {
      where = std::pair{at->x, at->y};
    }
    auto r = seam((*sp)->button(where, pointer_button(button), down));
    if (r) seat_->mark_button_held(down);
    return r;
  }

  lin_quorl::Result<void> click_holding(const std::vector<d::KeySym>& held, std::optional<d::Point> at,
                                        d::Button button, int count) override {
    std::vector<std::uint32_t> codes;
    for (auto sym : held) {
      const std::string mod = modifier_name(sym);
      if (mod.empty()) {
        return std::unexpected(lin_quorl::usage("on Wayland --modifier takes modifiers (shift, ctrl, alt, super, "
                                                "altgr): " + x11_name(sym) + " is not one"));
      }
      codes.push_back(mod == "ctrl" ? kKeyControl : mod == "shift" ? kKeyShift : mod == "alt" ? kKeyAlt
                      : mod == "super" ? kKeySuper : kKeyAltGr);
    }
    auto k = keyboard();
    if (!k) return std::unexpected(k.error());
    auto result = seam((*k)->press_modifiers(codes));
    // The click goes the way a plain click goes; the keys come up whatever happened.
    if (result) result = click(at, button, count);
    auto released = seam((*k)->release());
    if (result && !released) return released;
    return result;
  }

  lin_quorl::Result<void> hold(const std::vector<d::KeySym>& keys, std::chrono::milliseconds duration) override {
    auto text = combo_text(keys);
    if (!text) return std::unexpected(text.error());
    auto k = keyboard();
    if (!k) return std::unexpected(k.error());
    return seam((*k)->hold(*text, duration));
  }

  lin_quorl::Result<void> drag(d::Point from, d::Point to) override {
    auto p = pointer();
    if (!p) return std::unexpected(p.error());
    return seam((*p)->drag(from.x, from.y, to.x, to.y, 10ms));
  }

  lin_quorl::Result<void> type(std::u32string_view text, std::chrono::milliseconds delay) override {
    auto k = keyboard();
    if (!k) return std::unexpected(k.error());
    // The default pause between characters is there for X clients; here each character is
    // handled in order, so only a longer one asked for is kept.
    return seam((*k)->type(support::encode_utf8(text), delay > 2ms ? delay : 0ms));
  }

  lin_quorl::Result<void> press(const std::vector<std::vector<d::KeySym>>& combos) override {
    std::vector<std::string> texts;
    for (const auto& combo : combos) {
      auto text = combo_text(combo);
      if (!text) return std::unexpected(text.error());
      texts.push_back(std::move(*text));
    }
    auto k = keyboard();
    if (!k) return std::unexpected(k.error());
    for (const auto& t : texts) {
      if (auto r = (*k)->key(t); !r) return seam(std::move(r));
    }
    return {};
  }

  lin_quorl::Result<std::vector<d::WindowInfo>> windows() override {
    std::vector<d::WindowInfo> out;
    if (sway_) {
      auto list = sway_windows(*sway_);
      if (!list) return std::unexpected(failure(list.error()));
      for (const auto& w : *list) {
        out.push_back({static_cast<std::uint64_t>(w.id), w.pid > 0 ? w.pid : -1L, -1, "", w.app_id, w.title,
                       w.rect.x, w.rect.y, w.rect.width, w.rect.height, w.focused, true});
      }
      return out;
    }
    if (auto c = wayland(); !c) return std::unexpected(c.error());
    auto list = list_toplevels(*c_);
    if (!list) return std::unexpected(failure(list.error()));
    // The window list protocol gives neither ids nor places.
    for (const auto& t : *list) {
      out.push_back({std::nullopt, -1, -1, "", t.app_id, t.title, 0, 0, 0, 0, t.active, false});
    }
    return out;
  }

  lin_quorl::Result<void> focus(const d::WindowQuery& q) override {
    auto w = find(q);
    if (!w) return std::unexpected(w.error());
    if (sway_) {
      if (auto r = sway_focus(*sway_, static_cast<long long>(w->id.value_or(0))); !r) {
        return std::unexpected(failure(r.error()));
      }
      const auto deadline = std::chrono::steady_clock::now() + kFocusTimeout;
      for (;;) {
        auto now = find(d::WindowQuery{w->id, std::nullopt, std::nullopt});
        if (now && now->active) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
          return std::unexpected(lin_quorl::fail("the window " + describe(q) + " did not become active"));
        }
        std::this_thread::sleep_for(kPollEvery);
      }
    }
    if (auto c = wayland(); !c) return std::unexpected(c.error());
    auto t = activate_toplevel(*c_, WindowMatch{w->title, w->klass}, kFocusTimeout);
    if (!t) return std::unexpected(failure(t.error()));
    return {};
  }

  lin_quorl::Result<d::WindowInfo> wait(const d::WindowQuery& q, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto w = find(q);
      if (w) return w;
      if (w.error().status != Exit::Fail) return w;
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(lin_quorl::fail("no window " + describe(q) + " appeared within " +
                                    std::to_string(timeout.count() / 1000) + " s"));
      }
      std::this_thread::sleep_for(kPollEvery);
    }
  }

  lin_quorl::Result<d::Rect> window_area(const d::WindowQuery& q) override {
    if (!sway_) {
      return std::unexpected(lin_quorl::unavailable(
          "a window's place on the screen needs sway's IPC socket (SWAYSOCK is not set): the window list protocol "
          "gives no geometry"));
    }
    auto w = find(q);
    if (!w) return std::unexpected(w.error());
    return d::Rect{w->x, w->y, w->width, w->height};
  }

  lin_quorl::Result<d::Shot> screenshot(d::Rect area) override {
    if (auto c = wayland(); !c) return std::unexpected(c.error());
    const auto& o = c_->output_info();
    const bool whole = area.x == o.x && area.y == o.y && area.width == o.width && area.height == o.height;
    auto image = whole ? capture(*c_) : capture(*c_, Rect{area.x, area.y, area.width, area.height});
    if (!image) return std::unexpected(image.error().kind == Error::Kind::Usage ? lin_quorl::fail(image.error().text)
                                                                                : failure(image.error()));
    x11::RgbImage rgb{image->width, image->height, {}};
    rgb.rgb.reserve(static_cast<std::size_t>(image->width) * image->height * 3);
    for (std::size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
      rgb.rgb.insert(rgb.rgb.end(), image->pixels.begin() + static_cast<std::ptrdiff_t>(i),
                     image->pixels.begin() + static_cast<std::ptrdiff_t>(i + 3));
    }
    auto png = x11::encode_png(rgb);
    if (!png) return std::unexpected(png.error());
    return d::Shot{image->width, image->height, std::move(*png), std::nullopt};
  }

 private:
  static std::string x11_name(d::KeySym sym) {
    char buf[64] = {};
    if (xkb_keysym_get_name(sym, buf, sizeof buf) <= 0) return "U" + std::to_string(sym);
    return buf;
  }

  // A combination as the virtual keyboard reads it: "ctrl+shift+Tab".
  static lin_quorl::Result<std::string> combo_text(const std::vector<d::KeySym>& combo) {
    std::string text;
    for (std::size_t i = 0; i < combo.size(); ++i) {
      const std::string mod = modifier_name(combo[i]);
      if (i + 1 < combo.size()) {
        if (mod.empty()) {
          return std::unexpected(lin_quorl::usage("on Wayland a combination is modifiers then one key: " +
                                                  std::string(x11_name(combo[i])) + " is not a modifier"));
        }
        text += mod + "+";
      } else {
        text += x11_name(combo[i]);
      }
    }
    return text;
  }

  static Button pointer_button(d::Button button) {
    return button == d::Button::Right ? Button::Right : button == d::Button::Middle ? Button::Middle : Button::Left;
  }

  // The first window `q` names.
  lin_quorl::Result<d::WindowInfo> find(const d::WindowQuery& q) {
    auto list = windows();
    if (!list) return std::unexpected(list.error());
    for (const auto& w : *list) {
      if (matches(q, w)) return w;
    }
    return std::unexpected(lin_quorl::fail("no window " + describe(q)));
  }

  // The Wayland connection, made on first use: the probe's, which has read the globals already,
  // when there is one; else a new one, whose globals then stand for the probe's.
  lin_quorl::Result<Connection*> wayland() {
    if (c_) return c_.get();
    if (failure_) return std::unexpected(*failure_);
    const std::string name = choice_.socket.empty() ? choice_.display : choice_.socket;
    if (!probe_.announced.connection) {
      if (auto g = d::wayland_globals(name)) {
        probe_.globals.clear();
        for (const auto& one : g->globals) probe_.globals.push_back(one.interface);
        probe_.announced = std::move(*g);
      }
    }
    auto c = probe_.announced.connection ? Connection::adopt(probe_.announced) : Connection::open(name);
    if (!c) {
      failure_ = failure(c.error());
      return std::unexpected(*failure_);
    }
    c_ = std::move(*c);
    return c_.get();
  }

  // sway's seat commands, when sway serves its IPC socket and the seat has a pointer; null
  // otherwise (a seat without one gives no client the pointer: the virtual pointer then).
  lin_quorl::Result<SwayPointer*> sway_pointer() {
    if (!seat_) return nullptr;
    return seam(seat_->pointer());
  }

  lin_quorl::Result<VirtualPointer*> pointer() {
    if (auto c = wayland(); !c) return std::unexpected(c.error());
    if (!pointer_) {
      auto p = VirtualPointer::create(*c_);
      if (!p) return std::unexpected(failure(p.error()));
      pointer_ = std::move(*p);
    }
    return pointer_.get();
  }

  lin_quorl::Result<VirtualKeyboard*> keyboard() {
    if (auto c = wayland(); !c) return std::unexpected(c.error());
    if (!keyboard_) {
      auto k = VirtualKeyboard::create(*c_);
      if (!k) return std::unexpected(failure(k.error()));
      keyboard_ = std::move(*k);
    }
    return keyboard_.get();
  }

  d::SessionChoice choice_;
  d::WaylandProbe probe_;
  std::optional<std::string> sway_;
  std::optional<Failure> failure_;
  // sway's seat through its IPC socket, when the compositor serves it (see connect()).
  std::unique_ptr<SwaySeat> seat_;
  // The devices before the connection: they are dropped first, releasing what they hold.
  std::unique_ptr<Connection> c_;
  std::unique_ptr<VirtualPointer> pointer_;
  std::unique_ptr<VirtualKeyboard> keyboard_;
};

}  // namespace

bool serves(const d::WaylandProbe& probe) {
  if (!probe.sway_ipc.empty()) return true;
  return std::ranges::any_of(std::initializer_list<const char*>{kVirtualKeyboard, kVirtualPointer, kScreencopy, kToplevels},
                             [&](const char* g) { return has(probe.globals, g); });
}

std::unique_ptr<d::Desktop> make_desktop(const d::SessionChoice& choice, const d::WaylandProbe& probe) {
  return std::make_unique<WlrDesktop>(choice, probe);
}

lin_quorl::Result<void> can_serve(d::Command cmd, const std::vector<std::string>& globals, bool sway_ipc) {
  switch (cmd) {
    case d::Command::Screen:
      return {};
    case d::Command::Cursor:
      return std::unexpected(lin_quorl::unavailable("a Wayland compositor tells no client where the pointer is"));
    case d::Command::Move:
    case d::Command::Click:
    case d::Command::Scroll:
    case d::Command::Drag:
      if (!has(globals, kVirtualPointer)) return std::unexpected(lacks(kVirtualPointer, "no virtual pointer"));
      return {};
    case d::Command::Type:
    case d::Command::Key:
      if (!has(globals, kVirtualKeyboard)) return std::unexpected(lacks(kVirtualKeyboard, "no virtual keyboard"));
      return {};
    case d::Command::Windows:
    case d::Command::Apps:
    case d::Command::Focus:
    case d::Command::Wait:
      if (!sway_ipc && !has(globals, kToplevels)) {
        return std::unexpected(lacks(kToplevels, "no window list (and SWAYSOCK is not set)"));
      }
      return {};
    case d::Command::Screenshot:
      if (!has(globals, kScreencopy)) return std::unexpected(lacks(kScreencopy, "no screen copy"));
      return {};
    case d::Command::WindowIds:
      if (!sway_ipc) {
        return std::unexpected(lin_quorl::unavailable(
            "window ids need sway's IPC socket (SWAYSOCK is not set): the window list protocol gives no id that "
            "outlives a call; use --title or --class"));
      }
      return {};
  }
  return {};
}

}  // namespace kelto::lin_quorl::wlr
