#include "gnome/desktop.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <thread>

#include "gnome/frame.hpp"
#include "gnome/focused_text.hpp"
#include "gnome/frames.hpp"
#include "gnome/keymap.hpp"
#include "gnome/locate.hpp"
#include "gnome/paste.hpp"
#include "gnome/remote_desktop.hpp"
#include "x11/png.hpp"
#include "x11/keysyms.hpp"
#include "support/text.hpp"
#include "wlr/input.hpp"
#include "wlr/pacing.hpp"

namespace kelto::lin_quorl::gnome {

namespace {

using namespace std::chrono_literals;
namespace d = desktop;

// /proc/PID/maps of a compositor is a few hundred kilobytes; no more is read.
constexpr std::size_t kMapsLimit = 4 << 20;
// How long Mutter may take to name the stream's PipeWire node, and the stream its first frame.
constexpr auto kNodeTimeout = 3s;
constexpr auto kFrameTimeout = 5s;
// How long listing the frames on the accessibility bus may take, all told.
constexpr auto kAccessibleCall = 3000ms;

// Why no window's place is known on GNOME.
constexpr const char* kUnplaced =
    "GNOME tells no client where a window is (GNOME Shell's window list gives sizes only, and only to "
    "allow-listed callers; a Wayland client knows only its own surface)";

Failure failure(const Error& e) { return e.unavailable ? lin_quorl::unavailable(e.text) : lin_quorl::fail(e.text); }

template <class T>
lin_quorl::Result<T> seam(gnome::Result<T> r) {
  if (!r) return std::unexpected(failure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

std::string read_bounded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buf[65536];
  while (in && out.size() < kMapsLimit) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A window the query names: a title that contains the text, a class equal but for case.
bool matches(const d::WindowQuery& q, const d::WindowInfo& w) {
  if (q.title && w.title.find(*q.title) == std::string::npos) return false;
  if (q.klass && lower(w.klass) != lower(*q.klass)) return false;
  return true;
}

// The remote-desktop session's pointer, kept by the process that holds a button between runs:
// the session lets go of what it holds when it ends.
class SessionPointer final : public d::HeldPointer {
 public:
  explicit SessionPointer(RemoteSession& s) : s_(s) {}
  lin_quorl::Result<void> move(d::Point to) override { return seam(s_.move(to.x, to.y)); }
  lin_quorl::Result<void> button(d::Button b, bool down) override {
    return seam(s_.button(b == d::Button::Right ? kButtonRight : b == d::Button::Middle ? kButtonMiddle : kButtonLeft, down));
  }
  int session_fd() const override { return s_.wayland_fd(); }

 private:
  RemoteSession& s_;
};

class GnomeDesktop final : public d::Desktop {
 public:
  GnomeDesktop(const d::SessionChoice& choice, const d::WaylandProbe& probe) : choice_(choice), probe_(probe) {
    if (probe_.compositor) release_ = mutter_release(read_bounded("/proc/" + std::to_string(probe_.compositor->pid) + "/maps"));
  }

  lin_quorl::Result<void> connect() override {
    auto s = RemoteSession::open(choice_.socket.empty() ? choice_.display : choice_.socket);
    if (!s) {
      failure_ = failure(s.error());
      return std::unexpected(*failure_);
    }
    s_ = std::move(*s);
    return {};
  }

  d::ElementSpace element_space() const override { return d::ElementSpace::Surface; }
  std::string unplaced_why() const override { return kUnplaced; }

  d::SessionInfo info() const override {
    return {"wayland", choice_.display, "GNOME", release_.empty() ? "Mutter" : "Mutter " + release_, -1};
  }

  std::vector<d::Check> checks() override {
    std::vector<d::Check> out;
    if (!s_) {
      out.push_back({"remote desktop", "fail", failure_ ? failure_->text : "not connected"});
      out.push_back({"portal", "warn",
                     "without Mutter's remote desktop, driving through the desktop portal needs the user's approval "
                     "once; lin-quorl does not use the portal yet"});
      return out;
    }
    out.push_back({"remote desktop", "ok",
                   "org.gnome.Mutter.RemoteDesktop version " + std::to_string(s_->version()) +
                       ": type, key, move, click, scroll and drag"});
    out.push_back({"screen cast", "ok",
                   "monitor " + std::to_string(s_->width()) + "x" + std::to_string(s_->height()) +
                       " (absolute pointer motion)"});
    out.push_back({"text", "ok",
                   "a text with characters the layout lacks is pasted whole through the session's clipboard (ctrl+v, or ctrl+shift+v in "
                   "a terminal), which is restored afterwards; any program reading the clipboard then can read it, and "
                   "type --no-clipboard refuses such a text"});
    if (auto node = s_->stream_node(kNodeTimeout)) {
      out.push_back({"pipewire", "ok", "screen cast node " + std::to_string(*node) + ": screenshot"});
    } else {
      out.push_back({"pipewire", "warn", node.error().text + ": screenshot is not available"});
    }
    out.push_back({"window list", "warn",
                   "from the accessibility bus (GNOME Shell keeps its own to allow-listed callers): applications not "
                   "on that bus are missing, windows have no ids and no places (elements cannot be clicked by their "
                   "boxes), focus is not available, and a window's screenshot is of the focused one only"});
    return out;
  }

  lin_quorl::Result<void> can(d::Command cmd) override {
    switch (cmd) {
      case d::Command::Screen:
      case d::Command::Screenshot:
      case d::Command::Move:
      case d::Command::Click:
      case d::Command::Scroll:
      case d::Command::Drag:
      case d::Command::Type:
      case d::Command::Key:
        return {};
      case d::Command::Cursor:
        return std::unexpected(lin_quorl::unavailable("a Wayland compositor tells no client where the pointer is"));
      case d::Command::Windows:
      case d::Command::Apps:
      case d::Command::Wait:
        return {};
      case d::Command::Focus:
        return std::unexpected(lin_quorl::unavailable(
            "GNOME offers no client a way to activate another application's window (GNOME Shell keeps it to "
            "allow-listed callers)"));
      case d::Command::WindowIds:
        return std::unexpected(lin_quorl::unavailable(
            "windows on GNOME come from the accessibility bus and have no ids; name them with --title or --class"));
    }
    return {};
  }

  std::optional<d::KeySym> keysym(std::string_view name) const override {
    const auto sym = x11::key_name_to_keysym(name);
    if (!sym) return std::nullopt;
    return static_cast<d::KeySym>(*sym);
  }

  lin_quorl::Result<d::Rect> screen() override { return d::Rect{0, 0, s_->width(), s_->height()}; }

  lin_quorl::Result<d::Point> cursor() override { return std::unexpected(can(d::Command::Cursor).error()); }

  lin_quorl::Result<void> move(d::Point to) override { return seam(s_->move(to.x, to.y)); }

  lin_quorl::Result<void> click(std::optional<d::Point> at, d::Button button, int count) override {
    if (at) {
      if (auto r = s_->move(at->x, at->y); !r) return seam(std::move(r));
    }
    if (button == d::Button::WheelUp || button == d::Button::WheelDown) {
      return seam(s_->scroll(button == d::Button::WheelUp ? -count : count));
    }
    const int code = button == d::Button::Right ? kButtonRight : button == d::Button::Middle ? kButtonMiddle : kButtonLeft;
    for (int i = 0; i < count; ++i) {
      if (auto r = s_->button(code, true); !r) return seam(std::move(r));
      if (auto r = s_->button(code, false); !r) return seam(std::move(r));
    }
    return {};
  }

  lin_quorl::Result<void> scroll_sideways(std::optional<d::Point> at, int steps) override {
    if (at) {
      if (auto r = s_->move(at->x, at->y); !r) return seam(std::move(r));
    }
    return seam(s_->scroll(steps, true));
  }

  // Mutter lets go of a run's devices, and of the buttons they hold, when the run ends: a holder
  // process keeps the button down between runs.
  lin_quorl::Result<bool> needs_holder() override { return true; }
  lin_quorl::Result<std::unique_ptr<d::HeldPointer>> held_pointer() override {
    return std::make_unique<SessionPointer>(*s_);
  }

  lin_quorl::Result<void> click_holding(const std::vector<d::KeySym>& held, std::optional<d::Point> at,
                                        d::Button button, int count) override {
    wlr::HoldSignals signals;
    lin_quorl::Result<void> result;
    std::size_t down = 0;
    for (; down < held.size() && result; ++down) result = seam(key(held[down], true));
    if (result) result = click(at, button, count);
    // The keys come up whatever happened, in reverse.
    while (down > 0) {
      if (auto r = seam(key(held[--down], false)); result && !r) result = r;
    }
    return result;
  }

  lin_quorl::Result<void> hold(const std::vector<d::KeySym>& keys, std::chrono::milliseconds duration) override {
    wlr::HoldSignals signals;
    lin_quorl::Result<void> result;
    std::size_t down = 0;
    for (; down < keys.size() && result; ++down) result = seam(key(keys[down], true));
    // The hold passes in short steps, so that a signal that ends the run cuts it short, the keys
    // released first. (A run killed outright ends its remote-desktop session, whose devices
    // Mutter then lets go of.)
    const auto until = std::chrono::steady_clock::now() + duration;
    while (result && std::chrono::steady_clock::now() < until) {
      if (signals.pending()) {
        result = std::unexpected(lin_quorl::fail("interrupted by a signal: the keys were released early"));
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(10ms, until - std::chrono::steady_clock::now()));
    }
    while (down > 0) {
      if (auto r = seam(key(keys[--down], false)); result && !r) result = r;
    }
    return result;
  }

  lin_quorl::Result<void> drag(d::Point from, d::Point to) override {
    if (auto r = s_->move(from.x, from.y); !r) return seam(std::move(r));
    if (auto r = s_->button(kButtonLeft, true); !r) return seam(std::move(r));
    // Steps between the ends, so that the client sees a motion and not a jump.
    constexpr int kSteps = 10;
    for (int i = 1; i <= kSteps; ++i) {
      const double x = from.x + (to.x - from.x) * i / double(kSteps);
      const double y = from.y + (to.y - from.y) * i / double(kSteps);
      if (auto r = s_->move(x, y); !r) return seam(std::move(r));
      std::this_thread::sleep_for(10ms);
    }
    return seam(s_->button(kButtonLeft, false));
  }

  lin_quorl::Result<void> type(std::u32string_view text, std::chrono::milliseconds delay) override {
    std::optional<Held> saved;  // what the clipboard held, once read
    auto result = type_runs(text, delay, saved);
    // What the clipboard held goes back, whatever happened.
    if (saved) restore(*s_, *saved);
    return result;
  }

  lin_quorl::Result<void> typeable_without_clipboard(std::u32string_view text) override {
    const auto at = std::ranges::find_if(text, [this](char32_t c) { return !typeable(c); });
    if (at == text.end()) return {};
    return std::unexpected(lin_quorl::unavailable(
        "the keyboard layout cannot type " + support::message_quoted(support::encode_utf8(std::u32string(1, *at)), '"') +
        " (U+" + hex(*at) + ", character " + std::to_string(at - text.begin() + 1) +
        "), and --no-clipboard keeps the text off the clipboard, which would carry it: nothing was typed"));
  }

  lin_quorl::Result<void> press(const std::vector<std::vector<d::KeySym>>& combos) override {
    for (const auto& combo : combos) {
      for (auto sym : combo) {
        if (auto r = key(sym, true); !r) return seam(std::move(r));
      }
      for (auto it = combo.rbegin(); it != combo.rend(); ++it) {
        if (auto r = key(*it, false); !r) return seam(std::move(r));
      }
    }
    return {};
  }

  lin_quorl::Result<std::vector<d::WindowInfo>> windows() override {
    auto frames = list_frames(kAccessibleCall, &left_out_);
    if (!frames) return std::unexpected(failure(frames.error()));
    std::vector<d::WindowInfo> out;
    for (const auto& f : *frames) {
      // The accessibility bus gives no ids, and GNOME tells no client where a window is.
      out.push_back({std::nullopt, f.pid, -1, "", f.app, f.title, 0, 0, f.width, f.height, f.active, false});
    }
    return out;
  }
  std::string windows_note() const override {
    return "windows come from the accessibility bus on GNOME: those of applications not on it (foot and most "
           "terminals) are not listed" + (left_out_.empty() ? std::string() : "; left out " + left_out_);
  }
  lin_quorl::Result<void> focus(const d::WindowQuery&) override { return std::unexpected(can(d::Command::Focus).error()); }
  lin_quorl::Result<d::WindowInfo> wait(const d::WindowQuery& q, std::chrono::milliseconds timeout) override {
    if (q.id) return std::unexpected(can(d::Command::WindowIds).error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto list = windows();
      if (!list) return std::unexpected(list.error());
      for (const auto& w : *list) {
        if (matches(q, w)) return w;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(lin_quorl::fail("no such window appeared within " +
                                               std::to_string(timeout.count() / 1000) + " s"));
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  lin_quorl::Result<d::Rect> window_area(const d::WindowQuery& q) override {
    if (q.id) return std::unexpected(can(d::Command::WindowIds).error());
    return std::unexpected(lin_quorl::unavailable(std::string("a window's place on the screen is not known: ") + kUnplaced));
  }
  // The window's own pixels, through a screen cast of it: its visible frame without its shadow and
  // without what lies behind or in front. Mutter casts only the focused window to a client that
  // cannot name windows by GNOME Shell's ids, so the window named must be the active one.
  lin_quorl::Result<d::Shot> window_shot(const d::WindowQuery& q) override {
    if (q.id) return std::unexpected(can(d::Command::WindowIds).error());
    auto list = windows();
    if (!list) return std::unexpected(list.error());
    const d::WindowInfo* match = nullptr;
    for (const auto& w : *list) {
      if (matches(q, w) && !match) match = &w;
    }
    if (!match) return std::unexpected(lin_quorl::fail("no such window"));
    if (!match->active) {
      return std::unexpected(lin_quorl::unavailable(
          "the window " + support::message_quoted(match->title, '"') +
          " is not the focused one: GNOME casts only the focused window to a client that cannot name windows by "
          "GNOME Shell's ids"));
    }
    auto cast = s_->cast_focused_window(kNodeTimeout);
    if (!cast) return std::unexpected(failure(cast.error()));
    auto frame = read_frame(cast->window_node, kFrameTimeout);
    if (!frame) return std::unexpected(failure(frame.error()));
    // The window's frame: what it draws of its shadow is left out.
    const auto box = drawn_box(*frame);
    if (!box) return std::unexpected(lin_quorl::fail("the window's cast shows nothing of it"));
    const x11::RgbImage part = crop(*frame, *box);
    auto png = x11::encode_png(part);
    if (!png) return std::unexpected(png.error());
    return d::Shot{part.width, part.height, std::move(*png), std::nullopt};
  }

  // GNOME tells no place, but shows the window: the focused window's own picture (cast alone)
  // found at the one place of the screen's picture where it shows whole. Its surface must be what
  // the cast shows (no shadow of its own around it), so that its corner is the surface's.
  lin_quorl::Result<d::Point> window_place(const d::WindowInfo& w) override {
    if (w.placed) return d::Point{w.x, w.y};
    // Found once per command: the casts cost a frame each.
    const std::string key = std::to_string(w.pid) + " " + w.title;
    if (auto it = places_.find(key); it != places_.end()) return it->second;
    auto at = find_place(w);
    places_.emplace(key, at);
    return at;
  }

  lin_quorl::Result<d::Point> find_place(const d::WindowInfo& w) {
    if (!w.active) {
      return std::unexpected(lin_quorl::unavailable(
          std::string(kUnplaced) + "; only the focused window can be found on the screen, and " +
          support::message_quoted(w.title, '"') + " is not focused"));
    }
    auto cast = s_->cast_focused_window(kNodeTimeout);
    if (!cast) return std::unexpected(failure(cast.error()));
    auto own = read_frame(cast->window_node, kFrameTimeout);
    if (!own) return std::unexpected(failure(own.error()));
    if (own->width != w.width || own->height != w.height) {
      return std::unexpected(lin_quorl::unavailable(
          std::string(kUnplaced) + "; the window " + support::message_quoted(w.title, '"') + " is cast as " +
          std::to_string(own->width) + "x" + std::to_string(own->height) + ", not as its " + std::to_string(w.width) +
          "x" + std::to_string(w.height) + " surface, so that where its elements are within the cast cannot be told"));
    }
    auto screen = read_frame(cast->monitor_node, kFrameTimeout);
    if (!screen) return std::unexpected(failure(screen.error()));
    if (auto at = locate_surface(*screen, *own)) return *at;
    return std::unexpected(lin_quorl::unavailable(
        std::string(kUnplaced) + "; the window " + support::message_quoted(w.title, '"') +
        " does not show whole at one place of the screen (covered, or of a content that repeats)"));
  }

  lin_quorl::Result<d::Shot> screenshot(d::Rect area) override {
    auto node = s_->stream_node(kNodeTimeout);
    if (!node) return std::unexpected(failure(node.error()));
    auto frame = read_frame(*node, kFrameTimeout);
    if (!frame) return std::unexpected(failure(frame.error()));
    // The part of the frame that `area` covers.
    const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
    const int x1 = std::min(area.x + area.width, frame->width), y1 = std::min(area.y + area.height, frame->height);
    if (x1 <= x0 || y1 <= y0) return std::unexpected(lin_quorl::fail("the area is not on the screen"));
    x11::RgbImage part{x1 - x0, y1 - y0, {}};
    part.rgb.reserve(static_cast<std::size_t>(part.width) * part.height * 3);
    for (int y = y0; y < y1; ++y) {
      const auto row = frame->rgb.begin() + (static_cast<std::ptrdiff_t>(y) * frame->width + x0) * 3;
      part.rgb.insert(part.rgb.end(), row, row + static_cast<std::ptrdiff_t>(part.width) * 3);
    }
    auto png = x11::encode_png(part);
    if (!png) return std::unexpected(png.error());
    return d::Shot{part.width, part.height, std::move(*png), std::nullopt};
  }

 private:
  // A modifier goes as its key (the evdev code of its left key): Mutter's keysym path looks
  // the keysym up on the layout and sets the level's modifiers itself, which a held modifier
  // does not need. Other keys go as keysyms, found on the current layout by Mutter.
  gnome::Result<void> key(d::KeySym sym, bool down) {
    std::uint32_t code = 0;
    switch (sym) {
      case XKB_KEY_Shift_L: code = 42; break;
      case XKB_KEY_Shift_R: code = 54; break;
      case XKB_KEY_Control_L: code = 29; break;
      case XKB_KEY_Control_R: code = 97; break;
      case XKB_KEY_Alt_L: case XKB_KEY_Meta_L: code = 56; break;
      case XKB_KEY_Alt_R: case XKB_KEY_ISO_Level3_Shift: code = 100; break;
      case XKB_KEY_Super_L: code = 125; break;
      case XKB_KEY_Super_R: code = 126; break;
      default: return s_->keysym(sym, down);
    }
    return s_->keycode(code, down);
  }

  // Return and Tab, and the characters the compositor's layout has where Mutter reaches them,
  // go as keysyms; Mutter finds their key and level. Others it would drop or type wrong (a
  // German layout's ^ and ` are dead keys; emoji are on no layout). Without the layout, the
  // characters of nearly every Latin one are taken: printable ASCII.
  bool typeable(char32_t c) const {
    if (c == U'\n' || c == U'\t') return true;
    if (const Keymap* k = s_->keymap()) return c >= 0x20 && k->types(xkb_utf32_to_keysym(c));
    return c >= 0x20 && c < 0x7f;
  }

  // A text of characters the layout has is typed; any other is pasted whole, as a paste's
  // text arrives in the client some time after it has been handed over, and keys typed after
  // it would overtake it.
  lin_quorl::Result<void> type_runs(std::u32string_view text, std::chrono::milliseconds delay,
                                    std::optional<Held>& saved) {
    if (!std::ranges::all_of(text, [this](char32_t c) { return typeable(c); })) return paste_run(text, saved);
    // A long text is paced by what the focused window has read of it.
    wlr::ReadPacer pacer(s_->wayland_fd(), text.size());
    std::size_t typed = 0;
    for (char32_t c : text) {
      if (typed % wlr::kBurstChars == 0) pacer.before_burst();
      const xkb_keysym_t sym = c == U'\n' ? XKB_KEY_Return : c == U'\t' ? XKB_KEY_Tab : xkb_utf32_to_keysym(c);
      if (auto r = s_->keysym(sym, true); !r) return seam(std::move(r));
      if (auto r = s_->keysym(sym, false); !r) return seam(std::move(r));
      ++typed;
      if (typed % wlr::kBurstChars == 0 || typed == text.size()) {
        if (auto r = pacer.after_burst(typed, typed == text.size(), {}); !r)
          return std::unexpected(lin_quorl::fail(r.error().text));
      }
      if (delay > 2ms) std::this_thread::sleep_for(delay);
    }
    return {};
  }

  // Pastes `run` through the clipboard with the combination the focused widget understands.
  lin_quorl::Result<void> paste_run(std::u32string_view run, std::optional<Held>& saved) {
    const bool terminal = focused_is_terminal();
    const std::vector<d::KeySym> combo = terminal
        ? std::vector<d::KeySym>{XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v}
        : std::vector<d::KeySym>{XKB_KEY_Control_L, XKB_KEY_v};
    // What the focused widget shows before, where the accessibility bus has it (never a terminal).
    const auto witness = terminal ? nullptr : focused_text(kAccessibleCall);
    return paste(*s_, support::encode_utf8(run), [&] { return press({combo}); }, terminal ? "ctrl+shift+v" : "ctrl+v",
                 saved, witness.get());
  }

  // Whether the focused window is a terminal, which pastes with ctrl+shift+v. An application on
  // the accessibility bus with an active frame says what it is; a window of none there is taken
  // for a terminal (foot and most terminals are not on the bus) — a guess.
  bool focused_is_terminal() {
    auto frames = list_frames(kAccessibleCall);
    if (!frames) return true;
    for (const auto& f : *frames) {
      if (f.active) return f.terminal;
    }
    return true;
  }


  static std::string hex(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
    return buf;
  }

  d::SessionChoice choice_;
  d::WaylandProbe probe_;
  // The applications that the last window list left out, for its note.
  std::string left_out_;
  std::string release_;
  std::optional<Failure> failure_;
  std::unique_ptr<RemoteSession> s_;
  std::map<std::string, lin_quorl::Result<d::Point>> places_;
};

}  // namespace

std::string mutter_release(const std::string& maps) {
  // libmutter-N.so: Mutter's library API number, which is its release less 32 since Mutter 40 (libmutter-8).
  constexpr std::string_view kLib = "/libmutter-";
  for (std::size_t at = maps.find(kLib); at != std::string::npos; at = maps.find(kLib, at + 1)) {
    std::size_t i = at + kLib.size();
    int n = 0, digits = 0;
    while (i < maps.size() && digits < 4 && maps[i] >= '0' && maps[i] <= '9') n = n * 10 + (maps[i++] - '0'), ++digits;
    if (digits > 0 && maps.compare(i, 3, ".so") == 0 && n >= 8) return std::to_string(n + 32);
  }
  return "";
}

std::unique_ptr<d::Desktop> make_desktop(const d::SessionChoice& choice, const d::WaylandProbe& probe) {
  return std::make_unique<GnomeDesktop>(choice, probe);
}

}  // namespace kelto::lin_quorl::gnome
