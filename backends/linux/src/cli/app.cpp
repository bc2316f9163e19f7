#include "cli/app.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "cli/served.hpp"
#include "exec/drive_auth.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "x11/capture.hpp"
#include "x11/display.hpp"
#include "x11/input.hpp"
#include "x11/keymap.hpp"
#include "x11/keysyms.hpp"
#include "x11/png.hpp"
#include "x11/windows.hpp"

namespace kelto::lin_quorl::cli {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using x11::Connection;

constexpr const char* kVersion = "0.1.0";

// The commands, their usage and what they do; `help` prints this, one command per line.
struct CommandDoc {
  const char* usage;
  const char* what;
};
constexpr CommandDoc kCommands[] = {
    {"about [--json]", "name, version, display server and screen size"},
    {"check [--json]", "whether driving works here, one line per check (exit 4 when it cannot)"},
    {"help", "this list"},
    {"screen [--json]", "the screen size"},
    {"cursor [--json]", "the pointer position"},
    {"move X Y", "move the pointer"},
    {"click [X Y] [--button left|middle|right] [--count N]", "click, at X Y when given"},
    {"scroll up|down [N]", "turn the wheel N steps (default 1)"},
    {"drag X1 Y1 X2 Y2", "press the left button at one point and release it at the other"},
    {"type [--delay MS] [--] TEXT...", "type the words joined by spaces, every character as written"},
    {"key COMBO...", "press key combinations such as ctrl+l, Return, alt+F4, shift+Tab"},
    {"windows [--json]", "the managed windows: id, pid, desktop, class, geometry, active, title"},
    {"apps [--json]", "the applications with windows, by class, with their window counts"},
    {"focus WINDOW|--title TEXT|--class NAME", "raise and activate the first matching window"},
    {"wait --title TEXT|--class NAME [--timeout S]", "wait until such a window exists (default 10 s)"},
    {"screenshot [-o FILE] [--window WINDOW|--title TEXT|--class NAME] [--base64] [--json]",
     "a PNG of the screen or a window"},
    {"wez", "not available on Linux"},
    {"agents", "not available on Linux"},
};

// Results of a command: text lines or one JSON document, and binary bytes for screenshots.
struct Out {
  std::string text;
};

Failure bad(std::string text) { return usage(std::move(text)); }

// A JSON document on one line. Text from outside (titles, paths, display names) is valid UTF-8
// by the time it gets here; should some slip through, it shows U+FFFD instead of throwing.
std::string json_line(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

// The words after the command name, consumed front to back.
class Args {
 public:
  explicit Args(std::span<const std::string> words) : words_(words) {}
  bool empty() const { return pos_ == words_.size(); }
  const std::string& peek() const { return words_[pos_]; }
  std::string take() { return words_[pos_++]; }
  std::size_t left() const { return words_.size() - pos_; }
  // The value of flag `flag`, which must follow it.
  Result<std::string> value(const std::string& flag) {
    if (empty()) return std::unexpected(bad("missing value after " + flag));
    return take();
  }

 private:
  std::span<const std::string> words_;
  std::size_t pos_ = 0;
};

Result<long> number(const std::string& text, const char* what, long min, long max) {
  long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    return std::unexpected(bad(std::string("bad number \"") + text + "\" for " + what));
  }
  if (v < min || v > max) {
    return std::unexpected(bad(std::string(what) + " must be between " + std::to_string(min) + " and " +
                               std::to_string(max) + ", not " + text));
  }
  return v;
}

// The value of numeric option `flag`, taken from the arguments and checked against its range.
Result<long> number_option(Args& a, const std::string& flag, long min, long max) {
  auto v = a.value(flag);
  if (!v) return std::unexpected(v.error());
  return number(*v, flag.c_str(), min, max);
}

Result<Window> window_id(const std::string& text) {
  unsigned long v = 0;
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(begin, end, v, hex ? 16 : 10);
  if (begin == end || ec != std::errc() || p != end || v == 0 || v > 0xffffffffUL) {
    return std::unexpected(bad("bad window id \"" + text + "\" (0x… or decimal)"));
  }
  return static_cast<Window>(v);
}

Result<void> no_more(Args& a) {
  if (!a.empty()) return std::unexpected(bad("unexpected argument \"" + a.peek() + "\""));
  return {};
}

std::string hex_id(Window w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(w));
  return buf;
}

Result<Connection> open_display() { return Connection::open(); }

Result<Connection> open_for_input() {
  auto c = Connection::open();
  if (!c) return c;
  if (auto x = x11::require_xtest(c->get()); !x) return std::unexpected(x.error());
  return c;
}

Result<void> on_screen(const Connection& c, long x, long y) {
  if (x >= c.width() || y >= c.height()) {
    return std::unexpected(fail("point " + std::to_string(x) + "," + std::to_string(y) + " is outside the " +
                                std::to_string(c.width()) + "x" + std::to_string(c.height()) + " screen"));
  }
  return {};
}

// Reads "X Y" when both are there.
Result<std::pair<long, long>> point(Args& a) {
  auto x = number(a.take(), "X", 0, 65535);
  if (!x) return std::unexpected(x.error());
  if (a.empty()) return std::unexpected(bad("missing Y after X"));
  auto y = number(a.take(), "Y", 0, 65535);
  if (!y) return std::unexpected(y.error());
  return std::pair{*x, *y};
}

// --- the commands -----------------------------------------------------------------------

// Outside any session (a shell over SSH), the session keltod serves, entered so that the
// display is reached as keltod's backend reaches it; else why there is none. Inside a session,
// nothing: the session is this process's own.
std::optional<std::expected<ServedSession, std::string>> enter_served_session() {
  if (!outside_session()) return std::nullopt;
  auto served = served_session();
  if (served) enter(*served);
  return served;
}

// The text of a served session's display, for the lines that name it.
std::string served_display(const ServedSession& s) {
  const auto display = s.record.get("DISPLAY");
  const auto wayland = s.record.get("WAYLAND_DISPLAY");
  if (display && !display->empty()) return support::message_text(*display);
  if (wayland && !wayland->empty()) return support::message_text(*wayland);
  return "no display";
}

Result<void> cmd_about(Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  // Unserved, the display's own "DISPLAY is not set" says what is wrong.
  const auto served = enter_served_session();
  const bool by_keltod = served && served->has_value();
  auto c = open_display();
  if (!c) return std::unexpected(c.error());
  const std::string vendor = support::decode_lossy(ServerVendor(c->get()));
  const int release = VendorRelease(c->get());
  if (as_json) {
    json j;
    j["name"] = "lin-quorl";
    j["version"] = kVersion;
    j["display"] = c->name();
    j["display_server"] = {{"protocol", "X11"}, {"vendor", vendor}, {"release", release}};
    j["screen"] = {{"width", c->width()}, {"height", c->height()}};
    if (by_keltod) j["keltod"] = {{"pid", (*served)->pid}};
    out.text = json_line(j);
  } else {
    out.text = "name: lin-quorl\nversion: " + std::string(kVersion) + "\ndisplay: " + support::message_text(c->name()) +
               "\ndisplay server: X11, " + support::message_text(vendor) + " " + std::to_string(release) +
               "\nscreen: " + std::to_string(c->width()) + "x" + std::to_string(c->height()) + "\n";
    if (by_keltod) out.text += "keltod: pid " + std::to_string((*served)->pid) + " serves this session\n";
  }
  return {};
}

struct Check {
  std::string name, status, detail;  // status: ok, warn, fail
};

Result<void> cmd_check(Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  std::vector<Check> checks;
  // Outside any session the session keltod serves is checked, when one does.
  const auto served = enter_served_session();
  if (served && served->has_value()) {
    checks.push_back({"keltod", "ok", "pid " + std::to_string((*served)->pid) + " serves the session on " +
                                          served_display(**served) + " (this shell is outside it)"});
  }
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  const char* st = std::getenv("XDG_SESSION_TYPE");
  const bool wayland = (wl != nullptr && *wl != '\0') || (st != nullptr && std::string(st) == "wayland");
  auto c = Connection::open();
  if (!c) {
    checks.push_back({"display", "fail", c.error().text});
    if (served && !served->has_value()) checks.push_back({"keltod", "fail", served->error()});
  } else {
    checks.push_back({"display", "ok", support::message_text(c->name()) + " reachable (" +
                                           support::message_text(support::decode_lossy(ServerVendor(c->get()))) + " " +
                                           std::to_string(VendorRelease(c->get())) + ", " +
                                           std::to_string(c->width()) + "x" + std::to_string(c->height()) + ")"});
    int ev = 0, er = 0, maj = 0, min = 0;
    if (XTestQueryExtension(c->get(), &ev, &er, &maj, &min)) {
      checks.push_back({"xtest", "ok", "XTEST " + std::to_string(maj) + "." + std::to_string(min)});
    } else {
      checks.push_back({"xtest", "fail", "the X server lacks XTEST: input cannot be synthesised (start it with +extension XTEST)"});
    }
    if (auto km = x11::Keymap::load(c->get())) {
      checks.push_back({"keyboard", "ok", "group " + std::to_string(km->group() + 1) + ", " +
                                              std::to_string(km->spare().size()) +
                                              " spare keycodes for characters the layout lacks"});
    } else {
      checks.push_back({"keyboard", "fail", km.error().text});
    }
    if (XShmQueryExtension(c->get())) {
      checks.push_back({"shm", "ok", "MIT-SHM for fast screenshots"});
    } else {
      checks.push_back({"shm", "warn", "no MIT-SHM: screenshots use the slower XGetImage"});
    }
    if (auto wm = x11::ewmh_manager(*c)) {
      checks.push_back({"window manager", "ok", *wm + " (EWMH)"});
    } else {
      checks.push_back({"window manager", "warn",
                        "none that speaks EWMH: windows, apps, focus and wait will fail (start one, e.g. openbox)"});
    }
  }
  if (!wayland) {
    checks.push_back({"session", c ? "ok" : "fail", c ? "x11" : "no X11 session reachable"});
  } else if (c) {
    checks.push_back({"session", "warn", "wayland with XWayland: X11 windows can be driven, native Wayland windows are out of reach"});
  } else {
    checks.push_back({"session", "fail", "wayland without an X server: native Wayland windows cannot be driven"});
  }
  const bool ok = std::none_of(checks.begin(), checks.end(), [](const Check& k) { return k.status == "fail"; });
  if (as_json) {
    json j;
    j["ok"] = ok;
    j["checks"] = json::array();
    for (const auto& k : checks) j["checks"].push_back({{"name", k.name}, {"status", k.status}, {"detail", k.detail}});
    if (served && served->has_value()) j["keltod"] = {{"pid", (*served)->pid}};
    out.text = json_line(j);
  } else {
    for (const auto& k : checks) out.text += k.status + " " + k.name + ": " + k.detail + "\n";
  }
  if (!ok) {
    // Every failure up to the session line, which only sums them up.
    std::string why;
    for (const auto& k : checks) {
      if (k.status == "fail" && (why.empty() || k.name != "session")) why += (why.empty() ? "" : "; ") + k.detail;
    }
    return std::unexpected(unavailable("cannot drive this desktop: " + why));
  }
  return {};
}

Result<void> cmd_screen(Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto c = open_display();
  if (!c) return std::unexpected(c.error());
  out.text = as_json ? json_line({{"width", c->width()}, {"height", c->height()}})
                     : std::to_string(c->width()) + "x" + std::to_string(c->height()) + "\n";
  return {};
}

Result<void> cmd_cursor(Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto c = open_display();
  if (!c) return std::unexpected(c.error());
  Window root_ret = None, child = None;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(c->get(), c->root(), &root_ret, &child, &x, &y, &wx, &wy, &mask);
  out.text = as_json ? json_line({{"x", x}, {"y", y}}) : std::to_string(x) + " " + std::to_string(y) + "\n";
  return {};
}

Result<void> cmd_move(Args& a) {
  if (a.left() != 2) return std::unexpected(bad("move needs X Y"));
  auto p = point(a);
  if (!p) return std::unexpected(p.error());
  auto c = open_for_input();
  if (!c) return std::unexpected(c.error());
  if (auto r = on_screen(*c, p->first, p->second); !r) return r;
  x11::move_pointer(c->get(), static_cast<int>(p->first), static_cast<int>(p->second));
  return {};
}

Result<void> cmd_click(Args& a) {
  std::optional<std::pair<long, long>> at;
  x11::Button button = x11::Button::Left;
  long count = 1;
  while (!a.empty()) {
    const std::string w = a.take();
    if (w == "--button") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      static const std::map<std::string, x11::Button> kButtons{
          {"left", x11::Button::Left}, {"middle", x11::Button::Middle}, {"right", x11::Button::Right},
          {"1", x11::Button::Left},    {"2", x11::Button::Middle},      {"3", x11::Button::Right}};
      auto it = kButtons.find(*v);
      if (it == kButtons.end()) return std::unexpected(bad("unknown button \"" + *v + "\" (left, middle or right)"));
      button = it->second;
    } else if (w == "--count") {
      auto n = number_option(a, w, 1, 10);
      if (!n) return std::unexpected(n.error());
      count = *n;
    } else if (w.starts_with("--")) {
      return std::unexpected(bad("unknown flag \"" + w + "\" for click"));
    } else if (!at) {
      auto x = number(w, "X", 0, 65535);
      if (!x) return std::unexpected(x.error());
      if (a.empty() || a.peek().starts_with("--")) return std::unexpected(bad("missing Y after X"));
      auto y = number(a.take(), "Y", 0, 65535);
      if (!y) return std::unexpected(y.error());
      at = std::pair{*x, *y};
    } else {
      return std::unexpected(bad("unexpected argument \"" + w + "\""));
    }
  }
  auto c = open_for_input();
  if (!c) return std::unexpected(c.error());
  if (at) {
    if (auto r = on_screen(*c, at->first, at->second); !r) return r;
    XTestFakeMotionEvent(c->get(), -1, static_cast<int>(at->first), static_cast<int>(at->second), CurrentTime);
  }
  x11::click(c->get(), button, static_cast<int>(count));
  return {};
}

Result<void> cmd_scroll(Args& a) {
  if (a.empty()) return std::unexpected(bad("scroll needs up or down"));
  const std::string dir = a.take();
  if (dir != "up" && dir != "down") return std::unexpected(bad("scroll direction must be up or down, not \"" + dir + "\""));
  long n = 1;
  if (!a.empty()) {
    auto v = number(a.take(), "N", 1, 1000);
    if (!v) return std::unexpected(v.error());
    n = *v;
  }
  if (auto r = no_more(a); !r) return r;
  auto c = open_for_input();
  if (!c) return std::unexpected(c.error());
  x11::click(c->get(), dir == "up" ? x11::Button::WheelUp : x11::Button::WheelDown, static_cast<int>(n));
  return {};
}

Result<void> cmd_drag(Args& a) {
  if (a.left() != 4) return std::unexpected(bad("drag needs X1 Y1 X2 Y2"));
  auto p1 = point(a);
  if (!p1) return std::unexpected(p1.error());
  auto p2 = point(a);
  if (!p2) return std::unexpected(p2.error());
  auto c = open_for_input();
  if (!c) return std::unexpected(c.error());
  if (auto r = on_screen(*c, p1->first, p1->second); !r) return r;
  if (auto r = on_screen(*c, p2->first, p2->second); !r) return r;
  x11::drag(c->get(), static_cast<int>(p1->first), static_cast<int>(p1->second), static_cast<int>(p2->first),
            static_cast<int>(p2->second));
  return {};
}

// Gets every word after the command, --json included: the options (--delay MS, --json) come
// first, and the first other word, or --, ends them; everything after is text, as written.
Result<void> cmd_type(Args& a) {
  long delay = 2;
  std::vector<std::string> words;
  bool options = true;
  while (!a.empty()) {
    std::string w = a.take();
    if (!options) {
      words.push_back(std::move(w));
    } else if (w == "--") {
      options = false;
    } else if (w == "--delay") {
      auto n = number_option(a, w, 0, 10000);
      if (!n) return std::unexpected(n.error());
      delay = *n;
    } else if (w == "--json") {
      // Typing prints nothing, so there is nothing to shape; accepted as every command accepts it.
    } else if (w.starts_with("--")) {
      return std::unexpected(bad("unknown flag " + support::message_quoted(w, '"') +
                                 " for type (write -- before text that starts with --)"));
    } else {
      options = false;
      words.push_back(std::move(w));
    }
  }
  if (words.empty()) return std::unexpected(bad("type needs TEXT"));
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) joined += (i == 0 ? "" : " ") + words[i];
  std::size_t bad_at = 0;
  auto text = x11::decode_utf8(joined, &bad_at);
  if (!text) return std::unexpected(bad("TEXT is not valid UTF-8 (byte " + std::to_string(bad_at) + ")"));
  auto c = open_for_input();
  if (!c) return std::unexpected(c.error());
  auto km = x11::Keymap::load(c->get());
  if (!km) return std::unexpected(km.error());
  x11::Keyboard kb(c->get(), std::move(*km));
  return kb.type(*text, std::chrono::milliseconds(delay));
}

Result<void> cmd_key(Args& a) {
  if (a.empty()) return std::unexpected(bad("key needs COMBO (e.g. ctrl+l, Return, alt+F4)"));
  std::vector<std::vector<KeySym>> combos;
  while (!a.empty()) {
    const std::string combo = a.take();
    std::vector<KeySym> keys;
    std::size_t start = 0;
    for (;;) {
      // "+" alone or at the end names the plus key ("ctrl++").
      std::size_t plus = combo.find('+', start);
      if (plus == start) plus = combo.find('+', start + 1);
      const std::string name = combo.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      auto sym = x11::key_name_to_keysym(name);
      if (!sym) return std::unexpected(bad("unknown key name \"" + name + "\" in \"" + combo + "\""));
      keys.push_back(*sym);
      if (plus == std::string::npos) break;
      start = plus + 1;
      if (start == combo.size()) return std::unexpected(bad("unknown key name \"\" in \"" + combo + "\""));
    }
    combos.push_back(std::move(keys));
  }
  auto c = open_for_input();
  if (!c) return std::unexpected(c.error());
  auto km = x11::Keymap::load(c->get());
  if (!km) return std::unexpected(km.error());
  x11::Keyboard kb(c->get(), std::move(*km));
  for (const auto& keys : combos) {
    if (auto r = kb.press_combo(keys); !r) return r;
  }
  return {};
}

json window_json(const x11::WindowInfo& w) {
  return {{"id", hex_id(w.id)},   {"pid", w.pid},         {"desktop", w.desktop}, {"class", w.klass},
          {"instance", w.instance}, {"title", w.title},  {"x", w.x},             {"y", w.y},
          {"width", w.width},     {"height", w.height},   {"active", w.active}};
}

Result<Connection> open_for_windows() {
  auto c = open_display();
  if (!c) return c;
  if (auto r = x11::require_ewmh(*c); !r) return std::unexpected(r.error());
  return c;
}

Result<void> cmd_windows(Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto c = open_for_windows();
  if (!c) return std::unexpected(c.error());
  const auto list = x11::list_windows(*c);
  if (as_json) {
    json j = json::array();
    for (const auto& w : list) j.push_back(window_json(w));
    out.text = json_line(j);
    return {};
  }
  // A title or class with control characters shows as its quoted literal: one window, one
  // line, and nothing that reaches the terminal as a command.
  for (const auto& w : list) {
    out.text += hex_id(w.id) + (w.active ? " * " : " - ") + std::to_string(w.pid) + " " +
                std::to_string(w.desktop) + " " + (w.klass.empty() ? "-" : support::message_text(w.klass)) + " " +
                std::to_string(w.width) + "x" + std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
                std::to_string(w.y) + " " + support::message_text(w.title) + "\n";
  }
  return {};
}

Result<void> cmd_apps(Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto c = open_for_windows();
  if (!c) return std::unexpected(c.error());
  std::vector<std::pair<std::string, int>> apps;  // in order of first window
  for (const auto& w : x11::list_windows(*c)) {
    const std::string name = w.klass.empty() ? w.instance : w.klass;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& p) { return p.first == name; });
    if (it == apps.end()) {
      apps.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  if (as_json) {
    json j = json::array();
    for (const auto& [name, n] : apps) j.push_back({{"class", name}, {"windows", n}});
    out.text = json_line(j);
  } else {
    for (const auto& [name, n] : apps) out.text += std::to_string(n) + " " + support::message_text(name) + "\n";
  }
  return {};
}

// WINDOW as an id, or --title TEXT / --class NAME; `id_flag` also accepts --window ID.
Result<void> window_option(Args& a, const std::string& w, x11::WindowQuery& q, bool& matched) {
  matched = true;
  if (w == "--title" || w == "--class" || w == "--window") {
    auto v = a.value(w);
    if (!v) return std::unexpected(v.error());
    if (q.id || q.title || q.klass) return std::unexpected(bad("name one window only"));
    if (w == "--title") {
      q.title = *v;
    } else if (w == "--class") {
      q.klass = *v;
    } else {
      auto id = window_id(*v);
      if (!id) return std::unexpected(id.error());
      q.id = *id;
    }
    return {};
  }
  matched = false;
  return {};
}

Result<void> cmd_focus(Args& a) {
  x11::WindowQuery q;
  while (!a.empty()) {
    const std::string w = a.take();
    bool matched = false;
    if (auto r = window_option(a, w, q, matched); !r) return r;
    if (matched) continue;
    if (w.starts_with("--")) return std::unexpected(bad("unknown flag \"" + w + "\" for focus"));
    if (q.id || q.title || q.klass) return std::unexpected(bad("name one window only"));
    auto id = window_id(w);
    if (!id) return std::unexpected(id.error());
    q.id = *id;
  }
  if (!q.id && !q.title && !q.klass) return std::unexpected(bad("focus needs WINDOW, --title TEXT or --class NAME"));
  auto c = open_for_windows();
  if (!c) return std::unexpected(c.error());
  auto win = x11::find_window(*c, q);
  if (!win) return std::unexpected(win.error());
  return x11::activate(*c, *win, 3s);
}

Result<void> cmd_wait(Args& a, Out& out) {
  x11::WindowQuery q;
  long timeout = 10;
  while (!a.empty()) {
    const std::string w = a.take();
    if (w == "--timeout") {
      auto n = number_option(a, w, 0, 3600);
      if (!n) return std::unexpected(n.error());
      timeout = *n;
      continue;
    }
    if (w == "--title" || w == "--class") {
      bool matched = false;
      if (auto r = window_option(a, w, q, matched); !r) return r;
      continue;
    }
    return std::unexpected(bad(w.starts_with("--") ? "unknown flag \"" + w + "\" for wait"
                                                  : "unexpected argument \"" + w + "\""));
  }
  if (!q.title && !q.klass) return std::unexpected(bad("wait needs --title TEXT or --class NAME"));
  auto c = open_for_windows();
  if (!c) return std::unexpected(c.error());
  auto win = x11::wait_for(*c, q, std::chrono::seconds(timeout));
  if (!win) return std::unexpected(win.error());
  out.text = hex_id(win->id) + "\n";
  return {};
}

// What a file that is not a regular file is, for a refusal.
const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Failure refuse_target(const std::string& path, mode_t mode) {
  return fail("refusing to replace " + support::message_quoted(path, '"') + ": it is " + file_kind(mode) +
              ", and -o replaces regular files only");
}

Failure cannot_write(const std::string& path, int err) {
  return fail("cannot write " + support::message_quoted(path, '"') + ": " + support::os_error_text(err));
}

// Whether `path` may become the screenshot: free, or a regular file (not through a link: a
// link is refused, whatever it points at).
Result<void> check_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(refuse_target(path, st.st_mode));
  } else if (errno != ENOENT) {
    return std::unexpected(cannot_write(path, errno));
  }
  return {};
}

// Moves the finished temporary `tmp` to `path` (removing `tmp` whatever happens), so that
// nothing but a regular file is ever replaced, even if `path` changes while it is written: a
// free name is taken only while it is still free; a taken one is swapped with the temporary
// in one step, and what came out is put back unless it is a regular file. File systems
// without those two renames get a last look and a plain rename.
Result<void> place(const std::string& tmp, const std::string& path) {
  const auto plain = [&]() -> Result<void> {
    auto ok = check_target(path);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = std::unexpected(cannot_write(path, errno));
    if (!ok) ::unlink(tmp.c_str());
    return ok;
  };
  for (int round = 0; round < 3; ++round) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS) return plain();
    if (errno != EEXIST) break;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) continue;  // gone again meanwhile: take the free name
      if (errno == EINVAL || errno == ENOSYS) return plain();
      break;
    }
    struct stat old{};
    if (::lstat(tmp.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      ::unlink(tmp.c_str());
      return {};
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
      // Whatever took the name's place stays where it now is, untouched.
      return std::unexpected(fail(support::message_quoted(path, '"') + " became " + file_kind(old.st_mode) +
                                  " while the screenshot was written; it is now at " +
                                  support::message_quoted(tmp, '"') + " and the screenshot at its name"));
    }
    ::unlink(tmp.c_str());
    return std::unexpected(refuse_target(path, old.st_mode));
  }
  const int e = errno;
  ::unlink(tmp.c_str());
  return std::unexpected(cannot_write(path, e));
}

// Writes `data` to `path` through a private temporary file in the same directory, then
// puts it in place (see place()).
Result<void> write_whole(const std::string& path, const std::string& data) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return std::unexpected(bad("-o needs a file name, not a directory"));
  if (auto r = check_target(path); !r) return r;
  std::string tmp = dir + "/." + base + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_write(path, errno));
  support::UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(cannot_write(path, e));
    }
    done += static_cast<std::size_t>(n);
  }
  owned.reset();
  return place(tmp, path);
}

Result<void> cmd_screenshot(Args& a, bool as_json, Out& out, bool& binary) {
  std::optional<std::string> file;
  bool base64 = false;
  x11::WindowQuery q;
  while (!a.empty()) {
    const std::string w = a.take();
    bool matched = false;
    if (auto r = window_option(a, w, q, matched); !r) return r;
    if (matched) continue;
    if (w == "-o" || w == "--output") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      file = *v;
    } else if (w == "--base64") {
      base64 = true;
    } else {
      return std::unexpected(bad(w.starts_with("-") ? "unknown flag \"" + w + "\" for screenshot"
                                                   : "unexpected argument \"" + w + "\""));
    }
  }
  if (!file && !base64 && !as_json) {
    // The drive channel carries text: raw PNG bytes would arrive mangled.
    const char* channel = std::getenv("KELTO_DRIVE_CHANNEL");
    if (channel != nullptr && *channel != '\0') {
      return std::unexpected(bad("a screenshot through the drive channel needs --base64 (or --json): the channel "
                                 "carries text, not PNG bytes"));
    }
    if (isatty(STDOUT_FILENO)) return std::unexpected(bad("standard output is a terminal: give -o FILE or --base64"));
  }
  // A target that cannot be replaced is refused before the capture.
  if (file) {
    if (auto r = check_target(*file); !r) return r;
  }
  auto c = open_display();
  if (!c) return std::unexpected(c.error());
  x11::Rect area{0, 0, c->width(), c->height()};
  if (q.id || q.title || q.klass) {
    if (!q.id) {
      if (auto r = x11::require_ewmh(*c); !r) return r;
    }
    std::optional<x11::WindowInfo> win;
    if (q.id && !x11::ewmh_manager(*c)) {
      // Without a window manager any window id still names a rectangle on the screen.
      x11::ErrorTrap trap(c->get());
      XWindowAttributes attrs{};
      Window child = None;
      x11::WindowInfo info;
      info.id = *q.id;
      if (XGetWindowAttributes(c->get(), *q.id, &attrs) &&
          XTranslateCoordinates(c->get(), *q.id, c->root(), 0, 0, &info.x, &info.y, &child) && !trap.failed()) {
        info.width = attrs.width;
        info.height = attrs.height;
        win = info;
      } else {
        return std::unexpected(fail("no window " + q.describe()));
      }
    } else {
      auto found = x11::find_window(*c, q);
      if (!found) return std::unexpected(found.error());
      win = *found;
    }
    area = {win->x, win->y, win->width, win->height};
  }
  auto image = x11::capture(*c, area, std::getenv("KELTO_LIN_QUORL_NO_SHM") == nullptr);
  if (!image) return std::unexpected(image.error());
  auto png = x11::encode_png(*image);
  if (!png) return std::unexpected(png.error());
  std::string data = base64 ? exec::drive_auth::armor_encode(*png) + "\n" : std::move(*png);
  if (file) {
    if (auto r = write_whole(*file, data); !r) return r;
    if (as_json) {
      out.text = json_line({{"file", *file}, {"width", image->width}, {"height", image->height}, {"x", area.x},
                                  {"y", area.y}, {"bytes", data.size()}});
    }
    return {};
  }
  if (as_json) {
    const std::string b64 = base64 ? data.substr(0, data.size() - 1) : exec::drive_auth::armor_encode(data);
    out.text = json_line({{"width", image->width}, {"height", image->height}, {"png_base64", b64}});
    return {};
  }
  binary = !base64;
  out.text = std::move(data);
  return {};
}

bool write_stdout(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string help_text() {
  std::size_t width = 0;
  for (const auto& c : kCommands) width = std::max(width, std::string_view(c.usage).size());
  std::string out;
  for (const auto& c : kCommands) {
    std::string line = c.usage;
    line.resize(width + 2, ' ');
    out += line + c.what + "\n";
  }
  return out;
}

// Each command's handler, called with its arguments, whether --json was given, the output to
// fill, and whether that output is binary.
using Handler = Result<void> (*)(Args&, bool, Out&, bool&);
struct Command {
  std::string_view name;
  Handler handler;
};
constexpr Command kHandlers[] = {
    {"about", [](Args& a, bool j, Out& o, bool&) { return cmd_about(a, j, o); }},
    {"check", [](Args& a, bool j, Out& o, bool&) { return cmd_check(a, j, o); }},
    {"screen", [](Args& a, bool j, Out& o, bool&) { return cmd_screen(a, j, o); }},
    {"cursor", [](Args& a, bool j, Out& o, bool&) { return cmd_cursor(a, j, o); }},
    {"move", [](Args& a, bool, Out&, bool&) { return cmd_move(a); }},
    {"click", [](Args& a, bool, Out&, bool&) { return cmd_click(a); }},
    {"scroll", [](Args& a, bool, Out&, bool&) { return cmd_scroll(a); }},
    {"drag", [](Args& a, bool, Out&, bool&) { return cmd_drag(a); }},
    {"type", [](Args& a, bool, Out&, bool&) { return cmd_type(a); }},
    {"key", [](Args& a, bool, Out&, bool&) { return cmd_key(a); }},
    {"windows", [](Args& a, bool j, Out& o, bool&) { return cmd_windows(a, j, o); }},
    {"apps", [](Args& a, bool j, Out& o, bool&) { return cmd_apps(a, j, o); }},
    {"focus", [](Args& a, bool, Out&, bool&) { return cmd_focus(a); }},
    {"wait", [](Args& a, bool, Out& o, bool&) { return cmd_wait(a, o); }},
    {"screenshot", [](Args& a, bool j, Out& o, bool& binary) { return cmd_screenshot(a, j, o, binary); }},
};

int run(const std::vector<std::string>& all) {
  // --json may stand anywhere, except in the text of `type`: its words all go to it, and it
  // reads --json among its own options.
  bool as_json = false;
  std::vector<std::string> words;
  for (const auto& w : all) {
    if (w == "--json" && (words.empty() || words.front() != "type")) {
      as_json = true;
    } else {
      words.push_back(w);
    }
  }
  Out out;
  bool binary = false;
  Result<void> r;
  if (words.empty()) {
    r = std::unexpected(bad("no command given (see lin-quorl help)"));
  } else {
    const std::string cmd = words.front();
    Args a(std::span<const std::string>(words).subspan(1));
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
      out.text = help_text();
    } else if (cmd == "--version") {
      out.text = std::string("lin-quorl ") + kVersion + "\n";
    } else if (const auto it = std::ranges::find(kHandlers, cmd, &Command::name); it != std::end(kHandlers)) {
      r = it->handler(a, as_json, out, binary);
    } else if (cmd == "wez" || cmd == "agents") {
      r = std::unexpected(unavailable(cmd + " is not available on Linux"));
    } else {
      r = std::unexpected(bad("unknown command \"" + cmd + "\" (see lin-quorl help)"));
    }
  }
  // Output that was produced goes out even when the command then fails (check's lines).
  if (!out.text.empty() && !write_stdout(out.text)) {
    std::fprintf(stderr, "lin-quorl: cannot write to standard output: %s\n", support::os_error_text(errno).c_str());
    return static_cast<int>(Exit::Fail);
  }
  (void)binary;
  if (!r) {
    std::fprintf(stderr, "lin-quorl: %s\n", r.error().display().c_str());
    return static_cast<int>(r.error().status);
  }
  return 0;
}

}  // namespace kelto::lin_quorl::cli
