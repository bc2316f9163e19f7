#include "kde/desktop.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <wayland-client.h>
#include <thread>

#include "clip/focused_text.hpp"
#include "clip/paste.hpp"
#include "kde/authorisation.hpp"
#include "kde/clipboard.hpp"
#include "kde/keymap.hpp"
#include "kde/layout.hpp"
#include "kde/placement.hpp"
#include "kde/release_guard.hpp"
#include "kde/screenshot.hpp"
#include "kde/wayland.hpp"
#include "support/text.hpp"
#include "wlr/input.hpp"
#include "x11/keysyms.hpp"
#include "x11/png.hpp"

namespace kelto::lin_quorl::kde {

namespace {

using namespace std::chrono_literals;
namespace d = desktop;

// /proc/PID/maps of a compositor is a few hundred kilobytes; no more is read.
constexpr std::size_t kMapsLimit = 4 << 20;
// One wheel step, in the units of a wheel's axis events (clients take 10 for one notch).
constexpr double kWheelStep = 10.0;
// How many characters go to KWin before it is asked to have handled them.
constexpr std::size_t kBurst = 256;
// How long KWin may take to report a window it was asked to activate as active.
constexpr auto kFocusTimeout = 3s;
// How long the accessibility bus may take to say what the focused widget shows.
constexpr auto kAccessibleCall = 3000ms;
// How long KWin may take to run the script that tells where windows' surfaces are.
constexpr auto kPlacesTimeout = 3s;

std::string read_bounded(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buf[65536];
  while (in && out.size() < limit) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

// KWin's process: the compositor itself, or the child that Plasma's wrapper started.
pid_t kwin_pid(pid_t pid) {
  if (d::process_name(pid) == "kwin_wayland") return pid;
  const std::string children = read_bounded("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children", 4096);
  for (std::size_t at = 0; at < children.size();) {
    const std::size_t end = std::min(children.find(' ', at), children.size());
    const pid_t child = static_cast<pid_t>(std::atol(children.substr(at, end - at).c_str()));
    if (child > 0 && d::process_name(child) == "kwin_wayland") return child;
    at = end + 1;
  }
  return pid;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool matches(const d::WindowQuery& q, const Window& w) {
  if (q.id && *q.id != w.id) return false;
  if (q.title && w.title.find(*q.title) == std::string::npos) return false;
  if (q.klass && lower(w.app_id) != lower(*q.klass)) return false;
  return true;
}

std::string keysym_name(d::KeySym sym) {
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) < 0) return "?";
  return name;
}

bool active(const Window& w) { return (w.state & 1u) != 0; }  // org_kde_plasma_window_management.state.active

std::string char_name(char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
  return support::message_quoted(support::encode_utf8(std::u32string(1, c)), '"') + " (" + hex + ")";
}

// Modifier keys by their usual evdev codes, for combinations: KWin's keymap puts them there.
std::optional<std::uint32_t> modifier_code(d::KeySym sym) {
  switch (sym) {
    case XKB_KEY_Shift_L: return KEY_LEFTSHIFT;
    case XKB_KEY_Shift_R: return KEY_RIGHTSHIFT;
    case XKB_KEY_Control_L: return KEY_LEFTCTRL;
    case XKB_KEY_Control_R: return KEY_RIGHTCTRL;
    case XKB_KEY_Alt_L: case XKB_KEY_Meta_L: return KEY_LEFTALT;
    case XKB_KEY_Alt_R: case XKB_KEY_ISO_Level3_Shift: return KEY_RIGHTALT;
    case XKB_KEY_Super_L: return KEY_LEFTMETA;
    case XKB_KEY_Super_R: return KEY_RIGHTMETA;
    default: return std::nullopt;
  }
}

std::uint32_t button_code(d::Button b) {
  return b == d::Button::Right ? BTN_RIGHT : b == d::Button::Middle ? BTN_MIDDLE : BTN_LEFT;
}

class KdeDesktop final : public d::Desktop {
 public:
  KdeDesktop(const d::SessionChoice& choice, const d::WaylandProbe& probe) : choice_(choice), probe_(probe) {
    if (probe_.compositor) {
      release_ = kwin_release(read_bounded("/proc/" + std::to_string(kwin_pid(probe_.compositor->pid)) + "/maps", kMapsLimit));
    }
  }

  Result<void> connect() override {
    auto c = Connection::open(choice_.socket.empty() ? choice_.display : choice_.socket);
    if (!c) return std::unexpected(c.error());
    c_ = std::move(*c);
    return {};
  }

  d::SessionInfo info() const override {
    return {"wayland", choice_.display, release_.empty() ? "KWin" : "KWin " + release_, "", -1};
  }

  std::vector<d::Check> checks() override {
    std::vector<d::Check> out;
    const std::string exe = own_executable();
    const auto grant = find_grant(exe, application_folders());
    const std::string granted_by = grant ? " (granted by " + support::message_text(grant->file) + ")" : "";
    auto missing = [&](const std::string& what) {
      return "KWin does not offer " + what + " to " + support::message_text(exe) + ": " +
             (grant ? "its desktop file " + support::message_text(grant->file) + " does not list it; " : "") +
             authorisation_hint();
    };
    // The command groups' lines then say only what is missing.
    terse_ = true;
    if (c_->has_fake_input()) {
      out.push_back({"fake input", "ok", std::string(kFakeInput) + granted_by + ": move, click, scroll, drag, type and key"});
    } else {
      out.push_back({"fake input", "fail", missing(kFakeInput)});
    }
    if (c_->has_window_management()) {
      out.push_back({"window list", "ok", std::string(kWindowManagement) + granted_by + ": windows, apps, focus and wait"});
    } else {
      out.push_back({"window list", "fail", missing(kWindowManagement)});
    }
    if (auto shot = capture_area({0, 0, 1, 1}, 3s)) {
      out.push_back({"screenshot", "ok", std::string(kScreenShot) + granted_by});
    } else {
      out.push_back({"screenshot", "fail", shot.error().text});
      shot_failure_ = Failure{shot.error().status, "not available to this program (the screenshot line says why)"};
    }
    if (!keymap()) {
      out.push_back({"text", "fail", "KWin gave this program no keymap: type and key are not available"});
    } else if (auto clip = DataControl::open(c_->display())) {
      out.push_back({"text", "ok",
                     "characters of KWin's keyboard layout are typed as keys; a text with others is pasted whole "
                     "through the session's clipboard (" + std::string(kDataControl) + "; ctrl+v, or ctrl+shift+v in a "
                     "terminal), " +
                         (clipboard_manager_runs()
                              ? std::string("which is restored afterwards (Plasma's clipboard manager keeps it)")
                              : std::string("which is left empty afterwards: no clipboard manager (Klipper) runs to keep "
                                            "what it held")) +
                         "; any program reading the clipboard then can read it, and type --no-clipboard refuses such a "
                         "text"});
    } else {
      out.push_back({"text", "warn",
                     "characters of KWin's keyboard layout are typed as keys; others cannot be (" + clip.error().text +
                     "): type exits 4 naming the first one"});
    }
    return out;
  }

  Result<void> can(d::Command cmd) override {
    switch (cmd) {
      case d::Command::Screen:
        return {};
      case d::Command::Screenshot:
        // Known only once asked (check asks); a screenshot says itself why it failed.
        if (shot_failure_) return std::unexpected(*shot_failure_);
        return {};
      case d::Command::Cursor:
        return std::unexpected(unavailable("KWin tells no client where the pointer is"));
      case d::Command::Move:
      case d::Command::Click:
      case d::Command::Scroll:
      case d::Command::Drag:
        return need_fake_input();
      case d::Command::Type:
      case d::Command::Key:
        if (auto r = need_fake_input(); !r) return r;
        if (!keymap()) return std::unexpected(unavailable("KWin gave this program no keymap to type with"));
        return {};
      case d::Command::Windows:
      case d::Command::Apps:
      case d::Command::Focus:
      case d::Command::Wait:
      case d::Command::WindowIds:
        if (c_->has_window_management()) return {};
        return std::unexpected(unavailable("KWin does not offer its window list (" + std::string(kWindowManagement) +
                                           ") to this program" + (terse_ ? std::string() : ": " + authorisation_hint())));
    }
    return {};
  }

  std::optional<d::KeySym> keysym(std::string_view name) const override {
    const auto sym = x11::key_name_to_keysym(name);
    if (!sym) return std::nullopt;
    return static_cast<d::KeySym>(*sym);
  }

  Result<d::Rect> screen() override { return c_->screen(); }
  Result<d::Point> cursor() override { return std::unexpected(can(d::Command::Cursor).error()); }

  Result<void> move(d::Point to) override {
    if (auto r = c_->ready_input(); !r) return r;
    c_->pointer_to(to.x, to.y);
    return c_->sync();
  }

  Result<void> click(std::optional<d::Point> at, d::Button button, int count) override {
    if (auto r = c_->ready_input(); !r) return r;
    if (at) c_->pointer_to(at->x, at->y);
    if (button == d::Button::WheelUp || button == d::Button::WheelDown) {
      for (int i = 0; i < count; ++i) c_->axis(0, button == d::Button::WheelUp ? -kWheelStep : kWheelStep);
      return c_->sync();
    }
    const std::uint32_t code = button_code(button);
    for (int i = 0; i < count; ++i) {
      c_->button(code, true);
      c_->button(code, false);
    }
    return c_->sync();
  }

  Result<void> scroll_sideways(std::optional<d::Point> at, int steps) override {
    if (auto r = c_->ready_input(); !r) return r;
    if (at) c_->pointer_to(at->x, at->y);
    for (int i = 0; i < std::abs(steps); ++i) c_->axis(1, steps < 0 ? -kWheelStep : kWheelStep);
    return c_->sync();
  }

  Result<void> button(std::optional<d::Point> at, d::Button b, bool down) override {
    if (auto r = c_->ready_input(); !r) return r;
    if (at) c_->pointer_to(at->x, at->y);
    c_->button(button_code(b), down);
    return c_->sync();
  }

  Result<void> click_holding(const std::vector<d::KeySym>& held, std::optional<d::Point> at, d::Button button,
                             int count) override {
    return holding(held, [&](const wlr::HoldSignals&) { return click(at, button, count); });
  }

  Result<void> hold(const std::vector<d::KeySym>& keys, std::chrono::milliseconds duration) override {
    return holding(keys, [&](const wlr::HoldSignals& signals) -> Result<void> {
      // The hold passes in short steps, so that a signal that ends the run cuts it short, the
      // keys released first.
      const auto until = std::chrono::steady_clock::now() + duration;
      while (std::chrono::steady_clock::now() < until) {
        if (signals.pending()) return std::unexpected(fail("interrupted by a signal: the keys were released early"));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(10ms, until - std::chrono::steady_clock::now()));
      }
      return {};
    });
  }

  Result<void> drag(d::Point from, d::Point to) override {
    if (auto r = c_->ready_input(); !r) return r;
    c_->pointer_to(from.x, from.y);
    c_->button(BTN_LEFT, true);
    if (auto r = c_->sync(); !r) return r;
    // Steps between the ends, so that the client sees a motion and not a jump.
    constexpr int kSteps = 10;
    for (int i = 1; i <= kSteps; ++i) {
      c_->pointer_to(from.x + (to.x - from.x) * i / double(kSteps), from.y + (to.y - from.y) * i / double(kSteps));
      if (auto r = c_->sync(); !r) return release_button(r);
      std::this_thread::sleep_for(10ms);
    }
    c_->button(BTN_LEFT, false);
    return c_->sync();
  }

  Result<void> type(std::u32string_view text, std::chrono::milliseconds delay) override {
    // Every character is looked up before the first is typed: a text the layout cannot type
    // whole is pasted whole, as a paste's text arrives in the client some time after it has
    // been handed over, and keys typed after it would overtake it.
    std::vector<Stroke> strokes;
    for (char32_t c : text) {
      const auto stroke = stroke_for(c);
      if (!stroke) return paste_text(text);
      strokes.push_back(*stroke);
    }
    // Keys go in bursts, each handled by KWin before the next is sent: the socket never fills
    // (a request that does not fit ends the connection), and one round trip serves many keys.
    // A delay above the default 2 ms makes each character its own burst, then the pause.
    const bool paced = delay > 2ms;
    std::size_t in_burst = 0;
    if (auto r = c_->ready_input(); !r) return r;
    for (const auto& s : strokes) {
      tap(s);
      if (paced || ++in_burst == kBurst) {
        in_burst = 0;
        if (auto r = c_->sync(); !r) return r;
        if (paced) std::this_thread::sleep_for(delay);
      }
    }
    return c_->sync();
  }

  Result<void> press(const std::vector<std::vector<d::KeySym>>& combos) override {
    if (auto r = c_->ready_input(); !r) return r;
    for (const auto& combo : combos) {
      std::vector<std::uint32_t> down;
      for (auto sym : combo) {
        std::vector<std::uint32_t> keys;
        if (auto m = modifier_code(sym)) {
          keys.push_back(*m);
        } else if (auto s = keymap()->stroke(sym)) {
          keys = s->modifiers;
          keys.push_back(s->key);
        } else {
          for (auto it = down.rbegin(); it != down.rend(); ++it) c_->key(*it, false);
          (void)c_->sync();
          return std::unexpected(unavailable("KWin's keyboard layout has no key for " +
                                             support::message_quoted(keysym_name(sym), '"')));
        }
        for (auto k : keys) {
          c_->key(k, true);
          down.push_back(k);
        }
      }
      for (auto it = down.rbegin(); it != down.rend(); ++it) c_->key(*it, false);
    }
    return c_->sync();
  }

  Result<std::vector<d::WindowInfo>> windows() override {
    auto list = c_->windows();
    if (!list) return std::unexpected(list.error());
    std::vector<d::WindowInfo> out;
    for (const auto& w : *list) out.push_back(info_of(w));
    return out;
  }

  Result<void> focus(const d::WindowQuery& q) override {
    auto list = c_->windows();
    if (!list) return std::unexpected(list.error());
    const auto it = std::ranges::find_if(*list, [&](const Window& w) { return matches(q, w); });
    if (it == list->end()) return std::unexpected(fail("no such window"));
    if (active(*it)) return {};
    const std::string uuid = it->uuid;
    if (auto r = c_->activate(uuid); !r) return r;
    return c_->watch_windows(
        [&](const std::vector<Window>& now) {
          return std::ranges::any_of(now, [&](const Window& w) { return w.uuid == uuid && active(w); });
        },
        kFocusTimeout, "KWin did not make the window active");
  }

  Result<d::WindowInfo> wait(const d::WindowQuery& q, std::chrono::milliseconds timeout) override {
    std::optional<Window> found;
    auto r = c_->watch_windows(
        [&](const std::vector<Window>& now) {
          for (const auto& w : now) {
            if (matches(q, w)) {
              found = w;
              return true;
            }
          }
          return false;
        },
        timeout, "no such window appeared");
    if (!r) return std::unexpected(r.error());
    return info_of(*found);
  }

  Result<d::Rect> window_area(const d::WindowQuery& q) override {
    auto list = c_->windows();
    if (!list) return std::unexpected(list.error());
    for (const auto& w : *list) {
      if (matches(q, w) && w.width > 0 && w.height > 0) return d::Rect{w.x, w.y, w.width, w.height};
    }
    return std::unexpected(fail("no such window with a place on the screen"));
  }

  Result<d::Shot> screenshot(d::Rect area) override {
    const d::Rect s = c_->screen();
    const int x0 = std::max(area.x, s.x), y0 = std::max(area.y, s.y);
    const int x1 = std::min(area.x + area.width, s.x + s.width), y1 = std::min(area.y + area.height, s.y + s.height);
    if (x1 <= x0 || y1 <= y0) return std::unexpected(fail("the area is not on the screen"));
    auto image = capture_area({x0, y0, x1 - x0, y1 - y0});
    if (!image) return std::unexpected(image.error());
    auto png = x11::encode_png(*image);
    if (!png) return std::unexpected(png.error());
    return d::Shot{image->width, image->height, std::move(*png), d::Point{x0, y0}};
  }

  // Wayland clients give their elements' boxes within their own surface. KWin's window list
  // gives each window's frame, with the decorations KWin draws and without a client's own
  // shadow; KWin's scripting tells where the surface is.
  d::ElementSpace element_space() const override { return d::ElementSpace::Surface; }
  Result<std::optional<d::Rect>> window_surface(const d::WindowInfo& w) override {
    // Asked once per command: each asking runs a script in KWin.
    if (!places_) places_ = surface_places(kPlacesTimeout);
    if (!*places_) return std::unexpected(places_->error());
    auto at = surface_of(**places_, w);
    if (!at) return std::unexpected(at.error());
    return std::optional<d::Rect>{*at};
  }
  Result<d::Point> window_place(const d::WindowInfo& w) override {
    auto s = window_surface(w);
    if (!s) return std::unexpected(s.error());
    return d::Point{(*s)->x, (*s)->y};
  }

 private:
  // KWin's keymap, compiled at the first use: only typing and keys need it.
  const Keymap* keymap() {
    if (!keymap_tried_) {
      keymap_tried_ = true;
      if (const std::string& text = c_->keymap_text(); !text.empty()) {
        // The layout in use, as KWin's keyboard service says it; else what the seat said.
        if (auto k = Keymap::from_text(text, active_layout().value_or(c_->group()))) keymap_ = std::move(*k);
      }
    }
    return keymap_ ? &*keymap_ : nullptr;
  }

  Result<void> need_fake_input() const {
    if (c_->has_fake_input()) return {};
    return std::unexpected(unavailable("KWin does not offer its fake input (" + std::string(kFakeInput) +
                                       ") to this program" + (terse_ ? std::string() : ": " + authorisation_hint())));
  }

  // The evdev codes that give `sym` on KWin's keyboard: a modifier's own key, else the key of
  // KWin's layout with the modifiers its level needs before it.
  Result<std::vector<std::uint32_t>> codes_of(d::KeySym sym) {
    if (auto m = modifier_code(sym)) return std::vector<std::uint32_t>{*m};
    const Keymap* k = keymap();
    if (!k) return std::unexpected(unavailable("KWin gave this program no keymap to type with"));
    auto s = k->stroke(sym);
    if (!s) return std::unexpected(unavailable("KWin's keyboard layout has no key for " + support::message_quoted(keysym_name(sym), '"')));
    std::vector<std::uint32_t> keys = s->modifiers;
    keys.push_back(s->key);
    return keys;
  }

  // Presses the keys of `syms` in order, runs `then`, and releases them in reverse whatever
  // happened. Signals wait meanwhile, and a process of its own releases the keys should this one
  // be killed: KWin would keep them down.
  Result<void> holding(const std::vector<d::KeySym>& syms, const std::function<Result<void>(const wlr::HoldSignals&)>& then) {
    if (auto r = c_->ready_input(); !r) return r;
    std::vector<std::uint32_t> keys;
    for (auto sym : syms) {
      auto codes = codes_of(sym);
      if (!codes) return std::unexpected(codes.error());
      keys.insert(keys.end(), codes->begin(), codes->end());
    }
    wlr::HoldSignals signals;
    auto guard = ReleaseGuard::start(choice_.socket.empty() ? choice_.display : choice_.socket,
                                     wl_display_get_fd(c_->display()), keys);
    if (!guard) return std::unexpected(guard.error());
    for (auto k : keys) c_->key(k, true);
    Result<void> result = c_->sync();
    if (result) result = then(signals);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) c_->key(*it, false);
    if (auto r = c_->sync(); result && !r) result = r;
    return result;
  }

  Result<void> release_button(Result<void> failed) {
    c_->button(BTN_LEFT, false);
    (void)c_->sync();
    return failed;
  }

  void tap(const Stroke& s) {
    for (auto m : s.modifiers) c_->key(m, true);
    c_->key(s.key, true);
    c_->key(s.key, false);
    for (auto it = s.modifiers.rbegin(); it != s.modifiers.rend(); ++it) c_->key(*it, false);
  }

  Result<void> typeable_without_clipboard(std::u32string_view text) override {
    if (auto r = can(d::Command::Type); !r) return r;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!stroke_for(text[i])) {
        return std::unexpected(unavailable("KWin's keyboard layout has no key for " + char_name(text[i]) + ", character " +
                                           std::to_string(i + 1) + ", and --no-clipboard keeps the text off the "
                                           "clipboard, which would carry it: nothing was typed"));
      }
    }
    return {};
  }

  std::optional<Stroke> stroke_for(char32_t c) {
    const auto sym = Keymap::keysym_for(c);
    return sym ? keymap()->stroke(*sym) : std::nullopt;
  }

  // A text with a character no key of KWin's layout gives: KWin has no virtual keyboard of a
  // client's own keymap, so it is pasted whole through the session's clipboard, which is put
  // back afterwards whatever happened.
  Result<void> paste_text(std::u32string_view text) {
    auto clip = DataControl::open(c_->display());
    if (!clip) {
      const auto at = std::ranges::find_if(text, [&](char32_t c) { return !stroke_for(c); });
      return std::unexpected(unavailable("KWin's keyboard layout has no key for " + char_name(*at) +
                                         ", and its clipboard cannot carry the text (" + clip.error().text +
                                         "): nothing was typed"));
    }
    if (auto r = c_->ready_input(); !r) return r;
    const bool terminal = focused_is_terminal();
    const std::vector<d::KeySym> combo = terminal
        ? std::vector<d::KeySym>{XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v}
        : std::vector<d::KeySym>{XKB_KEY_Control_L, XKB_KEY_v};
    // What the focused widget shows before, where the accessibility bus has it (never a terminal).
    const auto witness = terminal ? nullptr : clip::focused_text(kAccessibleCall);
    // Plasma's clipboard manager (Klipper) asks for every text offered: the keys wait for its
    // request. KWin has none of its own, so without Klipper nobody is waited for.
    const bool manager = clipboard_manager_runs();
    clip::PasteTimes times;
    if (!manager) times.manager = 0ms;
    std::optional<clip::Held> saved;
    auto result = clip::paste(**clip, support::encode_utf8(std::u32string(text)), [&] { return press({combo}); },
                              terminal ? "ctrl+shift+v" : "ctrl+v", saved, witness.get(), times);
    // What it held goes back for the manager to keep; with none, nobody would keep it once this
    // command has gone, and the clipboard is emptied (never left holding the typed text).
    if (saved) clip::restore(**clip, manager ? *saved : clip::Held{});
    return result;
  }

  // Whether the focused window is a terminal, which pastes with ctrl+shift+v: by its app id (an
  // X11 window's class), which names the terminals in common use — a guess, as no interface
  // says what a window is.
  bool focused_is_terminal() {
    auto list = c_->windows();
    if (!list) return false;
    for (const auto& w : *list) {
      if (!active(w)) continue;
      const std::string id = lower(w.app_id);
      for (const char* name : {"term", "konsole", "yakuake", "foot", "kitty", "alacritty", "urxvt", "st-256color"}) {
        if (id.find(name) != std::string::npos) return true;
      }
      return false;
    }
    return false;
  }

  static d::WindowInfo info_of(const Window& w) {
    return {w.id, w.pid, -1, "", w.app_id, w.title, w.x, w.y, w.width, w.height, active(w)};
  }

  d::SessionChoice choice_;
  d::WaylandProbe probe_;
  std::string release_;
  std::unique_ptr<Connection> c_;
  std::optional<Keymap> keymap_;
  bool keymap_tried_ = false;
  std::optional<Failure> shot_failure_;
  bool terse_ = false;  // check's own lines have said why already
  std::optional<Result<std::vector<SurfacePlace>>> places_;
};

}  // namespace

std::string kwin_release(const std::string& maps) {
  constexpr std::string_view kLib = "/libkwin.so.";
  for (std::size_t at = maps.find(kLib); at != std::string::npos; at = maps.find(kLib, at + 1)) {
    std::size_t i = at + kLib.size(), end = i;
    while (end < maps.size() && end - i < 16 && (std::isdigit(static_cast<unsigned char>(maps[end])) || maps[end] == '.')) ++end;
    if (end < maps.size() && maps[end] != '\n' && maps[end] != ' ') continue;
    const std::string v = maps.substr(i, end - i);
    if (std::ranges::count(v, '.') == 2 && std::isdigit(static_cast<unsigned char>(v.front())) &&
        std::isdigit(static_cast<unsigned char>(v.back()))) {
      return v;
    }
  }
  return "";
}

std::unique_ptr<d::Desktop> make_desktop(const d::SessionChoice& choice, const d::WaylandProbe& probe) {
  return std::make_unique<KdeDesktop>(choice, probe);
}

}  // namespace kelto::lin_quorl::kde
