// Elements through the accessibility bus: the commands that name widgets by role and name
// rather than pixels. Boxes are given in screen coordinates; GTK 4, and every client of a
// Wayland session, give them within their window, whose place the session's window list
// supplies where it can.
#include "bus/elements.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "atspi/client.hpp"
#include "atspi/pattern.hpp"
#include "support/text.hpp"

namespace kelto::lin_quorl::cli {

namespace {

using atspi::App;
using atspi::Client;
using atspi::Node;
using atspi::Ref;

// Every call to an application ends within this, unless LIN_QUORL_BUS_DEADLINE_MS says otherwise.
std::chrono::milliseconds deadline() {
  if (const char* v = std::getenv("LIN_QUORL_BUS_DEADLINE_MS")) {
    if (auto n = number(v, "LIN_QUORL_BUS_DEADLINE_MS", 100, 600000)) return std::chrono::milliseconds(*n);
  }
  return std::chrono::milliseconds(3000);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// "push-button", "Push_Button" and "push button" are one role.
std::string role_key(std::string_view s) {
  std::string out = lower(s);
  for (auto& c : out) {
    if (c == '-' || c == '_') c = ' ';
  }
  return out;
}

// What names elements: a query, every condition of which must hold.
struct Query {
  std::optional<std::string> app, role, name, text;
  std::optional<atspi::Pattern> name_re;
  bool any() const { return role || name || text || name_re; }
};

// Takes one query flag at the front of `a` when there is one.
Result<bool> take_query_flag(Args& a, Query& q) {
  const std::string w(a.peek_option());
  if (w != "--app" && w != "--role" && w != "--name" && w != "--name-re" && w != "--text") return false;
  a.option();
  auto v = a.value(w);
  if (!v) return std::unexpected(v.error());
  if (w == "--app") q.app = *v;
  if (w == "--role") q.role = role_key(*v);
  if (w == "--name") q.name = *v;
  if (w == "--text") q.text = *v;
  if (w == "--name-re") {
    auto p = atspi::Pattern::compile(*v, w);
    if (!p) return std::unexpected(p.error());
    q.name_re = std::move(*p);
  }
  return true;
}

// Whether `n` (of `app`) meets every condition of `q`; Fail when the name pattern gave up on its name.
Result<bool> node_matches(const Node& n, const App& app, const Query& q) {
  if (q.role && role_key(n.role) != *q.role) return false;
  if (q.name && n.name != *q.name) return false;
  if (q.text && (!n.text || n.text->find(*q.text) == std::string::npos)) return false;
  if (q.name_re) {
    auto m = q.name_re->search(n.name);
    if (!m) {
      return std::unexpected(fail("--name-re " + support::message_quoted(q.name_re->text(), '"') +
                                  " gave up on the name of element " + atspi::element_id(n.ref) + " of " +
                                  app.label() + " (" + std::to_string(n.name.size()) +
                                  " bytes): " + m.error().display()));
    }
    if (!*m) return false;
  }
  return true;
}

// The session's windows, where it lists them; empty when it cannot.
std::vector<desktop::WindowInfo> session_windows(Session& s) {
  auto d = s.ready(Command::Windows);
  if (!d) return {};
  auto list = (*d)->windows();
  return list ? std::move(*list) : std::vector<desktop::WindowInfo>{};
}

bool window_relative(const App& app) { return app.toolkit == "GTK" && app.version.starts_with("4"); }

// The session's window that shows `frame` of `app` (by title, else the application's only or
// active window); null when none can be told.
const desktop::WindowInfo* window_of(const std::vector<desktop::WindowInfo>& windows, const App& app,
                                     const std::string& frame) {
  std::vector<const desktop::WindowInfo*> mine;
  for (const auto& w : windows) {
    if (w.pid == app.pid) mine.push_back(&w);
  }
  for (const auto* w : mine) {
    if (!frame.empty() && w->title == frame) return w;
  }
  if (mine.size() == 1) return mine.front();
  for (const auto* w : mine) {
    if (w->active) return w;
  }
  return nullptr;
}

// How the boxes of one window's elements reach the screen: what to add to them, or why they
// cannot.
struct Placing {
  std::optional<desktop::Point> offset;
  std::string why;
};

// One top-level element of an application: its name, whether it is active, its box.
struct Frame {
  std::string name;
  bool active = false;
  std::optional<atspi::Box> box;
};

// The application's top-level elements; empty when they cannot be read.
std::vector<Frame> frames_of(Client& c, const App& app) {
  std::vector<Frame> out;
  auto nodes = c.walk(app, {app.root}, 1, atspi::kName | atspi::kStates | atspi::kBox);
  if (!nodes) return out;
  for (std::size_t i = 1; i < nodes->size(); ++i) {
    const Node& n = (*nodes)[i];
    out.push_back({n.name, n.has(atspi::Active), n.box});
  }
  return out;
}

// The placing of the window that shows `frame` (empty: the element's window is not known).
// A Wayland client gives boxes within its own surface, which may carry a shadow (client-side
// decorations) that the session's window leaves out: the surface is placed only when its size is
// the window's, so that where the window shows is where the surface starts.
Placing placing(desktop::Desktop& d, const std::vector<desktop::WindowInfo>& windows, const App& app,
                const std::vector<Frame>& frames, const std::string& frame) {
  const auto space = d.element_space();
  const Frame* f = nullptr;
  for (const auto& x : frames) {
    if (!frame.empty() && x.name == frame) f = &x;
  }
  if (!f && frames.size() == 1) f = &frames.front();
  if (!f) {
    for (const auto& x : frames) {
      if (x.active && !f) f = &x;
    }
  }
  const desktop::WindowInfo* w = window_of(windows, app, f ? f->name : frame);
  if (!w) {
    return {std::nullopt, windows.empty() ? "the session lists no windows here"
                                          : "no window of the session is " + app.label() + "'s"};
  }
  if (space == desktop::ElementSpace::Screen) {
    if (!w->placed) return {std::nullopt, "the session does not tell where windows are"};
    return {desktop::Point{w->x, w->y}, {}};
  }
  if (!f || !f->box) return {std::nullopt, "which window of " + app.label() + " holds the element cannot be told"};
  // Where the session knows the surface apart from the window, the element's window is its surface.
  auto surface = d.window_surface(*w);
  if (!surface) return {std::nullopt, surface.error().text};
  if (*surface) {
    const desktop::Rect& r = **surface;
    if (f->box->width != r.width || f->box->height != r.height) {
      return {std::nullopt, "the window " + support::message_quoted(f->name, '"') + " gives itself " +
                                std::to_string(f->box->width) + "x" + std::to_string(f->box->height) +
                                " pixels, and its surface on the screen is " + std::to_string(r.width) + "x" +
                                std::to_string(r.height) + ": where its elements show cannot be told"};
    }
    return {desktop::Point{r.x - f->box->x, r.y - f->box->y}, {}};
  }
  if (f->box->width != w->width || f->box->height != w->height) {
    return {std::nullopt, "the window " + support::message_quoted(f->name, '"') + " draws " +
                              std::to_string(f->box->width - w->width) + "x" + std::to_string(f->box->height - w->height) +
                              " pixels of its own decorations (a shadow) around what the session shows, and does not "
                              "tell where within them it starts"};
  }
  // Where the list gives no place, the session may find it some other way.
  auto at = d.window_place(*w);
  if (!at) return {std::nullopt, at.error().text.empty() ? "the session does not tell where windows are" : at.error().text};
  return {desktop::Point{at->x - f->box->x, at->y - f->box->y}, {}};
}

// Moves the boxes under each root to the screen where they are not there already (toolkits
// that give them within their window, and every client of a Wayland session); a box that
// cannot be moved is marked relative. Why the last such box could not be, empty when all could.
std::string place_boxes(Session& s, Client& c, const App& app, std::vector<Node>& nodes) {
  const auto space = s.desktop().element_space();
  if (space == desktop::ElementSpace::Screen && !window_relative(app)) return {};
  const auto windows = session_windows(s);
  const auto frames = space == desktop::ElementSpace::Surface ? frames_of(c, app) : std::vector<Frame>{};
  std::vector<Placing> placed(nodes.size());
  std::string why;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Each element takes its top-most ancestor's window: the walk lists parents first.
    if (nodes[i].parent < 0) {
      // A window's own element, or one whose window is not known: the application's window.
      const std::string frame = nodes[i].role == "frame" || nodes[i].role == "window" || nodes[i].role == "dialog"
                                    ? nodes[i].name
                                    : "";
      placed[i] = placing(s.desktop(), windows, app, frames, frame);
    } else {
      placed[i] = placed[static_cast<std::size_t>(nodes[i].parent)];
    }
    if (!nodes[i].box) continue;
    if (placed[i].offset) {
      nodes[i].box->x += placed[i].offset->x;
      nodes[i].box->y += placed[i].offset->y;
    } else {
      nodes[i].box->relative = true;
      why = placed[i].why;
    }
  }
  return why;
}

std::vector<std::string> state_names(const Node& n) {
  std::vector<std::string> out;
  static constexpr std::pair<atspi::State, const char*> kShown[] = {
      {atspi::Focused, "focused"}, {atspi::Enabled, "enabled"},   {atspi::Checked, "checked"},
      {atspi::Selected, "selected"}, {atspi::Visible, "visible"}, {atspi::Active, "active"},
  };
  for (const auto& [s, name] : kShown) {
    if (n.has(s)) out.emplace_back(name);
  }
  return out;
}

json node_json(const Node& n, const App& app) {
  json j;
  j["id"] = atspi::element_id(n.ref);
  j["role"] = n.role;
  j["name"] = n.name;
  j["states"] = state_names(n);
  if (n.box) {
    j["box"] = {{"x", n.box->x}, {"y", n.box->y}, {"width", n.box->width}, {"height", n.box->height}};
    if (n.box->relative) j["box_relative_to_window"] = true;
  }
  j["actions"] = n.actions;
  if (n.text) j["text"] = *n.text;
  (void)app;
  return j;
}

json tree_json(const std::vector<Node>& nodes, std::size_t i, const App& app) {
  json j = node_json(nodes[i], app);
  json children = json::array();
  for (auto c : nodes[i].children) children.push_back(tree_json(nodes, c, app));
  j["children"] = std::move(children);
  return j;
}

std::string node_line(const Node& n) {
  std::string line(static_cast<std::size_t>(n.depth) * 2, ' ');
  line += atspi::element_id(n.ref) + " " + n.role + " " + support::message_quoted(n.name, '"');
  const auto states = state_names(n);
  if (!states.empty()) {
    line += " [";
    for (std::size_t i = 0; i < states.size(); ++i) line += (i ? "," : "") + states[i];
    line += "]";
  }
  if (n.box) {
    line += " " + std::to_string(n.box->x) + "," + std::to_string(n.box->y) + " " + std::to_string(n.box->width) + "x" +
            std::to_string(n.box->height);
    if (n.box->relative) line += " (in its window)";
  }
  if (!n.actions.empty()) {
    line += " actions:";
    for (std::size_t i = 0; i < n.actions.size(); ++i) line += (i ? "," : "") + n.actions[i];
  }
  return line + "\n";
}

// `text` as it can go to a terminal: unchanged when every character prints plainly (or is a line
// feed or a tab), else its quoted literal.
std::string printable_text(const std::string& text) {
  std::string plain = text;
  std::replace(plain.begin(), plain.end(), '\n', ' ');
  std::replace(plain.begin(), plain.end(), '\t', ' ');
  return support::message_text(plain) == plain ? text : support::quoted_literal(text);
}

// Applications' caches are used unless LIN_QUORL_BUS_CACHE=0 (every element asked, one by one).
Result<std::unique_ptr<Client>> connect() {
  const char* cache = std::getenv("LIN_QUORL_BUS_CACHE");
  return Client::open(deadline(), !(cache && std::string_view(cache) == "0"));
}

// "python3 (pid 12), which did not answer within 3 s; …": the applications left out so far.
std::string left_out_text(const Client& c) {
  std::string out;
  for (const auto& l : c.left_out()) out += (out.empty() ? "" : "; ") + l.app.label() + ", which " + l.why;
  return out;
}

// Says on standard error which applications were left out so far, if any.
void note_left_out(const Client& c, Out& out) {
  if (!c.left_out().empty()) out.note = "left out " + left_out_text(c);
}

// The `skipped` list of --json: each application left out, and why.
json skipped_json(const Client& c) {
  json j = json::array();
  for (const auto& l : c.left_out()) {
    j.push_back({{"app", !l.app.name.empty() ? l.app.name : l.app.command}, {"pid", l.app.pid}, {"why", l.why}});
  }
  return j;
}

// The applications that `want` names (all without it); Fail when it names none.
Result<std::vector<App>> chosen_apps(Client& c, const std::optional<std::string>& want, bool toolkit) {
  atspi::Choice choice;
  choice.named = want;
  auto out = c.apps(toolkit, choice);
  if (!out) return std::unexpected(out.error());
  if (out->empty() && want) {
    std::string text = "no application named " + support::message_quoted(*want, '"') + " on the accessibility bus";
    if (!c.left_out().empty()) text += " answered (left out: " + left_out_text(c) + ")";
    return std::unexpected(fail(text));
  }
  return out;
}

// Whether window `w` is one of `app`'s: by its process, else (a session that does not tell
// windows' processes) by its class, which toolkits take from the name the application gives itself.
bool owns(const App& app, const desktop::WindowInfo& w) {
  if (w.pid > 0) return app.pid == w.pid;
  return !w.klass.empty() && g_ascii_strcasecmp(app.name.c_str(), w.klass.c_str()) == 0;
}

// The session's active window, where the session says which it is.
std::optional<desktop::WindowInfo> active_window(Session& s) {
  for (auto& w : session_windows(s)) {
    if (w.active) return std::move(w);
  }
  return std::nullopt;
}

constexpr int kMaxDepth = 64;

// Every element of the chosen applications that matches `q`, in tree order; the first only unless `all`.
struct Match {
  App app;
  Node node;
};
// Without --app, the application of `first` (the active window) is searched first.
Result<std::vector<Match>> find_elements(Client& c, const Query& q, bool all, unsigned extra,
                                         const std::optional<desktop::WindowInfo>& first = {}) {
  auto apps = chosen_apps(c, q.app, true);
  if (!apps) return std::unexpected(apps.error());
  if (first) {
    std::stable_partition(apps->begin(), apps->end(), [&](const App& a) { return owns(a, *first); });
  }
  std::vector<Match> out;
  // Names and roles are what a query matches on; the rest only for the matches, as the caller
  // needs it.
  unsigned fields = atspi::kName | atspi::kRole;
  if (q.text) fields |= atspi::kText;
  for (const auto& app : *apps) {
    // An application that does not answer is left out, and the output says so.
    auto nodes = c.walk(app, {app.root}, kMaxDepth, fields);
    if (!nodes && c.is_left_out(app)) continue;
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<Ref> matched;
    for (std::size_t i = 1; i < nodes->size(); ++i) {  // the application itself is not one of its elements
      auto m = node_matches((*nodes)[i], app, q);
      if (!m) return std::unexpected(m.error());
      if (!*m) continue;
      matched.push_back((*nodes)[i].ref);
      if (!all) break;
    }
    if (matched.empty()) continue;
    auto more = c.walk(app, matched, 0, fields | extra);
    if (!more && c.is_left_out(app)) continue;
    if (!more) return std::unexpected(more.error());
    for (auto& n : *more) {  // those still there, in the same order
      out.push_back(Match{app, std::move(n)});
    }
    if (!all && !out.empty()) return out;
  }
  return out;
}

// The element with the id `id`.
Result<Match> resolve_id(Client& c, const std::string& id, unsigned fields) {
  auto ref = atspi::parse_element_id(id);
  if (!ref) return std::unexpected(bad("bad element id \"" + id + "\" (ids look like :1.42/org/a11y/atspi/accessible/7)"));
  auto app = c.app_of(*ref);
  if (!app) return std::unexpected(app.error());
  auto node = c.element(*app, *ref, fields);
  if (!node) return std::unexpected(node.error());
  return Match{std::move(*app), std::move(*node)};
}

// ELEMENT: an id (an operand, after -- when it starts with -), or a query whose first match it is
// (the active window's application first). Says on `out` which applications were left out.
Result<Match> resolve(Session& s, Client& c, Args& a, unsigned fields, Out& out) {
  auto m = [&]() -> Result<Match> {
    if (a.empty()) return std::unexpected(bad("missing ELEMENT (an id from tree or find, or --role R --name N)"));
    if (!a.at_option()) return resolve_id(c, a.take(), fields);
    Query q;
    for (;;) {
      auto took = take_query_flag(a, q);
      if (!took) return std::unexpected(took.error());
      if (!*took) break;
    }
    if (!q.any()) {
      if (a.at_option()) return std::unexpected(bad("unknown flag \"" + a.peek() + "\" (ELEMENT is an id or a query)"));
      return std::unexpected(bad("ELEMENT as a query needs --role, --name, --name-re or --text"));
    }
    std::optional<desktop::WindowInfo> first;
    if (!q.app) first = active_window(s);
    auto found = find_elements(c, q, false, fields, first);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(fail("no element matches"));
    return std::move(found->front());
  }();
  note_left_out(c, out);
  return m;
}

// The centre of an element's box on screen; Unavailable, saying why, where the session cannot tell
// where its window is (a click there would land elsewhere).
Result<desktop::Point> centre(Session& s, Client& c, Match& m) {
  std::vector<Node> one{m.node};
  one.front().parent = -1;
  one.front().depth = 0;
  const std::string why = place_boxes(s, c, m.app, one);
  const auto& b = one.front().box;
  if (!b || b->width <= 0 || b->height <= 0) {
    return std::unexpected(fail("element " + atspi::element_id(m.node.ref) + " has no box on screen"));
  }
  if (b->relative) {
    return std::unexpected(unavailable("element " + atspi::element_id(m.node.ref) +
                                       " has a box only within its window, whose place on the screen is not known: " +
                                       why));
  }
  return desktop::Point{b->x + b->width / 2, b->y + b->height / 2};
}

Result<void> click_at(Session& s, desktop::Point p, desktop::Button button, int count) {
  auto d = s.ready(Command::Click);
  if (!d) return std::unexpected(d.error());
  return (*d)->click(p, button, count);
}

}  // namespace

Result<void> cmd_tree(Session& s, Args& a, bool as_json, Out& out, bool&) {
  std::optional<std::string> app_name;
  std::optional<std::uint64_t> window;
  long depth = kMaxDepth;
  bool with_text = false;
  while (!a.empty()) {
    if (!a.at_option()) return std::unexpected(bad("unexpected argument \"" + a.peek() + "\" for tree"));
    const std::string w = a.option();
    if (w == "--app") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      app_name = *v;
    } else if (w == "--window") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      auto n = number(*v, "WINDOW", 0, 0x7fffffffffffffffL);
      if (!n) return std::unexpected(n.error());
      window = static_cast<std::uint64_t>(*n);
    } else if (w == "--depth") {
      auto n = number_option(a, w, 0, kMaxDepth);
      if (!n) return std::unexpected(n.error());
      depth = *n;
    } else if (w == "--text") {
      if (auto r = a.no_value(w); !r) return r;
      with_text = true;
    } else {
      return std::unexpected(bad("unknown flag \"" + w + "\" for tree"));
    }
  }
  if (app_name && window) return std::unexpected(bad("give --app or --window, not both"));
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  // The window to show: the one asked for, else the session's active one, which is the window
  // that `windows` marks active. Where the session does not say, the bus's active frames.
  std::optional<desktop::WindowInfo> target;
  if (window) {
    for (auto& w : session_windows(s)) {
      if (w.id == *window) target = w;
    }
    if (!target) return std::unexpected(fail("no window " + std::to_string(*window)));
  } else if (!app_name) {
    target = active_window(s);
  }
  // The target's application alone where the session tells its process; else every one, its
  // window told by title (and by class when several have that title).
  Result<std::vector<App>> apps = std::vector<App>{};
  if (target && target->pid > 0) {
    atspi::Choice of;
    of.pid = target->pid;
    apps = (*c)->apps(true, of);
  } else {
    apps = chosen_apps(**c, app_name, true);
  }
  if (apps && target && target->pid <= 0) {
    std::stable_partition(apps->begin(), apps->end(), [&](const App& a) { return owns(a, *target); });
  }
  if (!apps) {
    note_left_out(**c, out);
    return std::unexpected(apps.error());
  }
  // The windows (the applications' children) to show: all of the named application's, the
  // target (by title, else its process's active or only window), or the active ones.
  struct Pick {
    const App* app;
    std::vector<Ref> roots;
  };
  std::vector<Pick> picks;
  for (const auto& app : *apps) {
    auto frames = (*c)->walk(app, {app.root}, 1, atspi::kName | atspi::kStates);
    if (!frames && (*c)->is_left_out(app)) continue;
    if (!frames) {
      note_left_out(**c, out);
      return std::unexpected(frames.error());
    }
    Pick p{&app, {}};
    for (std::size_t i = 1; i < frames->size(); ++i) {
      const Node& f = (*frames)[i];
      const bool wanted = app_name ? true : target ? f.name == target->title : f.has(atspi::Active);
      if (wanted) p.roots.push_back(f.ref);
    }
    if (target && target->pid > 0 && p.roots.empty()) {
      for (std::size_t i = 1; i < frames->size(); ++i) {
        if ((*frames)[i].has(atspi::Active)) p.roots.push_back((*frames)[i].ref);
      }
      if (p.roots.empty() && frames->size() == 2) p.roots.push_back((*frames)[1].ref);
    }
    if (!p.roots.empty()) picks.push_back(std::move(p));
    // One window is shown: the first application found with it (its owner by class first).
    if (target && !picks.empty()) break;
  }
  note_left_out(**c, out);
  if (picks.empty()) {
    std::string text;
    if (app_name) {
      text = "application " + support::message_quoted(*app_name, '"') + " shows no window";
    } else if (window) {
      text = "window " + std::to_string(*window) + " is not on the accessibility bus";
    } else if (target) {
      text = "the active window " + support::message_quoted(target->title, '"') +
             (target->pid > 0 ? " (pid " + std::to_string(target->pid) + ")" : "") +
             " is not on the accessibility bus (name an application with --app)";
    } else {
      text = "no active window on the accessibility bus (name one with --app)";
    }
    return std::unexpected(fail(text));
  }
  const unsigned fields =
      atspi::kName | atspi::kRole | atspi::kStates | atspi::kBox | atspi::kActions | (with_text ? atspi::kText : 0u);
  json doc = json::array();
  std::size_t shown = 0;
  for (auto& p : picks) {
    auto nodes = (*c)->walk(*p.app, p.roots, static_cast<int>(depth), fields);
    // One that stops answering now is left out too, unless it was the only one.
    if (!nodes && (*c)->is_left_out(*p.app) && (shown > 0 || &p != &picks.back())) continue;
    if (!nodes) {
      note_left_out(**c, out);
      return std::unexpected(nodes.error());
    }
    ++shown;
    place_boxes(s, **c, *p.app, *nodes);
    if (as_json) {
      json j;
      j["app"] = p.app->name;
      j["pid"] = p.app->pid;
      j["toolkit"] = p.app->toolkit;
      json roots = json::array();
      for (std::size_t i = 0; i < nodes->size(); ++i) {
        if ((*nodes)[i].parent < 0) roots.push_back(tree_json(*nodes, i, *p.app));
      }
      j["windows"] = std::move(roots);
      doc.push_back(std::move(j));
    } else {
      // Depth first, as the indentation reads.
      std::vector<std::size_t> stack;
      for (std::size_t i = nodes->size(); i-- > 0;) {
        if ((*nodes)[i].parent < 0) stack.push_back(i);
      }
      while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        out.text += node_line((*nodes)[i]);
        const auto& ch = (*nodes)[i].children;
        for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
      }
    }
  }
  note_left_out(**c, out);
  if (as_json) {
    json j = doc.size() == 1 ? std::move(doc.front()) : json{{"apps", std::move(doc)}};
    j["skipped"] = skipped_json(**c);
    out.text = json_line(j);
  }
  return {};
}

Result<void> cmd_find(Session& s, Args& a, bool as_json, Out& out, bool&) {
  Query q;
  bool all = false;
  while (!a.empty()) {
    auto took = take_query_flag(a, q);
    if (!took) return std::unexpected(took.error());
    if (*took) continue;
    if (!a.at_option()) return std::unexpected(bad("unexpected argument \"" + a.peek() + "\" for find"));
    const std::string w = a.option();
    if (w != "--all") return std::unexpected(bad("unknown flag \"" + w + "\" for find"));
    if (auto r = a.no_value(w); !r) return r;
    all = true;
  }
  if (!q.any() && !q.app) return std::unexpected(bad("find needs at least one of --app, --role, --name, --name-re, --text"));
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  std::optional<desktop::WindowInfo> first;
  if (!q.app) first = active_window(s);
  auto found = find_elements(**c, q, all, as_json ? atspi::kStates | atspi::kBox | atspi::kActions : 0u, first);
  note_left_out(**c, out);
  if (!found) return std::unexpected(found.error());
  if (as_json) {
    json j = json::array();
    for (auto& m : *found) {
      std::vector<Node> one{m.node};
      one.front().parent = -1;
      place_boxes(s, **c, m.app, one);
      json e = node_json(one.front(), m.app);
      e["app"] = m.app.name;
      e["pid"] = m.app.pid;
      j.push_back(std::move(e));
    }
    out.text = json_line(json{{"elements", std::move(j)}, {"skipped", skipped_json(**c)}});
  } else {
    for (auto& m : *found) {
      out.text += atspi::element_id(m.node.ref) + " " + m.node.role + " " + support::message_quoted(m.node.name, '"') +
                  " (" + m.app.label() + ")\n";
    }
  }
  if (found->empty()) return std::unexpected(fail("no element matches"));
  return {};
}

Result<void> cmd_press(Session& s, Args& a, bool as_json, Out& out, bool&) {
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  auto m = resolve(s, **c, a, atspi::kActions | atspi::kBox, out);
  if (!m) return std::unexpected(m.error());
  std::optional<std::string> wanted;
  if (a.at_option()) return std::unexpected(bad("unknown flag \"" + a.peek() + "\" for press"));
  if (!a.empty()) wanted = a.take();
  if (auto r = no_more(a); !r) return r;
  const auto& actions = m->node.actions;
  const std::string id = atspi::element_id(m->node.ref);
  json j{{"element", id}};
  if (actions.empty()) {
    if (wanted) return std::unexpected(fail("element " + id + " offers no actions, so none named \"" + *wanted + "\""));
    // Some widgets (GTK 4.8's check boxes) offer none: a real click at their centre does it.
    auto p = centre(s, **c, *m);
    if (!p) return std::unexpected(p.error());
    if (auto r = click_at(s, *p, desktop::Button::Left, 1); !r) return r;
    j["done"] = "click";
    j["at"] = {{"x", p->x}, {"y", p->y}};
  } else {
    std::size_t index = 0;
    auto named = [&](std::string_view name) {
      return std::find_if(actions.begin(), actions.end(), [&](const std::string& x) { return lower(x) == lower(name); });
    };
    if (wanted) {
      auto it = named(*wanted);
      if (it == actions.end()) {
        std::string list;
        for (const auto& x : actions) list += (list.empty() ? "" : ", ") + x;
        return std::unexpected(fail("element " + id + " has no action \"" + *wanted + "\" (it has: " + list + ")"));
      }
      index = static_cast<std::size_t>(it - actions.begin());
    } else {
      for (const char* d : {"click", "press", "activate", "toggle"}) {
        if (auto it = named(d); it != actions.end()) {
          index = static_cast<std::size_t>(it - actions.begin());
          break;
        }
      }
    }
    auto ok = (*c)->do_action(m->app, m->node.ref, static_cast<int>(index));
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(fail("element " + id + " refused its action \"" + actions[index] + "\""));
    j["done"] = "action";
    j["action"] = actions[index];
  }
  if (as_json) out.text = json_line(j);
  return {};
}

Result<void> cmd_text(Session& s, Args& a, bool as_json, Out& out, bool&) {
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  auto m = resolve(s, **c, a, atspi::kText | atspi::kName, out);
  if (!m) return std::unexpected(m.error());
  if (auto r = no_more(a); !r) return r;
  const std::string text = m->node.text ? *m->node.text : m->node.name;
  if (as_json) {
    out.text = json_line(json{{"element", atspi::element_id(m->node.ref)}, {"text", text}});
  } else {
    // An application's text must not drive the terminal: lines and tabs as they are, anything
    // else unprintable in the quoted form that find and tree use.
    out.text = printable_text(text) + "\n";
  }
  return {};
}

Result<void> cmd_set_text(Session& s, Args& a, bool, Out& out, bool&) {
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  auto m = resolve(s, **c, a, 0, out);
  if (!m) return std::unexpected(m.error());
  if (a.left() != 1) return std::unexpected(bad("set-text needs ELEMENT TEXT"));
  const std::string text = a.take();
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::unexpected(bad("TEXT is not valid UTF-8"));
  }
  const std::string id = atspi::element_id(m->node.ref);
  auto ok = (*c)->set_text(m->app, m->node.ref, text);
  if (!ok) return std::unexpected(fail("element " + id + " does not take text: " + ok.error().display()));
  if (!*ok) return std::unexpected(fail("element " + id + " refused the text (is it editable?)"));
  return {};
}

Result<void> cmd_focus_element(Session& s, Args& a, bool, Out& out, bool&) {
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  auto m = resolve(s, **c, a, 0, out);
  if (!m) return std::unexpected(m.error());
  if (auto r = no_more(a); !r) return r;
  auto ok = (*c)->grab_focus(m->app, m->node.ref);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(fail("element " + atspi::element_id(m->node.ref) + " did not take the focus"));
  return {};
}

Result<void> cmd_click_element(Session& s, Args& a, bool as_json, Out& out, bool&) {
  auto c = connect();
  if (!c) return std::unexpected(c.error());
  desktop::Button button = desktop::Button::Left;
  long count = 1;
  std::optional<Match> m;
  while (!a.empty()) {
    if (!a.at_option()) return std::unexpected(bad("unexpected argument \"" + a.peek() + "\" for click --element"));
    const std::string w = a.option();
    if (w == "--element") {
      const auto id = a.joined();
      auto r = id ? resolve_id(**c, *id, atspi::kBox) : resolve(s, **c, a, atspi::kBox, out);
      if (!r) return std::unexpected(r.error());
      m = std::move(*r);
    } else if (w == "--button") {
      auto v = a.value(w);
      if (!v) return std::unexpected(v.error());
      if (*v == "left" || *v == "1") button = desktop::Button::Left;
      else if (*v == "middle" || *v == "2") button = desktop::Button::Middle;
      else if (*v == "right" || *v == "3") button = desktop::Button::Right;
      else return std::unexpected(bad("unknown button \"" + *v + "\" (left, middle or right)"));
    } else if (w == "--count") {
      auto n = number_option(a, w, 1, 10);
      if (!n) return std::unexpected(n.error());
      count = *n;
    } else {
      return std::unexpected(bad("unknown flag \"" + w + "\" for click --element"));
    }
  }
  if (!m) return std::unexpected(bad("missing --element"));
  auto p = centre(s, **c, *m);
  if (!p) return std::unexpected(p.error());
  if (auto r = click_at(s, *p, button, static_cast<int>(count)); !r) return r;
  if (as_json) out.text = json_line(json{{"element", atspi::element_id(m->node.ref)}, {"x", p->x}, {"y", p->y}});
  return {};
}

std::vector<desktop::Check> accessibility_checks() {
  std::vector<desktop::Check> out;
  const std::string how =
      "turn it on with: gsettings set org.gnome.desktop.interface toolkit-accessibility true (GTK), "
      "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in the application's environment (Qt)";
  auto c = Client::open(deadline());
  if (!c) {
    out.push_back({"accessibility bus", "warn", c.error().display() + "; element commands need it"});
    return out;
  }
  auto apps = (*c)->apps();
  std::string detail = apps ? "reachable at " + (*c)->address() + ", " + std::to_string(apps->size()) +
                                  " applications on it"
                            : apps.error().display();
  if (apps && !(*c)->left_out().empty()) detail += "; left out " + left_out_text(**c);
  out.push_back({"accessibility bus", apps ? "ok" : "warn", detail});
  auto on = (*c)->enabled();
  if (!on) {
    out.push_back({"accessibility", "warn", on.error().display() + "; " + how});
  } else if (*on) {
    out.push_back({"accessibility", "ok", "on (GTK and Qt applications register on the bus)"});
  } else {
    out.push_back({"accessibility", "warn", "off: GTK applications register anyway, Qt ones only when asked; " + how});
  }
  return out;
}

}  // namespace kelto::lin_quorl::cli
