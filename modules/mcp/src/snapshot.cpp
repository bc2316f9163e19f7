/*
 * Flattens the backend's accessibility tree into numbered elements held in three parallel forms:
 * JSON entries, text lines and element ids. make_snapshot starts a Walk at each root window;
 * Walk::node descends in document order and hands down the enclosing window's box, while
 * Walk::element filters one node and charges its bytes against the bound. Once an element does not
 * fit, later ones are only counted, so the references run without a gap. Walk::finish puts the
 * text together, measures the real total and drops elements from the end while it is too large.
 */
#include "snapshot.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kelto::mcp {

namespace {

// The roles one acts on, and those whose text one reads when they have some.
constexpr std::string_view kActing[] = {
    "push button", "toggle button", "push button menu", "check box", "radio button", "entry", "text",
    "password text", "spin button", "combo box", "link", "menu item", "check menu item", "radio menu item",
    "list item", "tree item", "table cell", "page tab", "slider", "scroll bar", "menu", "dial"};
constexpr std::string_view kReading[] = {"label", "static", "heading", "paragraph", "caption", "status bar",
                                         "alert", "notification", "progress bar", "level bar"};
// Whose text is its value.
constexpr std::string_view kValued[] = {"entry", "text", "password text", "spin button", "combo box", "slider",
                                        "progress bar", "level bar"};
// The most bytes of a name or a value shown; longer ones are cut, and say so.
constexpr std::size_t kMaxField = 400;
constexpr std::size_t kMaxDepth = 256;

bool in(std::string_view role, const auto& list) { return std::ranges::find(list, role) != std::end(list); }

// The note with the full size comes on top of kMaxField. If byte 400 is the second byte of a
// two-byte character, n steps back to 399 and that character is dropped whole.
std::string cut(const std::string& s) {
  if (s.size() <= kMaxField) return s;
  std::size_t n = kMaxField;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // a whole character
  return s.substr(0, n) + "… (" + std::to_string(s.size()) + " bytes)";
}

// Bytes that are not valid UTF-8 come out as the replacement character; the default handler would
// throw on them.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Box {
  long x = 0, y = 0, w = 0, h = 0;
};

// None when one of the four sides is missing or not an integer; such an element then counts as not
// shown.
std::optional<Box> box_of(const Json& n) {
  const auto b = n.find("box");
  if (b == n.end() || !b->is_object()) return std::nullopt;
  for (const char* k : {"x", "y", "width", "height"}) {
    if (!b->contains(k) || !(*b)[k].is_number_integer()) return std::nullopt;
  }
  return Box{(*b)["x"].get<long>(), (*b)["y"].get<long>(), (*b)["width"].get<long>(), (*b)["height"].get<long>()};
}

bool has_state(const Json& n, std::string_view s) {
  const auto st = n.find("states");
  if (st == n.end() || !st->is_array()) return false;
  return std::ranges::any_of(*st, [&](const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == s; });
}

std::string string_of(const Json& n, const char* key) {
  const auto it = n.find(key);
  return it != n.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Walk {
  const SnapshotOptions& o;
  Snapshot& out;
  std::vector<std::string> lines;  // the text, a line an element
  std::size_t used = 0;            // their bytes and those of the elements' JSON
  std::size_t left_out = 0;

  void element(const Json& n, const std::optional<Box>& window) {
    const std::string role = string_of(n, "role");
    const std::string id = string_of(n, "id");
    std::string name = string_of(n, "name");
    const std::string text = string_of(n, "text");
    const bool acting = in(role, kActing);
    const bool valued = in(role, kValued);
    if (name.empty() && !valued) name = text;
    // An acting element is kept even without a name, since its reference is enough to use it; a
    // reading one has nothing to offer without words.
    if (!acting && (!in(role, kReading) || name.empty())) return;
    if (!o.roles.empty() && std::ranges::find(o.roles, role) == o.roles.end()) return;
    if (id.empty()) return;
    const auto box = box_of(n);
    if (!o.include_hidden) {
      // Shown, with a size, and at least partly inside its window.
      if (!has_state(n, "visible") || !box || box->w <= 0 || box->h <= 0) return;
      // Edges that only touch are outside: in a window at x 0 of width 800, an element at x 800 is
      // dropped, and so is one at x -10 of width 10.
      if (window && (box->x >= window->x + window->w || box->y >= window->y + window->h ||
                     box->x + box->w <= window->x || box->y + box->h <= window->y)) {
        return;
      }
    }
    // After the first element that did not fit, smaller later ones are not squeezed in either.
    if (left_out > 0) {
      ++left_out;
      return;
    }
    // Numbered by what is kept, not by what is visited: with first_ref 5 and two ids held, the
    // next is e7, and ids[2] will be its element.
    const std::string ref = "e" + std::to_string(o.first_ref + out.ids.size());
    Json e = {{"ref", ref}, {"role", role}, {"name", cut(name)}};
    if (valued && !text.empty()) e["value"] = cut(text);
    Json states = Json::array();
    if (has_state(n, "focused")) states.push_back("focused");
    if (has_state(n, "checked")) states.push_back("checked");
    if (has_state(n, "selected")) states.push_back("selected");
    if (!has_state(n, "enabled")) states.push_back("disabled");
    if (!has_state(n, "visible")) states.push_back("hidden");
    e["states"] = states;
    std::string line = ref + " " + role + " " + dump(Json(e["name"]));
    if (e.contains("value")) line += " = " + dump(e["value"]);
    for (const auto& s : states) line += " [" + s.get<std::string>() + "]";
    if (box) {
      e["box"] = {{"x", box->x}, {"y", box->y}, {"width", box->w}, {"height", box->h}};
      line += " " + std::to_string(box->x) + "," + std::to_string(box->y) + " " + std::to_string(box->w) + "x" +
              std::to_string(box->h);
    }
    line += "\n";
    // What the result holds for it: its line (escaped, as the result's JSON carries it) and its
    // entry in the structured list.
    const std::size_t cost = dump(Json(line)).size() - 2 + dump(e).size() + 1;
    // The cost is an estimate, less the quotes dump puts around the line and plus a comma; finish
    // measures the whole.
    if (used + cost > o.max_bytes) {
      ++left_out;
      return;
    }
    used += cost;
    lines.push_back(std::move(line));
    out.structured["elements"].push_back(std::move(e));
    out.ids.push_back(id);
  }

  void node(const Json& n, std::optional<Box> window, std::size_t depth) {
    if (!n.is_object() || depth > kMaxDepth) return;
    const std::string role = string_of(n, "role");
    if (depth == 0 || role == "frame" || role == "window" || role == "dialog") {
      // A nested window replaces the bounds its children are tested against; one without a usable
      // size leaves the outer bounds in force.
      if (auto b = box_of(n); b && b->w > 0 && b->h > 0) window = b;
    }
    // A filtered element does not stop the descent: its children are judged on their own.
    element(n, window);
    const auto ch = n.find("children");
    if (ch == n.end() || !ch->is_array()) return;
    for (const auto& c : *ch) node(c, window, depth + 1);
  }

  // The text and the note, with elements dropped from the end until the whole fits the bound.
  void finish(const Json& skipped) {
    for (;;) {
      out.structured["left_out"] = left_out;
      out.structured.erase("note");
      out.text.clear();
      for (const auto& l : lines) out.text += l;
      if (left_out > 0) {
        const std::string note = std::to_string(left_out) + " more elements were left out past the " +
                                 std::to_string(o.max_bytes) +
                                 " bytes this snapshot may hold: narrow it with window, app or roles, or raise max_bytes";
        out.structured["note"] = note;
        out.text += note + "\n";
      }
      if (lines.empty() && left_out == 0) out.text += "no element to act on or read\n";
      if (skipped.is_array() && !skipped.empty()) {
        out.structured["skipped"] = skipped;
        out.text += "applications left out: " + dump(skipped) + "\n";
      }
      const std::size_t size = dump(out.structured).size() + dump(Json(out.text)).size() + kSnapshotHeading;
      if (size <= o.max_bytes || lines.empty()) return;
      // Lines, JSON entries and ids shrink together, or a reference would name the wrong element.
      lines.pop_back();
      out.structured["elements"].erase(out.structured["elements"].size() - 1);
      out.ids.pop_back();
      ++left_out;
    }
  }
};

}  // namespace

std::expected<Snapshot, std::string> make_snapshot(const Json& tree, const SnapshotOptions& options) {
  if (!tree.is_object()) return std::unexpected(std::string("the backend's element tree is not an object"));
  Snapshot out;
  out.structured = {{"elements", Json::array()}, {"left_out", 0}};
  // The count starts at kSnapshotHeading, so the elements share max_bytes less 200.
  Walk walk{options, out, {}, kSnapshotHeading};
  std::vector<const Json*> apps;
  if (const auto a = tree.find("apps"); a != tree.end() && a->is_array()) {
    for (const auto& app : *a) apps.push_back(&app);
  } else {
    apps.push_back(&tree);
  }
  for (const Json* app : apps) {
    // find gives end() on a value that is not an object, so it may come before the type check.
    const auto w = app->find("windows");
    if (!app->is_object() || w == app->end() || !w->is_array()) {
      return std::unexpected(std::string("the backend's element tree lists no windows"));
    }
    for (const auto& root : *w) walk.node(root, std::nullopt, 0);
  }
  const auto skipped = tree.find("skipped");
  walk.finish(skipped != tree.end() ? *skipped : Json());
  return out;
}

}  // namespace kelto::mcp
