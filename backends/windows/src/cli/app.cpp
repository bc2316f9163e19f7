#include "cli/app.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "backend/command_line.hpp"
#include "cli/served.hpp"
#include "desktop/desktop.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"
#include "support/words.hpp"
#include "win32/files.hpp"

namespace kelto::win_quorl::cli {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using desktop::Desktop;

constexpr const char* kVersion = "0.1.0";

using backend::bad;
using backend::CommandDoc;
using backend::hex_id;
using backend::json_line;
using backend::number;
using backend::number_option;

constexpr CommandDoc kCommands[] = {
    {"about [--json]", "name, version, Windows version and session (the desktop: check)"},
    {"check [--json]", "whether driving works here, one line per check (exit 4 when it cannot)"},
    {"help", "this list"},
    {"screen [--json]", "the screen size"},
    {"cursor [--json]", "the pointer position"},
    {"move X Y", "move the pointer"},
    {"click [X Y] [--button left|middle|right] [--count N]", "click, at X Y when given"},
    {"scroll up|down|left|right [N]", "turn the wheel N steps (default 1)"},
    {"drag X1 Y1 X2 Y2", "press the left button at one point and release it at the other"},
    {"type [--delay MS] [--] TEXT...", "type the words joined by spaces, every character as written"},
    {"key COMBO...", "press key combinations such as ctrl+l, Return, alt+F4, win+r"},
    {"windows [--json]", "the top-level windows: handle, pid, class, geometry, active, title"},
    {"apps [--json]", "the programs with windows, with their window counts"},
    {"focus WINDOW|--title TEXT|--class NAME", "bring the first matching window to the foreground"},
    {"wait --title TEXT|--class NAME [--timeout S]", "wait until such a window exists (default 10 s)"},
    {"screenshot [-o FILE] [--window WINDOW|--title TEXT|--class NAME] [--base64] [--json]",
     "a PNG of the screen or a window"},
    {"tree, find, press, text, set-text, focus-element", "not available on Windows yet"},
    {"wez", "not available on Windows"},
    {"agents", "not available on Windows"},
};

constexpr std::string_view kElementCommands[] = {"tree", "find", "press", "text", "set-text", "focus-element"};

struct Out {
  std::string text;
  bool binary = false;
};

class Args : public support::Words {
 public:
  using support::Words::Words;
  Result<std::string> value(const std::string& flag) {
    auto v = support::Words::value(flag);
    if (!v) return std::unexpected(bad(std::move(v.error())));
    return std::move(*v);
  }
};

Result<void> no_more(Args& a) {
  if (!a.empty()) return std::unexpected(bad("unexpected argument " + support::message_quoted(a.peek(), '"')));
  return {};
}

// The desktop, opened on first use; a command that needs the interactive desktop gets it only
// when this process is on it.
class Session {
 public:
  Desktop& desktop() {
    if (!desktop_) desktop_ = desktop::open_desktop();
    return *desktop_;
  }
  Result<Desktop*> ready() {
    Desktop& d = desktop();
    const auto p = d.place();
    if (!p.interactive) return std::unexpected(unavailable("no interactive desktop here: " + p.why_not));
    return &d;
  }

 private:
  std::unique_ptr<Desktop> desktop_;
};

Result<std::uint64_t> window_id(const std::string& text) {
  const auto id = backend::parse_window_id(text);
  if (!id) return std::unexpected(bad("bad window handle " + support::message_quoted(text, '"') + " (0x… or decimal)"));
  return *id;
}

Result<desktop::Point> point(Args& a) {
  auto p = backend::point(a);
  if (!p) return std::unexpected(p.error());
  return desktop::Point{static_cast<int>(p->first), static_cast<int>(p->second)};
}

Result<void> on_screen(Desktop& d, desktop::Point p) {
  auto s = d.screen();
  if (!s) return std::unexpected(s.error());
  if (auto why = backend::off_screen(p.x, p.y, s->width, s->height)) return std::unexpected(fail(std::move(*why)));
  return {};
}

// --- the commands -----------------------------------------------------------------------

// About needs no desktop (the desktop and the screen are check's and screen's): under Wine
// the start of user32 alone costs more than the start of the program.
Result<void> cmd_about(Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  const auto h = desktop::host();
  if (as_json) {
    out.text = json_line({{"name", "win-quorl"}, {"version", kVersion}, {"system", h.system}, {"session", h.session}});
  } else {
    out.text = "name: win-quorl\nversion: " + std::string(kVersion) + "\nsystem: " + support::message_text(h.system) +
               "\nsession: " + std::to_string(h.session) + "\n";
  }
  return {};
}

// Outside the interactive desktop (a service, an SSH session) this process can drive nothing,
// but a keltod serving the user's session runs the drive requests there: check says which one,
// and succeeds when one does.
Result<void> cmd_check(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  Desktop& d = s.desktop();
  const auto p = d.place();
  std::optional<std::expected<ServedSession, std::string>> served;
  if (!p.interactive) {
    served = served_session();
    // A keltod in session 0 drives nothing either (keltod itself refuses to serve there).
    if (*served && (*served)->session == 0u) {
      served = std::unexpected("keltod (pid " + std::to_string((*served)->pid) +
                               ") runs in session 0, where no one's desktop is; `keltod install` starts it in the "
                               "user's session at logon");
    }
  }
  const bool by_keltod = served && served->has_value();
  const std::string in_session =
      by_keltod && (*served)->session ? "session " + std::to_string(*(*served)->session) : std::string("its session");
  std::vector<desktop::Check> checks;
  if (by_keltod) {
    checks.push_back({"keltod", "ok", "pid " + std::to_string((*served)->pid) + " serves " + in_session +
                                          " (this process is outside it)"});
  }
  const std::string where = p.station + "\\" + p.desktop + ", session " + std::to_string(p.session);
  if (p.interactive) {
    checks.push_back({"desktop", "ok", where + " (interactive)"});
  } else {
    checks.push_back({"desktop", by_keltod ? "warn" : "fail", where + ": " + p.why_not});
  }
  checks.push_back({"dpi", p.dpi.starts_with("per-monitor") ? "ok" : "warn", p.dpi});
  const auto screen = d.screen();
  const char* groups[] = {"screen commands", "pointer commands", "keyboard commands", "window commands",
                          "capture commands"};
  const char* members[] = {"screen", "cursor, move, click, scroll, drag", "type, key",
                           "windows, apps, focus, wait", "screenshot"};
  for (std::size_t i = 0; i < std::size(groups); ++i) {
    if (by_keltod) {
      checks.push_back({groups[i], "warn", std::string("not checked from here: ") + members[i] + " run in " +
                                               in_session + ", through keltod"});
    } else if (!p.interactive) {
      checks.push_back({groups[i], "fail", std::string("not ") + members[i] + ": no interactive desktop"});
    } else if (!screen && (i == 0 || i == 1 || i == 4)) {
      checks.push_back({groups[i], "fail", std::string("not ") + members[i] + ": " + screen.error().text});
    } else {
      checks.push_back({groups[i], "ok", members[i]});
    }
  }
  checks.push_back({"element commands", "warn", "not tree, find, press, text, set-text, focus-element: not available on Windows yet"});
  if (served && !by_keltod) checks.push_back({"keltod", "fail", served->error()});
  const bool ok = std::none_of(checks.begin(), checks.end(), [](const auto& k) { return k.status == "fail"; });
  if (as_json) {
    json j{{"ok", ok}, {"desktop", {{"station", p.station}, {"desktop", p.desktop}, {"session", p.session},
                                    {"interactive", p.interactive}, {"dpi", p.dpi}}}};
    j["checks"] = json::array();
    for (const auto& k : checks) j["checks"].push_back({{"name", k.name}, {"status", k.status}, {"detail", k.detail}});
    if (by_keltod) {
      j["keltod"] = {{"pid", (*served)->pid}};
      if ((*served)->session) j["keltod"]["session"] = *(*served)->session;
    }
    out.text = json_line(j);
  } else {
    for (const auto& k : checks) out.text += k.status + " " + k.name + ": " + support::message_text(k.detail) + "\n";
  }
  if (!ok) {
    std::string why = p.why_not;
    if (served && !by_keltod) why += "; " + served->error();
    for (const auto& k : checks) {
      if (why.empty() && k.status == "fail") why = k.detail;
    }
    return std::unexpected(unavailable("cannot drive this desktop: " + why));
  }
  return {};
}

Result<void> cmd_screen(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  auto r = (*d)->screen();
  if (!r) return std::unexpected(r.error());
  out.text = backend::screen_size(r->width, r->height, as_json);
  return {};
}

Result<void> cmd_cursor(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  auto p = (*d)->cursor();
  if (!p) return std::unexpected(p.error());
  out.text = backend::pointer_at(p->x, p->y, as_json);
  return {};
}

Result<void> cmd_move(Session& s, Args& a) {
  if (a.left() != 2) return std::unexpected(bad("move needs X Y"));
  auto p = point(a);
  if (!p) return std::unexpected(p.error());
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  if (auto r = on_screen(**d, *p); !r) return r;
  return (*d)->move(*p);
}

Result<void> cmd_click(Session& s, Args& a) {
  std::optional<desktop::Point> where;
  desktop::Button button = desktop::Button::Left;
  long count = 1;
  while (!a.empty()) {
    const std::string w = a.take();
    if (w == "--button") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      const auto n = backend::button_number(*v);
      if (!n) return std::unexpected(bad("unknown button " + support::message_quoted(*v, '"') + " (left, middle or right)"));
      constexpr desktop::Button kButtons[] = {desktop::Button::Left, desktop::Button::Middle, desktop::Button::Right};
      button = kButtons[*n - 1];
    } else if (w == "--count") {
      auto n = number_option(a, w, 1, 10);
      if (!n) return std::unexpected(n.error());
      count = *n;
    } else if (w == "--element") {
      return std::unexpected(unavailable("click --element is not available on Windows yet: elements need UI Automation"));
    } else if (w.starts_with("--")) {
      return std::unexpected(bad("unknown flag " + support::message_quoted(w, '"') + " for click"));
    } else if (!where) {
      auto x = number(w, "X", 0, 65535);
      if (!x) return std::unexpected(x.error());
      if (a.empty() || a.peek().starts_with("--")) return std::unexpected(bad("missing Y after X"));
      auto y = number(a.take(), "Y", 0, 65535);
      if (!y) return std::unexpected(y.error());
      where = desktop::Point{static_cast<int>(*x), static_cast<int>(*y)};
    } else {
      return std::unexpected(bad("unexpected argument " + support::message_quoted(w, '"')));
    }
  }
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  if (where) {
    if (auto r = on_screen(**d, *where); !r) return r;
  }
  return (*d)->click(where, button, static_cast<int>(count));
}

Result<void> cmd_scroll(Session& s, Args& a) {
  if (a.empty()) return std::unexpected(bad("scroll needs up, down, left or right"));
  const std::string dir = a.take();
  static const std::map<std::string, desktop::Wheel> kWheels{{"up", desktop::Wheel::Up},
                                                             {"down", desktop::Wheel::Down},
                                                             {"left", desktop::Wheel::Left},
                                                             {"right", desktop::Wheel::Right}};
  const auto it = kWheels.find(dir);
  if (it == kWheels.end()) {
    return std::unexpected(bad("scroll direction must be up, down, left or right, not " +
                               support::message_quoted(dir, '"')));
  }
  long n = 1;
  if (!a.empty()) {
    auto v = number(a.take(), "N", 1, 1000);
    if (!v) return std::unexpected(v.error());
    n = *v;
  }
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  return (*d)->scroll(it->second, static_cast<int>(n));
}

Result<void> cmd_drag(Session& s, Args& a) {
  if (a.left() != 4) return std::unexpected(bad("drag needs X1 Y1 X2 Y2"));
  auto p1 = point(a);
  if (!p1) return std::unexpected(p1.error());
  auto p2 = point(a);
  if (!p2) return std::unexpected(p2.error());
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  if (auto r = on_screen(**d, *p1); !r) return r;
  if (auto r = on_screen(**d, *p2); !r) return r;
  return (*d)->drag(*p1, *p2);
}

Result<void> cmd_type(Session& s, Args& a) {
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
    } else if (w.starts_with("--")) {
      return std::unexpected(bad("unknown flag " + support::message_quoted(w, '"') +
                                 " for type (write -- before text that starts with --)"));
    } else {
      options = false;
      words.push_back(std::move(w));
    }
  }
  if (words.empty()) return std::unexpected(bad("type needs TEXT"));
  auto text = backend::typed_text(words);
  if (!text) return std::unexpected(text.error());
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  return (*d)->type(*text, std::chrono::milliseconds(delay));
}

Result<void> cmd_key(Session& s, Args& a) {
  if (a.empty()) return std::unexpected(bad("key needs COMBO (e.g. ctrl+l, Return, alt+F4)"));
  std::vector<std::vector<desktop::Key>> combos;
  while (!a.empty()) {
    const std::string combo = a.take();
    auto keys = backend::combo_keys<desktop::Key>(combo, [&](const std::string& name) { return s.desktop().key(name); });
    if (!keys) {
      return std::unexpected(bad("unknown key name " + support::message_quoted(keys.error(), '"') + " in " +
                                 support::message_quoted(combo, '"')));
    }
    combos.push_back(std::move(*keys));
  }
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  return (*d)->press(combos);
}

json window_json(const desktop::WindowInfo& w) {
  return {{"id", hex_id(w.id)},         {"pid", w.pid},         {"class", w.klass},
          {"app", w.app},               {"title", w.title},     {"x", w.frame.x},
          {"y", w.frame.y},             {"width", w.frame.width}, {"height", w.frame.height},
          {"active", w.active}};
}

Result<void> cmd_windows(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  const auto list = (*d)->windows();
  if (!list) return std::unexpected(list.error());
  if (as_json) {
    json j = json::array();
    for (const auto& w : *list) j.push_back(window_json(w));
    out.text = json_line(j);
    return {};
  }
  for (const auto& w : *list) {
    out.text += hex_id(w.id) + (w.active ? " * " : " - ") + std::to_string(w.pid) + " " +
                (w.klass.empty() ? "-" : support::message_text(w.klass)) + " " + std::to_string(w.frame.width) +
                "x" + std::to_string(w.frame.height) + "+" + std::to_string(w.frame.x) + "+" +
                std::to_string(w.frame.y) + " " + support::message_text(w.title) + "\n";
  }
  return {};
}

Result<void> cmd_apps(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  const auto list = (*d)->windows();
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> names;
  for (const auto& w : *list) names.push_back(w.app.empty() ? w.klass : w.app);
  out.text = backend::app_counts(names, "app", as_json);
  return {};
}

Result<void> window_option(Args& a, const std::string& w, desktop::WindowQuery& q, bool& matched) {
  return backend::window_option(a, w, q, matched, window_id);
}

Result<void> cmd_focus(Session& s, Args& a) {
  desktop::WindowQuery q;
  while (!a.empty()) {
    const std::string w = a.take();
    bool matched = false;
    if (auto r = window_option(a, w, q, matched); !r) return r;
    if (matched) continue;
    if (w.starts_with("--")) return std::unexpected(bad("unknown flag " + support::message_quoted(w, '"') + " for focus"));
    if (q.any()) return std::unexpected(bad("name one window only"));
    auto id = window_id(w);
    if (!id) return std::unexpected(id.error());
    q.id = *id;
  }
  if (!q.any()) return std::unexpected(bad("focus needs WINDOW, --title TEXT or --class NAME"));
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  auto win = (*d)->find(q);
  if (!win) return std::unexpected(win.error());
  return (*d)->focus(*win);
}

Result<void> cmd_wait(Session& s, Args& a, Out& out) {
  desktop::WindowQuery q;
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
    return std::unexpected(bad(w.starts_with("--") ? "unknown flag " + support::message_quoted(w, '"') + " for wait"
                                                  : "unexpected argument " + support::message_quoted(w, '"')));
  }
  if (!q.title && !q.klass) return std::unexpected(bad("wait needs --title TEXT or --class NAME"));
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    auto win = (*d)->find(q);
    if (win) {
      out.text = hex_id(win->id) + "\n";
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fail(win.error().text + " after " + std::to_string(timeout) + " s"));
    }
    std::this_thread::sleep_for(50ms);
  }
}

Result<void> cmd_screenshot(Session& s, Args& a, bool as_json, Out& out) {
  std::optional<std::string> file;
  bool base64 = false;
  desktop::WindowQuery q;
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
      return std::unexpected(bad(w.starts_with("-") ? "unknown flag " + support::message_quoted(w, '"') + " for screenshot"
                                                   : "unexpected argument " + support::message_quoted(w, '"')));
    }
  }
  if (!file && !base64 && !as_json) {
    const char* channel = std::getenv("KELTO_DRIVE_CHANNEL");
    if (channel != nullptr && *channel != '\0') {
      return std::unexpected(bad("a screenshot through the drive channel needs --base64 (or --json): the channel "
                                 "carries text, not PNG bytes"));
    }
    if (win32::stdout_is_console()) return std::unexpected(bad("standard output is a console: give -o FILE or --base64"));
  }
  if (file) {
    if (auto r = win32::check_target(*file); !r) return r;
  }
  auto d = s.ready();
  if (!d) return std::unexpected(d.error());
  auto screen = (*d)->screen();
  if (!screen) return std::unexpected(screen.error());
  desktop::Rect area = *screen;
  if (q.any()) {
    auto win = (*d)->find(q);
    if (!win) return std::unexpected(win.error());
    // The part of the window on the screen.
    const int x1 = std::max(win->frame.x, 0), y1 = std::max(win->frame.y, 0);
    const int x2 = std::min(win->frame.x + win->frame.width, screen->width);
    const int y2 = std::min(win->frame.y + win->frame.height, screen->height);
    if (x2 <= x1 || y2 <= y1) return std::unexpected(fail("window " + hex_id(win->id) + " is not on the screen"));
    area = {x1, y1, x2 - x1, y2 - y1};
  }
  auto png = (*d)->capture(area);
  if (!png) return std::unexpected(png.error());
  std::string data = base64 ? support::base64_encode(*png) + "\n" : std::move(*png);
  if (file) {
    if (auto r = win32::write_whole(*file, data); !r) return r;
    if (as_json) {
      out.text = json_line({{"file", *file}, {"width", area.width}, {"height", area.height}, {"x", area.x},
                            {"y", area.y}, {"bytes", data.size()}});
    }
    return {};
  }
  if (as_json) {
    const std::string b64 = base64 ? data.substr(0, data.size() - 1) : support::base64_encode(data);
    out.text = json_line({{"width", area.width}, {"height", area.height}, {"png_base64", b64}});
    return {};
  }
  out.binary = !base64;
  out.text = std::move(data);
  return {};
}

using Handler = Result<void> (*)(Session&, Args&, bool, Out&);
struct Entry {
  std::string_view name;
  Handler handler;
};
constexpr Entry kHandlers[] = {
    {"about", [](Session&, Args& a, bool j, Out& o) { return cmd_about(a, j, o); }},
    {"check", [](Session& s, Args& a, bool j, Out& o) { return cmd_check(s, a, j, o); }},
    {"screen", [](Session& s, Args& a, bool j, Out& o) { return cmd_screen(s, a, j, o); }},
    {"cursor", [](Session& s, Args& a, bool j, Out& o) { return cmd_cursor(s, a, j, o); }},
    {"move", [](Session& s, Args& a, bool, Out&) { return cmd_move(s, a); }},
    {"click", [](Session& s, Args& a, bool, Out&) { return cmd_click(s, a); }},
    {"scroll", [](Session& s, Args& a, bool, Out&) { return cmd_scroll(s, a); }},
    {"drag", [](Session& s, Args& a, bool, Out&) { return cmd_drag(s, a); }},
    {"type", [](Session& s, Args& a, bool, Out&) { return cmd_type(s, a); }},
    {"key", [](Session& s, Args& a, bool, Out&) { return cmd_key(s, a); }},
    {"windows", [](Session& s, Args& a, bool j, Out& o) { return cmd_windows(s, a, j, o); }},
    {"apps", [](Session& s, Args& a, bool j, Out& o) { return cmd_apps(s, a, j, o); }},
    {"focus", [](Session& s, Args& a, bool, Out&) { return cmd_focus(s, a); }},
    {"wait", [](Session& s, Args& a, bool, Out& o) { return cmd_wait(s, a, o); }},
    {"screenshot", [](Session& s, Args& a, bool j, Out& o) { return cmd_screenshot(s, a, j, o); }},
};

}  // namespace

int refuse_arguments(const std::string& why) {
  win32::write_stderr("win-quorl: the command line is not text: " + why + "\n");
  return static_cast<int>(Exit::Usage);
}

int run(const std::vector<std::string>& all) {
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
  Result<void> r;
  if (words.empty()) {
    r = std::unexpected(bad("no command given (see win-quorl help)"));
  } else {
    const std::string cmd = words.front();
    Args a(std::span<const std::string>(words).subspan(1));
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
      out.text = backend::usage_table(kCommands);
    } else if (cmd == "--version") {
      out.text = std::string("win-quorl ") + kVersion + "\n";
    } else if (const auto it = std::ranges::find(kHandlers, cmd, &Entry::name); it != std::end(kHandlers)) {
      Session session;
      r = it->handler(session, a, as_json, out);
    } else if (std::ranges::find(kElementCommands, cmd) != std::end(kElementCommands)) {
      r = std::unexpected(unavailable(cmd + " is not available on Windows yet: elements need UI Automation"));
    } else if (cmd == "wez" || cmd == "agents") {
      r = std::unexpected(unavailable(cmd + " is not available on Windows"));
    } else {
      r = std::unexpected(bad("unknown command " + support::message_quoted(cmd, '"') + " (see win-quorl help)"));
    }
  }
  if (!out.text.empty() && !win32::write_stdout(out.text)) {
    win32::write_stderr("win-quorl: cannot write to standard output\n");
    return static_cast<int>(Exit::Fail);
  }
  if (!r) {
    win32::write_stderr("win-quorl: " + r.error().text + "\n");
    return static_cast<int>(r.error().status);
  }
  return 0;
}

}  // namespace kelto::win_quorl::cli
