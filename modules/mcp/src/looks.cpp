#include "looks.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "snapshot.hpp"

namespace kelto::mcp {

namespace {

// The number of a reference such as e12; none when `s` is no reference (an element id).
std::optional<std::uint64_t> ref_number(const std::string& s) {
  if (s.size() < 2 || s.size() > 19 || s[0] != 'e') return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  return n;
}

// Whatever the result held, the structured part without its machine.
Json without_machine(Json j) {
  if (j.is_object()) j.erase("machine");
  return j;
}

}  // namespace

std::expected<Json, std::string> Looks::map_points(const std::string& machine, Json args) {
  std::optional<Image> image;
  {
    std::lock_guard lock(mutex_);
    image = machines_[machine].image;
  }
  if (!image) {
    return std::unexpected("space \"screenshot\" needs a screenshot of " + machine +
                           " first: none has been taken since the server started");
  }
  if (image->of_window) {
    return std::unexpected("space \"screenshot\" maps points of a screenshot of the screen or a zoom, and the last "
                           "image of " + machine + " was of a window: take a screenshot of the screen, or give "
                           "screen pixels");
  }
  const Image im = *image;
  // The screen pixel under the centre of image pixel p: the pixel that the model pointed at.
  const auto map = [](std::int64_t p, std::uint32_t image_size, std::uint32_t size, long origin) {
    const auto at = static_cast<std::int64_t>((static_cast<double>(p) + 0.5) * size / image_size);
    return origin + std::clamp<std::int64_t>(at, 0, std::int64_t{size} - 1);
  };
  const auto check = [&](const char* name, std::int64_t p, std::uint32_t limit) -> std::expected<void, std::string> {
    if (p < limit) return {};
    return std::unexpected(std::string(name) + " " + std::to_string(p) + " is outside the last image of " + machine +
                           " (" + std::to_string(im.image_width) + "x" + std::to_string(im.image_height) + ")");
  };
  // The points the tools take, as pairs of their arguments.
  constexpr std::pair<const char*, const char*> points[] = {{"x", "y"}, {"from_x", "from_y"}, {"to_x", "to_y"}};
  const bool region = args.contains("width") && args.contains("height");
  std::int64_t x0 = 0, y0 = 0;
  if (region) {
    x0 = args["x"].get<std::int64_t>();
    y0 = args["y"].get<std::int64_t>();
  }
  for (const auto& [kx, ky] : points) {
    if (!args.contains(kx) || !args.contains(ky)) continue;
    const auto px = args[kx].get<std::int64_t>(), py = args[ky].get<std::int64_t>();
    if (auto r = check(kx, px, im.image_width); !r) return std::unexpected(r.error());
    if (auto r = check(ky, py, im.image_height); !r) return std::unexpected(r.error());
    args[kx] = map(px, im.image_width, im.width, im.x);
    args[ky] = map(py, im.image_height, im.height, im.y);
  }
  if (region) {
    // A region's far edge maps as the edge it is, not as a pixel's centre.
    const auto edge = [](std::int64_t p, std::uint32_t image_size, std::uint32_t size) {
      return static_cast<std::int64_t>(static_cast<double>(std::min<std::int64_t>(p, image_size)) * size / image_size);
    };
    const std::int64_t x1 = edge(x0 + args["width"].get<std::int64_t>(), im.image_width, im.width);
    const std::int64_t y1 = edge(y0 + args["height"].get<std::int64_t>(), im.image_height, im.height);
    args["width"] = std::max<std::int64_t>(1, im.x + x1 - args["x"].get<std::int64_t>());
    args["height"] = std::max<std::int64_t>(1, im.y + y1 - args["y"].get<std::int64_t>());
  }
  for (const char* k : {"x", "y", "from_x", "from_y", "to_x", "to_y"}) {
    if (args.contains(k) && args[k].get<std::int64_t>() < 0) {
      return std::unexpected(std::string(k) + " maps to " + std::to_string(args[k].get<std::int64_t>()) +
                             ", off the screen");
    }
  }
  return args;
}

std::expected<std::string, std::string> Looks::element_id(const std::string& machine, const std::string& ref) {
  const auto n = ref_number(ref);
  if (!n) return ref;  // an element id as the backend gave it
  std::lock_guard lock(mutex_);
  const Machine& m = machines_[machine];
  if (m.first_ref == 0) {
    return std::unexpected("reference " + ref + " names nothing: no snapshot of " + machine +
                           " has been taken since the server started (take one with snapshot)");
  }
  if (*n < m.first_ref) {
    return std::unexpected("reference " + ref + " is from an earlier snapshot of " + machine +
                           ": take a new snapshot and use its references");
  }
  if (*n - m.first_ref >= m.ids.size()) {
    const std::string range = m.ids.empty() ? std::string("which listed no element")
                                            : "e" + std::to_string(m.first_ref) + " to e" +
                                                  std::to_string(m.first_ref + m.ids.size() - 1);
    return std::unexpected("reference " + ref + " is not in the last snapshot of " + machine + " (" + range + ")");
  }
  return m.ids[*n - m.first_ref];
}

std::expected<Json, std::string> Looks::prepare(const ToolDef& tool, const std::string& machine, const Json& given,
                                                const DriveFn& drive) {
  Json args = given;
  if (args.value("space", std::string("screen")) == "screenshot") {
    auto mapped = map_points(machine, std::move(args));
    if (!mapped) return std::unexpected(mapped.error());
    args = std::move(*mapped);
  }
  args.erase("space");
  if (auto e = args.find("element"); e != args.end() && e->is_string()) {
    auto id = element_id(machine, e->get<std::string>());
    if (!id) return std::unexpected(id.error());
    *e = *id;
  }
  if (tool.name == "type" && args.contains("element")) {
    // Typed into the element: it has the keyboard focus first.
    auto focused = drive({"focus-element", "--", args["element"].get<std::string>()});
    if (!focused) return std::unexpected("could not focus the element to type into: " + focused.error());
    args.erase("element");
  }
  return args;
}

std::expected<ToolOutput, std::string> Looks::snapshot(const std::string& machine, const Json& args,
                                                       const std::string& out) {
  Json tree = Json::parse(out, nullptr, false);
  if (tree.is_discarded()) return std::unexpected(std::string("the backend's element tree is not JSON"));
  SnapshotOptions o;
  {
    std::lock_guard lock(mutex_);
    o.first_ref = machines_[machine].next_ref;
  }
  o.max_bytes = args.value("max_bytes", kSnapshotBytes);
  o.include_hidden = args.value("include_hidden", false);
  if (auto r = args.find("roles"); r != args.end()) o.roles = r->get<std::vector<std::string>>();
  auto snap = make_snapshot(tree, o);
  if (!snap) return std::unexpected(snap.error());
  {
    // The earlier snapshot's references are stale from now on, even when this one lists nothing.
    std::lock_guard lock(mutex_);
    Machine& m = machines_[machine];
    m.first_ref = o.first_ref;
    m.next_ref = o.first_ref + snap->ids.size();
    m.ids = std::move(snap->ids);
  }
  ToolOutput r;
  r.structured = {{"machine", machine}};
  for (auto& [k, v] : snap->structured.items()) r.structured[k] = std::move(v);
  r.content.push_back({{"type", "text"},
                       {"text", "snapshot of " + machine + " (references valid until its next snapshot):\n" + snap->text}});
  return r;
}

std::expected<ToolOutput, std::string> Looks::output(const ToolDef& tool, const std::string& machine, const Json& args,
                                                     const std::string& out) {
  if (tool.name == "snapshot") return snapshot(machine, args, out);
  auto r = tool_output(tool, machine, args, out);
  if (!r) return r;
  const Json& s = r->structured;
  std::optional<Image> image;
  if (tool.name == "screenshot") {
    Image im;
    im.width = s["original_width"].get<std::uint32_t>();
    im.height = s["original_height"].get<std::uint32_t>();
    im.image_width = s["width"].get<std::uint32_t>();
    im.image_height = s["height"].get<std::uint32_t>();
    im.of_window = args.contains("window") || args.contains("title") || args.contains("class");
    image = im;
  } else if (tool.name == "zoom") {
    Image im;
    im.x = s["x"].get<long>();
    im.y = s["y"].get<long>();
    im.width = s["width"].get<std::uint32_t>();
    im.height = s["height"].get<std::uint32_t>();
    im.image_width = s["image_width"].get<std::uint32_t>();
    im.image_height = s["image_height"].get<std::uint32_t>();
    image = im;
  }
  if (image) {
    std::lock_guard lock(mutex_);
    machines_[machine].image = image;
  }
  return r;
}

void Looks::after(const ToolDef& tool, const std::string& machine, const Json& args, ToolOutput& out,
                  const DriveFn& drive) {
  if (tool.read_only || !tool.on_machine) return;
  std::string errors;
  if (auto ms = args.find("screenshot_after_ms"); ms != args.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms->get<std::int64_t>()));
    const ToolDef* shot = find_tool("screenshot");
    auto taken = drive({"screenshot", "--json"});
    auto look = taken ? output(*shot, machine, Json::object(), *taken) : std::unexpected(taken.error());
    if (look) {
      for (auto& c : look->content) out.content.push_back(std::move(c));
      out.structured["screenshot"] = without_machine(std::move(look->structured));
    } else {
      errors += "the screenshot after it failed: " + look.error();
    }
  }
  if (args.value("snapshot_after", false)) {
    const ToolDef* snap = find_tool("snapshot");
    auto taken = drive({"tree", "--text", "--json"});
    auto look = taken ? output(*snap, machine, Json::object(), *taken) : std::unexpected(taken.error());
    if (look) {
      for (auto& c : look->content) out.content.push_back(std::move(c));
      out.structured["snapshot"] = without_machine(std::move(look->structured));
    } else {
      errors += (errors.empty() ? "" : "; ") + ("the snapshot after it failed: " + look.error());
    }
  }
  if (!errors.empty()) {
    // The action happened: the result says so, and what could not be seen after it.
    out.structured["look_error"] = errors;
    out.content.push_back({{"type", "text"}, {"text", errors}});
  }
}

}  // namespace kelto::mcp
