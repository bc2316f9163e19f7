#include "cli/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "cli/command.hpp"
#include "cli/extras.hpp"
#include "cli/served.hpp"
#include "desktop/button_holder.hpp"
#include "desktop/desktop.hpp"
#include "desktop/open.hpp"
#include "desktop/session.hpp"
#include "exec/drive_auth.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::lin_quorl::cli {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using desktop::Check;
using desktop::Command;
using desktop::Desktop;

constexpr const char* kVersion = "0.1.0";

using backend::CommandDoc;
using backend::hex_id;

// The commands, their usage and what they do; `help` prints this, one command per line.
constexpr CommandDoc kCommands[] = {
    {"about [--json]", "name, version, display server and screen size"},
    {"check [--json]", "whether driving works here, one line per check (exit 4 when it cannot)"},
    {"help", "this list; an option's value may be joined to it (--title=TEXT), and every word after -- is an operand"},
    {"screen [--json]", "the screen size"},
    {"cursor [--json]", "the pointer position"},
    {"move X Y", "move the pointer"},
    {"click [X Y|--element ELEMENT] [--button left|middle|right] [--count N] [--modifier MOD[+MOD]...]",
     "click, at X Y or an element's centre when given, with modifiers (shift, ctrl, alt, super) held"},
    {"scroll up|down|left|right [N [X Y]]", "turn the wheel N steps (default 1), at X Y when given"},
    {"drag X1 Y1 X2 Y2", "press the left button at one point and release it at the other"},
    {"mouse down|up [X Y] [--button left|middle|right] [--timeout S]",
     "press or release a button (at X Y when given) and leave it so; on GNOME and on a wlroots seat without a "
     "pointer of its own a process of lin-quorl's own holds it until mouse up, the session's end, or S seconds "
     "(default 60, at most 600)"},
    {"type [--delay MS] [--no-clipboard] [--] TEXT...",
     "type the words joined by spaces, every character as written; on GNOME, a text with characters the layout "
     "lacks is pasted through the clipboard, which --no-clipboard refuses (status 4)"},
    {"key COMBO...|--hold MS COMBO", "press key combinations such as ctrl+l, Return, alt+F4, shift+Tab; or hold one for MS (up to 10000)"},
    {"windows [--json]", "the managed windows: id, pid, desktop, class, geometry, active, title"},
    {"apps [--json]", "the applications with windows, by class, with their window counts"},
    {"focus WINDOW|--title TEXT|--class NAME", "raise and activate the first matching window"},
    {"wait --title TEXT|--class NAME [--timeout S]", "wait until such a window exists (default 10 s)"},
    {"screenshot [-o FILE] [--window WINDOW|--title TEXT|--class NAME] [--base64] [--json]",
     "a PNG of the screen or a window"},
    {"wez", "not available on Linux"},
    {"agents", "not available on Linux"},
};

Result<std::uint64_t> window_id(const std::string& text) {
  const auto id = backend::parse_window_id(text);
  if (!id) return std::unexpected(bad("bad window id \"" + text + "\" (0x… or decimal)"));
  return *id;
}

// A window's id as `windows` shows it: "-" where the session has none.
std::string shown_id(const desktop::WindowInfo& w) { return w.id ? hex_id(*w.id) : "-"; }


Result<void> on_screen(Desktop& d, long x, long y) {
  auto s = d.screen();
  if (!s) return std::unexpected(s.error());
  if (auto why = backend::off_screen(x, y, s->width, s->height)) return std::unexpected(fail(std::move(*why)));
  return {};
}

// Reads "X Y" when both are there.
Result<std::pair<long, long>> point(Args& a) { return backend::point(a); }

desktop::Point at(std::pair<long, long> p) { return {static_cast<int>(p.first), static_cast<int>(p.second)}; }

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
  const desktop::SessionChoice c = s.choice();
  if (c.type == desktop::SessionType::Absent) return "no display";
  return support::message_text(c.display);
}

Result<void> cmd_about(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  // Unserved, the session's own "DISPLAY is not set" says what is wrong.
  const auto served = enter_served_session();
  const bool by_keltod = served && served->has_value();
  Desktop& d = s.desktop();
  if (auto r = d.connect(); !r) return r;
  const desktop::SessionInfo info = d.info();
  std::optional<desktop::Rect> screen;
  if (d.can(Command::Screen)) {
    if (auto r = d.screen()) screen = *r;
  }
  const bool x11 = info.type == "x11";
  if (as_json) {
    json j;
    j["name"] = "lin-quorl";
    j["version"] = kVersion;
    j["display"] = info.display;
    j["session"] = {{"type", info.type}, {"server", info.server}};
    if (x11) {
      j["display_server"] = {{"protocol", "X11"}, {"vendor", info.vendor}, {"release", info.release}};
    } else {
      // A compositor of a family ("sway", of wlroots) is named, its family beside it.
      j["display_server"] = {{"protocol", "Wayland"}, {"compositor", info.vendor.empty() ? info.server : info.vendor}};
      if (!info.vendor.empty()) j["display_server"]["family"] = info.server;
    }
    if (screen) j["screen"] = {{"width", screen->width}, {"height", screen->height}};
    if (by_keltod) j["keltod"] = {{"pid", (*served)->pid}};
    out.text = json_line(j);
  } else {
    out.text = "name: lin-quorl\nversion: " + std::string(kVersion) +
               "\nsession: " + support::message_text(info.summary()) +
               "\ndisplay: " + support::message_text(info.display) + "\ndisplay server: " +
               (x11 ? "X11, " + support::message_text(info.vendor) + " " + std::to_string(info.release)
                    : "Wayland, " + (info.server.empty()     ? std::string("an unknown compositor")
                                     : info.vendor.empty() ? support::message_text(info.server)
                                                           : support::message_text(info.vendor) + " (" +
                                                                 support::message_text(info.server) + ")")) +
               "\n";
    if (screen) out.text += "screen: " + std::to_string(screen->width) + "x" + std::to_string(screen->height) + "\n";
    if (by_keltod) out.text += "keltod: pid " + std::to_string((*served)->pid) + " serves this session\n";
  }
  return {};
}

// The command groups `check` reports on, one line each.
struct Group {
  const char* name;
  std::vector<Command> commands;
};
const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups{
      {"screen commands", {Command::Screen}},
      {"pointer commands", {Command::Cursor, Command::Move, Command::Click, Command::Scroll, Command::Drag}},
      {"keyboard commands", {Command::Type, Command::Key}},
      {"window commands", {Command::Windows, Command::Apps, Command::Focus, Command::Wait, Command::WindowIds}},
      {"capture commands", {Command::Screenshot}},
  };
  return kGroups;
}

Result<void> cmd_check(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  std::vector<Check> checks;
  // Outside any session the session keltod serves is checked, when one does.
  const auto served = enter_served_session();
  if (served && served->has_value()) {
    checks.push_back({"keltod", "ok", "pid " + std::to_string((*served)->pid) + " serves the session on " +
                                          served_display(**served) + " (this shell is outside it)"});
  }
  Desktop& d = s.desktop();
  const auto connected = d.connect();
  for (auto& k : d.checks()) checks.push_back(std::move(k));
  if (!connected && served && !served->has_value()) checks.push_back({"keltod", "fail", served->error()});
  const desktop::SessionInfo info = d.info();
  // What each command can do here, when the session was reached.
  json commands = json::object();
  std::vector<Check> lines;
  if (connected) {
    std::vector<std::pair<Command, Result<void>>> can;
    for (Command c : desktop::kAllCommands) can.emplace_back(c, d.can(c));
    const bool any = std::ranges::any_of(can, [](const auto& p) { return p.second.has_value(); });
    for (const auto& [c, r] : can) {
      json entry{{"can", r.has_value()}};
      if (!r) entry["why"] = r.error().text;
      commands[std::string(desktop::command_name(c))] = entry;
    }
    for (const auto& g : groups()) {
      std::string yes;
      std::vector<std::pair<std::string, std::string>> no;  // the commands that cannot, by reason
      for (Command c : g.commands) {
        const auto& r = std::ranges::find(can, c, &std::pair<Command, Result<void>>::first)->second;
        const std::string name(desktop::command_name(c));
        if (r) {
          yes += (yes.empty() ? "" : ", ") + name;
          continue;
        }
        auto same = std::ranges::find(no, r.error().text, &std::pair<std::string, std::string>::second);
        if (same == no.end()) {
          no.emplace_back(name, r.error().text);
        } else {
          same->first += ", " + name;
        }
      }
      std::string detail = yes;
      for (const auto& [names, why] : no) detail += (detail.empty() ? "" : "; ") + ("not " + names + ": " + why);
      // A group that cannot is a warning while the session drives otherwise, a failure when it
      // cannot drive at all.
      lines.push_back({g.name, no.empty() ? "ok" : (any ? "warn" : "fail"), detail});
    }
    // A session that can do nothing says why on its own line.
    std::string detail = info.summary();
    if (!any && !can.empty()) detail += ": " + can.front().second.error().text;
    checks.push_back({"session", any ? "ok" : "fail", detail});
  } else if (info.type == "none") {
    checks.push_back({"session", "fail", "none: neither WAYLAND_DISPLAY nor DISPLAY is set"});
  } else {
    checks.push_back({"session", "fail", info.type + " on " + support::message_quoted(info.display, '"') +
                                             ", which cannot be reached"});
  }
  for (auto& k : lines) checks.push_back(std::move(k));
  if (extras().checks) {
    for (auto& k : extras().checks()) checks.push_back(std::move(k));
  }
  const bool ok = std::none_of(checks.begin(), checks.end(), [](const Check& k) { return k.status == "fail"; });
  if (as_json) {
    json j;
    j["ok"] = ok;
    j["session"] = {{"type", info.type}, {"display", info.display}, {"server", info.server}};
    j["checks"] = json::array();
    for (const auto& k : checks) j["checks"].push_back({{"name", k.name}, {"status", k.status}, {"detail", k.detail}});
    j["commands"] = commands;
    if (served && served->has_value()) j["keltod"] = {{"pid", (*served)->pid}};
    out.text = json_line(j);
  } else {
    for (const auto& k : checks) out.text += k.status + " " + k.name + ": " + support::message_text(k.detail) + "\n";
  }
  if (!ok) {
    // The failures of the session's own checks; the session and command lines only sum them
    // up, so they count when nothing else failed.
    const auto summing = [](const Check& k) { return k.name == "session" || k.name.ends_with(" commands"); };
    std::string why;
    for (const auto& k : checks) {
      if (k.status == "fail" && !summing(k)) why += (why.empty() ? "" : "; ") + k.detail;
    }
    for (const auto& k : checks) {
      if (why.empty() && k.status == "fail" && k.name == "session") why = k.detail;
    }
    return std::unexpected(unavailable("cannot drive this desktop: " + why));
  }
  return {};
}

Result<void> cmd_screen(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready(Command::Screen);
  if (!d) return std::unexpected(d.error());
  auto r = (*d)->screen();
  if (!r) return std::unexpected(r.error());
  out.text = backend::screen_size(r->width, r->height, as_json);
  return {};
}

Result<void> cmd_cursor(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready(Command::Cursor);
  if (!d) return std::unexpected(d.error());
  auto p = (*d)->cursor();
  if (!p) return std::unexpected(p.error());
  out.text = backend::pointer_at(p->x, p->y, as_json);
  return {};
}

// The request carried out by the holder that keeps a button down on this display (mouse down),
// when one does: it moves its own pointer, whose button is down, so that the button's client
// sees the motion (sway's seat commands send none while a button is down). None when no holder
// runs.
std::optional<Result<void>> through_holder(Session& s, const desktop::HolderRequest& r) {
  auto socket = desktop::holder_socket(s.desktop().info().display, false);
  if (!socket) return std::nullopt;
  return desktop::ask_holder(*socket, r);
}

Result<void> cmd_move(Session& s, Args& a) {
  if (a.left() != 2) return std::unexpected(bad("move needs X Y"));
  auto p = point(a);
  if (!p) return std::unexpected(p.error());
  if (auto held = through_holder(s, {desktop::HolderRequest::Kind::Move, desktop::Button::Left, at(*p)})) return *held;
  auto d = s.ready(Command::Move);
  if (!d) return std::unexpected(d.error());
  if (auto r = on_screen(**d, p->first, p->second); !r) return r;
  return (*d)->move(at(*p));
}

Result<desktop::Button> button_named(const std::string& v) {
  const auto n = backend::button_number(v);
  if (!n) return std::unexpected(bad("unknown button \"" + v + "\" (left, middle or right)"));
  constexpr desktop::Button kButtons[] = {desktop::Button::Left, desktop::Button::Middle, desktop::Button::Right};
  return kButtons[*n - 1];
}

// The keysyms of a combination such as ctrl+shift+l, or of modifiers alone (ctrl+alt).
Result<std::vector<desktop::KeySym>> combo_keys(Session& s, const std::string& combo) {
  auto keys = backend::combo_keys<desktop::KeySym>(combo, [&](const std::string& name) { return s.desktop().keysym(name); });
  if (!keys) return std::unexpected(bad("unknown key name \"" + keys.error() + "\" in \"" + combo + "\""));
  return std::move(*keys);
}

Result<void> cmd_click(Session& s, Args& a) {
  std::optional<std::pair<long, long>> where;
  desktop::Button button = desktop::Button::Left;
  long count = 1;
  std::vector<desktop::KeySym> held;
  while (!a.empty()) {
    const std::string w = a.at_option() ? a.option() : std::string();
    if (w == "--button") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      auto b = button_named(*v);
      if (!b) return std::unexpected(b.error());
      button = *b;
    } else if (w == "--modifier") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      auto keys = combo_keys(s, *v);
      if (!keys) return std::unexpected(keys.error());
      held.insert(held.end(), keys->begin(), keys->end());
    } else if (w == "--count") {
      auto n = number_option(a, w, 1, 10);
      if (!n) return std::unexpected(n.error());
      count = *n;
    } else if (!w.empty()) {
      return std::unexpected(bad("unknown flag \"" + w + "\" for click"));
    } else if (!where) {
      auto x = number(a.take(), "X", 0, 65535);
      if (!x) return std::unexpected(x.error());
      if (a.empty() || a.at_option()) return std::unexpected(bad("missing Y after X"));
      auto y = number(a.take(), "Y", 0, 65535);
      if (!y) return std::unexpected(y.error());
      where = std::pair{*x, *y};
    } else {
      return std::unexpected(bad("unexpected argument \"" + a.peek() + "\""));
    }
  }
  auto d = s.ready(Command::Click);
  if (!d) return std::unexpected(d.error());
  std::optional<desktop::Point> p;
  if (where) {
    if (auto r = on_screen(**d, where->first, where->second); !r) return r;
    p = at(*where);
  }
  if (!held.empty()) return (*d)->click_holding(held, p, button, static_cast<int>(count));
  return (*d)->click(p, button, static_cast<int>(count));
}

// The holder's work, in the process that mouse down started (the hidden form "mouse hold"): it
// presses through a device of its own and keeps the button down (desktop/button_holder.hpp).
Result<void> hold_button(Session& s, const desktop::HolderRequest& first) {
  // Before the desktop starts a thread of its own (a bus connection's): a signal that reached one
  // would end the holder without its letting go.
  desktop::block_end_signals();
  auto r = [&]() -> Result<void> {
    auto d = s.ready(Command::Click);
    if (!d) return std::unexpected(d.error());
    auto socket = desktop::holder_socket((*d)->info().display, true);
    if (!socket) return std::unexpected(socket.error());
    auto pointer = (*d)->held_pointer();
    if (!pointer) return std::unexpected(pointer.error());
    const std::function<Result<void>(desktop::Point)> check = [&](desktop::Point p) { return on_screen(**d, p.x, p.y); };
    return desktop::serve_as_holder(**pointer, *socket, first, check);
  }();
  desktop::report_to_starter(r);
  return r;
}

// mouse down|up. A holder that keeps a button down on this display takes the request; without
// one, where the session keeps a button down after the run (X11, KWin, sway's seat) the desktop
// presses it, and where the run's own devices go with the run (GNOME, a wlroots seat without a
// pointer of its own) mouse down starts a holder.
Result<void> cmd_mouse(Session& s, Args& a) {
  std::optional<std::string> way;
  std::optional<std::pair<long, long>> where;
  desktop::Button button = desktop::Button::Left;
  long hold_s = desktop::kHoldDefault.count();
  while (!a.empty()) {
    if (a.at_option()) {
      const std::string w = a.option();
      if (w == "--timeout") {
        auto n = number_option(a, w, 1, desktop::kHoldLongest.count());
        if (!n) return std::unexpected(n.error());
        hold_s = *n;
        continue;
      }
      if (w != "--button") return std::unexpected(bad("unknown flag \"" + w + "\" for mouse"));
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      auto b = button_named(*v);
      if (!b) return std::unexpected(b.error());
      button = *b;
    } else if (!way) {
      const std::string w = a.take();
      // "hold" is the holder's own form, taken only from the run that started it.
      if (w != "down" && w != "up" && !(w == "hold" && desktop::started_as_holder())) {
        return std::unexpected(bad("mouse takes down or up, not \"" + w + "\""));
      }
      way = w;
    } else if (!where) {
      auto x = number(a.take(), "X", 0, 65535);
      if (!x) return std::unexpected(x.error());
      if (a.empty() || a.at_option()) return std::unexpected(bad("missing Y after X"));
      auto y = number(a.take(), "Y", 0, 65535);
      if (!y) return std::unexpected(y.error());
      where = std::pair{*x, *y};
    } else {
      return std::unexpected(bad("unexpected argument \"" + a.peek() + "\""));
    }
  }
  if (!way) return std::unexpected(bad("mouse needs down or up"));
  const bool down = *way != "up";
  desktop::HolderRequest request{down ? desktop::HolderRequest::Kind::Down : desktop::HolderRequest::Kind::Up, button,
                                 std::nullopt, std::chrono::seconds(hold_s)};
  if (where) request.at = at(*where);
  if (*way == "hold") return hold_button(s, request);
  if (auto held = through_holder(s, request)) return *held;

  Desktop& desk = s.desktop();
  auto need = desk.needs_holder();
  if (!need) return std::unexpected(need.error());
  if (!*need) {
    auto d = s.ready(Command::Click);
    if (!d) return std::unexpected(d.error());
    if (request.at) {
      if (auto r = on_screen(**d, request.at->x, request.at->y); !r) return r;
    }
    return (*d)->button(request.at, button, down);
  }
  auto socket = desktop::holder_socket(desk.info().display, down);
  if (!socket) return std::unexpected(socket.error());
  if (down) {
    std::vector<std::string> args = {"mouse", "hold", "--button", button == desktop::Button::Right    ? "right"
                                                                  : button == desktop::Button::Middle ? "middle"
                                                                                                      : "left",
                                     "--timeout", std::to_string(hold_s)};
    if (where) args.insert(args.end(), {std::to_string(where->first), std::to_string(where->second)});
    auto holder = desktop::start_holder(args, 30s);
    if (!holder) return std::unexpected(holder.error());
    return {};
  }
  // Nothing holds a button: as under X11, a release of a button that is up releases nothing,
  // the pointer going to the point given.
  if (desktop::released_at_deadline(*socket)) {
    return std::unexpected(fail("the button that mouse down pressed was released at its deadline (--timeout, "
                                "default 60 s) where the pointer was then; nothing was released now"));
  }
  if (!request.at) return {};
  auto d = s.ready(Command::Move);
  if (!d) return std::unexpected(d.error());
  if (auto r = on_screen(**d, request.at->x, request.at->y); !r) return r;
  return (*d)->move(*request.at);
}
Result<void> cmd_scroll(Session& s, Args& a) {
  if (a.empty()) return std::unexpected(bad("scroll needs up, down, left or right"));
  const std::string dir = a.take();
  if (dir != "up" && dir != "down" && dir != "left" && dir != "right") {
    return std::unexpected(bad("scroll direction must be up, down, left or right, not \"" + dir + "\""));
  }
  long n = 1;
  if (!a.empty()) {
    auto v = number(a.take(), "N", 1, 1000);
    if (!v) return std::unexpected(v.error());
    n = *v;
  }
  std::optional<std::pair<long, long>> where;
  if (!a.empty()) {
    auto p = point(a);
    if (!p) return std::unexpected(p.error());
    where = *p;
  }
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready(Command::Scroll);
  if (!d) return std::unexpected(d.error());
  std::optional<desktop::Point> p;
  if (where) {
    if (auto r = on_screen(**d, where->first, where->second); !r) return r;
    p = at(*where);
  }
  if (dir == "left" || dir == "right") {
    return (*d)->scroll_sideways(p, dir == "left" ? -static_cast<int>(n) : static_cast<int>(n));
  }
  return (*d)->click(p, dir == "up" ? desktop::Button::WheelUp : desktop::Button::WheelDown, static_cast<int>(n));
}

Result<void> cmd_drag(Session& s, Args& a) {
  if (a.left() != 4) return std::unexpected(bad("drag needs X1 Y1 X2 Y2"));
  auto p1 = point(a);
  if (!p1) return std::unexpected(p1.error());
  auto p2 = point(a);
  if (!p2) return std::unexpected(p2.error());
  auto d = s.ready(Command::Drag);
  if (!d) return std::unexpected(d.error());
  if (auto r = on_screen(**d, p1->first, p1->second); !r) return r;
  if (auto r = on_screen(**d, p2->first, p2->second); !r) return r;
  return (*d)->drag(at(*p1), at(*p2));
}

// Gets every word after the command, --json included: the options (--delay MS, --no-clipboard,
// --json) come first, and the first other word, or --, ends them; everything after is text, as
// written. --no-clipboard refuses a text the session would pass through the clipboard.
Result<void> cmd_type(Session& s, Args& a) {
  long delay = 2;
  bool no_clipboard = false;
  // A word with one dash ("-5 degrees") is text: only words with two are options here.
  while (a.at_option() && a.peek().starts_with("--")) {
    const std::string w = a.option();
    if (w == "--delay") {
      auto n = number_option(a, w, 0, 10000);
      if (!n) return std::unexpected(n.error());
      delay = *n;
    } else if (w == "--no-clipboard") {
      if (auto r = a.no_value(w); !r) return r;
      no_clipboard = true;
    } else if (w == "--json") {
      // Typing prints nothing, so there is nothing to shape; accepted as every command accepts it.
      if (auto r = a.no_value(w); !r) return r;
    } else {
      return std::unexpected(bad("unknown flag " + support::message_quoted(w, '"') +
                                 " for type (write -- before text that starts with --)"));
    }
  }
  const std::vector<std::string> words = a.rest_as_written();
  if (words.empty()) return std::unexpected(bad("type needs TEXT"));
  auto text = backend::typed_text(words);
  if (!text) return std::unexpected(text.error());
  auto d = s.ready(Command::Type);
  if (!d) return std::unexpected(d.error());
  if (no_clipboard) {
    if (auto r = (*d)->typeable_without_clipboard(*text); !r) return r;
  }
  return (*d)->type(*text, std::chrono::milliseconds(delay));
}

Result<void> cmd_key(Session& s, Args& a) {
  std::optional<long> hold;
  if (a.peek_option() == "--hold") {
    const std::string w = a.option();
    auto n = number_option(a, w, 1, 10000);
    if (!n) return std::unexpected(n.error());
    hold = *n;
  }
  if (a.empty()) return std::unexpected(bad("key needs COMBO (e.g. ctrl+l, Return, alt+F4)"));
  std::vector<std::vector<desktop::KeySym>> combos;
  while (!a.empty()) {
    auto keys = combo_keys(s, a.take());
    if (!keys) return std::unexpected(keys.error());
    combos.push_back(std::move(*keys));
  }
  if (hold && combos.size() != 1) return std::unexpected(bad("key --hold holds one COMBO"));
  auto d = s.ready(Command::Key);
  if (!d) return std::unexpected(d.error());
  if (hold) return (*d)->hold(combos.front(), std::chrono::milliseconds(*hold));
  return (*d)->press(combos);
}

// A window in --json: null for an id or a place that the session does not give.
json window_json(const desktop::WindowInfo& w) {
  const json none;
  return {{"id", w.id ? json(hex_id(*w.id)) : none},
          {"pid", w.pid},
          {"desktop", w.desktop},
          {"class", w.klass},
          {"instance", w.instance},
          {"title", w.title},
          {"x", w.placed ? json(w.x) : none},
          {"y", w.placed ? json(w.y) : none},
          {"width", w.width},
          {"height", w.height},
          {"active", w.active}};
}

Result<void> cmd_windows(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready(Command::Windows);
  if (!d) return std::unexpected(d.error());
  const auto list = (*d)->windows();
  if (!list) return std::unexpected(list.error());
  out.note = (*d)->windows_note();
  if (as_json) {
    json j = json::array();
    for (const auto& w : *list) j.push_back(window_json(w));
    out.text = json_line(j);
    return {};
  }
  // A title or class with control characters shows as its quoted literal: one window, one
  // line, and nothing that reaches the terminal as a command.
  for (const auto& w : *list) {
    // A place the session does not tell shows as "+?+?".
    const std::string place = w.placed ? "+" + std::to_string(w.x) + "+" + std::to_string(w.y) : "+?+?";
    out.text += shown_id(w) + (w.active ? " * " : " - ") + std::to_string(w.pid) + " " + std::to_string(w.desktop) +
                " " + (w.klass.empty() ? "-" : support::message_text(w.klass)) + " " + std::to_string(w.width) + "x" +
                std::to_string(w.height) + place + " " + support::message_text(w.title) + "\n";
  }
  return {};
}

Result<void> cmd_apps(Session& s, Args& a, bool as_json, Out& out) {
  if (auto r = no_more(a); !r) return r;
  auto d = s.ready(Command::Apps);
  if (!d) return std::unexpected(d.error());
  const auto list = (*d)->windows();
  if (!list) return std::unexpected(list.error());
  out.note = (*d)->windows_note();
  std::vector<std::string> names;
  for (const auto& w : *list) names.push_back(w.klass.empty() ? w.instance : w.klass);
  out.text = backend::app_counts(names, "class", as_json);
  return {};
}

// --title TEXT, --class NAME or --window ID.
Result<void> window_option(Args& a, const std::string& w, desktop::WindowQuery& q, bool& matched) {
  return backend::window_option(a, w, q, matched, window_id);
}

Result<void> cmd_focus(Session& s, Args& a) {
  desktop::WindowQuery q;
  while (!a.empty()) {
    if (a.at_option()) {
      const std::string w = a.option();
      bool matched = false;
      if (auto r = window_option(a, w, q, matched); !r) return r;
      if (matched) continue;
      return std::unexpected(bad("unknown flag \"" + w + "\" for focus"));
    }
    if (q.any()) return std::unexpected(bad("name one window only"));
    auto id = window_id(a.take());
    if (!id) return std::unexpected(id.error());
    q.id = *id;
  }
  if (!q.any()) return std::unexpected(bad("focus needs WINDOW, --title TEXT or --class NAME"));
  auto d = s.ready(Command::Focus);
  if (!d) return std::unexpected(d.error());
  if (q.id) {
    if (auto r = (*d)->can(Command::WindowIds); !r) return r;
  }
  return (*d)->focus(q);
}

Result<void> cmd_wait(Session& s, Args& a, Out& out) {
  desktop::WindowQuery q;
  long timeout = 10;
  while (!a.empty()) {
    if (!a.at_option()) return std::unexpected(bad("unexpected argument \"" + a.peek() + "\""));
    const std::string w = a.option();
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
    return std::unexpected(bad("unknown flag \"" + w + "\" for wait"));
  }
  if (!q.title && !q.klass) return std::unexpected(bad("wait needs --title TEXT or --class NAME"));
  auto d = s.ready(Command::Wait);
  if (!d) return std::unexpected(d.error());
  auto win = (*d)->wait(q, std::chrono::seconds(timeout));
  if (!win) return std::unexpected(win.error());
  out.text = shown_id(*win) + "\n";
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

Result<void> cmd_screenshot(Session& s, Args& a, bool as_json, Out& out, bool& binary) {
  std::optional<std::string> file;
  bool base64 = false;
  desktop::WindowQuery q;
  while (!a.empty()) {
    if (!a.at_option()) return std::unexpected(bad("unexpected argument \"" + a.peek() + "\""));
    const std::string w = a.option();
    bool matched = false;
    if (auto r = window_option(a, w, q, matched); !r) return r;
    if (matched) continue;
    if (w == "-o" || w == "--output") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      file = *v;
    } else if (w == "--base64") {
      if (auto r = a.no_value(w); !r) return r;
      base64 = true;
    } else {
      return std::unexpected(bad("unknown flag \"" + w + "\" for screenshot"));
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
  auto d = s.ready(Command::Screenshot);
  if (!d) return std::unexpected(d.error());
  if (q.id) {
    if (auto r = (*d)->can(Command::WindowIds); !r) return r;
  }
  Result<desktop::Shot> shot = [&]() -> Result<desktop::Shot> {
    if (q.any()) return (*d)->window_shot(q);
    auto area = (*d)->screen();
    if (!area) return std::unexpected(area.error());
    auto whole = (*d)->screenshot(*area);
    if (whole) whole->at = desktop::Point{area->x, area->y};
    return whole;
  }();
  if (!shot) return std::unexpected(shot.error());
  std::string data = base64 ? exec::drive_auth::armor_encode(shot->png) + "\n" : std::move(shot->png);
  if (file) {
    if (auto r = write_whole(*file, data); !r) return r;
    if (as_json) {
      const json none;
      out.text = json_line({{"file", *file},
                            {"width", shot->width},
                            {"height", shot->height},
                            {"x", shot->at ? json(shot->at->x) : none},
                            {"y", shot->at ? json(shot->at->y) : none},
                            {"bytes", data.size()}});
    }
    return {};
  }
  if (as_json) {
    const std::string b64 = base64 ? data.substr(0, data.size() - 1) : exec::drive_auth::armor_encode(data);
    out.text = json_line({{"width", shot->width}, {"height", shot->height}, {"png_base64", b64}});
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

Desktop& Session::desktop() {
  if (!desktop_) desktop_ = extras().open(desktop::pick_session(desktop::Environment::current()));
  return *desktop_;
}

std::string help_text() {
  // The common commands, then this build's, then those that Linux lacks.
  std::vector<CommandDoc> docs;
  for (const auto& c : kCommands) {
    if (std::string_view(c.usage) == "wez") {
      for (const auto& e : extras().commands) docs.push_back({e.usage, e.what});
    }
    docs.push_back(c);
  }
  return backend::usage_table(docs);
}

constexpr Entry kHandlers[] = {
    {"about", [](Session& s, Args& a, bool j, Out& o, bool&) { return cmd_about(s, a, j, o); }},
    {"check", [](Session& s, Args& a, bool j, Out& o, bool&) { return cmd_check(s, a, j, o); }},
    {"screen", [](Session& s, Args& a, bool j, Out& o, bool&) { return cmd_screen(s, a, j, o); }},
    {"cursor", [](Session& s, Args& a, bool j, Out& o, bool&) { return cmd_cursor(s, a, j, o); }},
    {"move", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_move(s, a); }},
    {"click", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_click(s, a); }},
    {"scroll", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_scroll(s, a); }},
    {"drag", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_drag(s, a); }},
    {"mouse", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_mouse(s, a); }},
    {"type", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_type(s, a); }},
    {"key", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_key(s, a); }},
    {"windows", [](Session& s, Args& a, bool j, Out& o, bool&) { return cmd_windows(s, a, j, o); }},
    {"apps", [](Session& s, Args& a, bool j, Out& o, bool&) { return cmd_apps(s, a, j, o); }},
    {"focus", [](Session& s, Args& a, bool, Out&, bool&) { return cmd_focus(s, a); }},
    {"wait", [](Session& s, Args& a, bool, Out& o, bool&) { return cmd_wait(s, a, o); }},
    {"screenshot",
     [](Session& s, Args& a, bool j, Out& o, bool& binary) { return cmd_screenshot(s, a, j, o, binary); }},
};

int run(const std::vector<std::string>& all) {
  remember_arguments(all);
  // --json may stand anywhere before a "--" (after it, every word is an operand), except in
  // the text of `type`: its words all go to it, and it reads --json among its own options.
  bool as_json = false;
  bool operands = false;
  std::vector<std::string> words;
  for (const auto& w : all) {
    if (!operands && w == "--json" && (words.empty() || words.front() != "type")) {
      as_json = true;
    } else {
      operands = operands || (w == "--" && !words.empty());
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
    } else if (const auto it = std::ranges::find(kHandlers, cmd, &Entry::name); it != std::end(kHandlers)) {
      const auto rest = std::span<const std::string>(words).subspan(1);
      const auto elsewhere = extras().elsewhere ? extras().elsewhere(cmd, rest) : std::nullopt;
      const Handler more = extras().common_handler ? extras().common_handler(cmd, rest) : nullptr;
      if (elsewhere) {
        r = std::unexpected(hand_over(*elsewhere));
      } else if (more) {
        Session session;
        r = more(session, a, as_json, out, binary);
      } else {
        Session session;
        r = it->handler(session, a, as_json, out, binary);
      }
    } else if (const auto extra = std::ranges::find(extras().commands, cmd, &ExtraCommand::name);
               extra != extras().commands.end()) {
      if (extra->handler == nullptr) {
        r = std::unexpected(hand_over(Program::Bus));
      } else {
        Session session;
        r = extra->handler(session, a, as_json, out, binary);
      }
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
  if (!out.note.empty()) std::fprintf(stderr, "lin-quorl: note: %s\n", out.note.c_str());
  if (!r) {
    std::fprintf(stderr, "lin-quorl: %s\n", r.error().display().c_str());
    return static_cast<int>(r.error().status);
  }
  return 0;
}

}  // namespace kelto::lin_quorl::cli
