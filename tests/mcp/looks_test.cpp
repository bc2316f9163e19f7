// What kelto-mcp remembers of a machine between calls, with a stand-in for the machine: the
// space of its last image (points given in it land on the pixel pointed at), the references of
// its last snapshot (and how they go stale), and the look after an action.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exec/drive_auth.hpp"
#include "looks.hpp"
#include "png_scale.hpp"
#include "snapshot.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::ordered_json;
using mcp::find_tool;

// A grey PNG of w x h, as the backend's screenshot --json gives it.
std::string shot_json(std::uint32_t w, std::uint32_t h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_GRAY;
  const std::vector<unsigned char> pixels(std::size_t{w} * h, 128);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  std::string png(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));
  png.resize(size);
  return Json{{"width", w}, {"height", h}, {"png_base64", exec::drive_auth::armor_encode(png)}}.dump();
}

Json node(const std::string& id, const std::string& role, const std::string& name, Json states, Json box,
          Json children = Json::array()) {
  Json n = {{"id", id}, {"role", role}, {"name", name}, {"states", states}, {"actions", Json::array()}};
  if (!box.is_null()) n["box"] = {{"x", box[0]}, {"y", box[1]}, {"width", box[2]}, {"height", box[3]}};
  n["children"] = children;
  return n;
}

// A form window at 100,100 (400x300): what a model may act on or read, and what it may not.
Json form_tree() {
  const Json shown = {"enabled", "visible"};
  Json entry = node(":1.5/2", "text", "", shown, {110, 150, 200, 24});
  entry["text"] = "hello";
  Json status = node(":1.5/4", "label", "", shown, {110, 210, 100, 20});
  status["text"] = "Status: idle";
  const Json children = {
      node(":1.5/1", "push button", "OK", {"enabled", "visible", "focused"}, {110, 110, 80, 30}),
      entry,
      node(":1.5/3", "check box", "Agree", {"visible", "checked"}, {110, 180, 90, 20}),
      status,
      node(":1.5/5", "push button", "Hidden", {"enabled"}, {110, 240, 80, 30}),
      node(":1.5/6", "push button", "Far", shown, {900, 900, 50, 20}),
      node(":1.5/7", "panel", "panel", shown, {100, 100, 400, 300},
           {node(":1.5/8", "menu item", "Open", shown, {120, 260, 60, 20})}),
      node(":1.5/9", "label", "", shown, {110, 290, 10, 10}),
      node(":1.5/10", "filler", "", shown, {100, 100, 10, 10}),
  };
  return {{"app", "probe"},
          {"pid", 7},
          {"toolkit", "GTK"},
          {"windows", {node(":1.5/0", "frame", "Form", {"visible", "active"}, {100, 100, 400, 300}, children)}},
          {"skipped", Json::array()}};
}

std::vector<std::string> names_of(const Json& structured) {
  std::vector<std::string> out;
  for (const auto& e : structured["elements"]) out.push_back(e["name"]);
  return out;
}

TEST(McpSnapshot, ListsWhatCanBeActedOnOrReadWithItsStateValueAndBox) {
  auto s = mcp::make_snapshot(form_tree(), {});
  ASSERT_TRUE(s.has_value()) << s.error();
  const Json& e = s->structured["elements"];
  EXPECT_EQ(names_of(s->structured), (std::vector<std::string>{"OK", "", "Agree", "Status: idle", "Open"}));
  EXPECT_EQ(s->ids, (std::vector<std::string>{":1.5/1", ":1.5/2", ":1.5/3", ":1.5/4", ":1.5/8"}));
  EXPECT_EQ(e[0], (Json{{"ref", "e1"}, {"role", "push button"}, {"name", "OK"}, {"states", {"focused"}},
                        {"box", {{"x", 110}, {"y", 110}, {"width", 80}, {"height", 30}}}}));
  EXPECT_EQ(e[1]["value"], "hello");
  EXPECT_EQ(e[2]["states"], (Json{"checked", "disabled"}));
  EXPECT_FALSE(e[3].contains("value"));
  EXPECT_EQ(s->structured["left_out"], 0);
  EXPECT_NE(s->text.find("e1 push button \"OK\" [focused] 110,110 80x30\n"), std::string::npos) << s->text;
  EXPECT_NE(s->text.find("e2 text \"\" = \"hello\""), std::string::npos) << s->text;

  // Asked for: the hidden one and the one outside its window too; or only some roles; numbered
  // from where the machine's references go on.
  mcp::SnapshotOptions all;
  all.include_hidden = true;
  all.first_ref = 40;
  auto h = mcp::make_snapshot(form_tree(), all);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(names_of(h->structured), (std::vector<std::string>{"OK", "", "Agree", "Status: idle", "Hidden", "Far", "Open"}));
  EXPECT_EQ(h->structured["elements"][0]["ref"], "e40");
  EXPECT_EQ(h->structured["elements"][4]["states"], (Json{"hidden"}));
  mcp::SnapshotOptions buttons;
  buttons.roles = {"push button", "menu item"};
  EXPECT_EQ(names_of(mcp::make_snapshot(form_tree(), buttons)->structured), (std::vector<std::string>{"OK", "Open"}));

  EXPECT_FALSE(mcp::make_snapshot(Json::array(), {}).has_value());
  EXPECT_FALSE(mcp::make_snapshot(Json{{"apps", {{{"app", "x"}}}}}, {}).has_value());
}

TEST(McpSnapshot, StaysWithinItsBoundAndSaysWhatItLeftOutAndHowToNarrowIt) {
  Json tree = form_tree();
  Json& children = tree["windows"][0]["children"];
  children = Json::array();
  for (int i = 0; i < 1007; ++i) {
    children.push_back(node(":1.9/" + std::to_string(i), "push button", "Say \"" + std::to_string(i) + "\"" + std::string(40, 'x'),
                            {"enabled", "visible"}, {100 + i % 20, 100 + i / 20, 10, 5}));
  }
  for (const std::size_t bound : {std::size_t{2000}, std::size_t{20000}, mcp::kSnapshotBytes}) {
    SCOPED_TRACE(bound);
    mcp::SnapshotOptions o;
    o.max_bytes = bound;
    auto s = mcp::make_snapshot(tree, o);
    ASSERT_TRUE(s.has_value());
    const std::size_t listed = s->structured["elements"].size();
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, 1007u);
    EXPECT_EQ(s->structured["left_out"].get<std::size_t>(), 1007 - listed);
    EXPECT_EQ(s->ids.size(), listed);
    // What the result holds, as its JSON carries it (the server adds its machine and a heading
    // line), fits the bound.
    const std::size_t held = s->structured.dump().size() + Json(s->text).dump().size();
    EXPECT_LE(held + mcp::kSnapshotHeading, bound);
    EXPECT_GT(held, bound * 8 / 10);
    EXPECT_NE(s->structured["note"].get<std::string>().find("narrow it with window, app or roles, or raise max_bytes"),
              std::string::npos);
    EXPECT_NE(s->text.find(std::to_string(1007 - listed) + " more elements were left out"), std::string::npos);
  }
}

TEST(McpSnapshot, ElementsAndSnapshotsBecomeTheBackendsWords) {
  struct Case {
    const char* tool;
    Json args;
    std::string want;  // the words joined by |, or the error's start
  } cases[] = {
      {"snapshot", Json::object(), "tree|--text|--json|"},
      {"snapshot", {{"app", "--json"}}, "tree|--text|--json|--app=--json|"},
      // The windows tool's ids are hexadecimal; the element commands take them in decimal.
      {"snapshot", {{"window", "0x01a00003"}}, "tree|--text|--json|--window=27262979|"},
      {"tree", {{"window", "0x01A00003"}}, "tree|--window=27262979|--json|"},
      {"snapshot", {{"window", "0xz1"}}, "tree|--text|--json|--window=0xz1|"},
      {"snapshot", {{"app", "a"}, {"window", "1"}}, "error: snapshot takes app or window, not both"},
      {"click", {{"element", ":1.5/1"}, {"count", 2}}, "click|--count=2|--element=:1.5/1|"},
      {"click", {{"element", ":1.5/1"}, {"x", 1}, {"y", 2}}, "error: click takes x and y, or an element, not both"},
      {"focus", {{"element", "--title"}}, "focus-element|--|--title|"},
      {"focus", {{"element", ":1.5/1"}, {"title", "x"}}, "error: focus takes exactly one of window, title, class and element"},
      {"click", {{"x", 1}, {"y", 2}, {"space", "screen"}, {"screenshot_after_ms", 5}, {"snapshot_after", true}},
       "click|--|1|2|"},
  };
  for (const auto& c : cases) {
    auto w = mcp::backend_command(*find_tool(c.tool), c.args);
    std::string got;
    if (w) {
      for (const auto& word : *w) got += word + "|";
    } else {
      got = "error: " + w.error();
    }
    EXPECT_EQ(got, c.want) << c.tool << " " << c.args;
  }
}

TEST(McpScreenshotFit, ScalesToTheLongSideAndPixelBoundsAndNoFurther) {
  struct Case {
    std::uint32_t w, h, want;
  } cases[] = {
      {1024, 768, 1024},  // fits already
      {1280, 800, 1280},
      {1920, 1080, 1429},  // by the pixel bound
      {3840, 2160, 1429},
      {4000, 200, 1568},  // by the long side
      {200, 4000, 78},
      {1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::uint32_t w = mcp::fit_width(c.w, c.h);
    EXPECT_EQ(w, c.want);
    const auto h = static_cast<std::uint64_t>(std::max<long long>(1, std::llround(double(c.h) * w / c.w)));
    EXPECT_LE(std::uint64_t{w} * h, mcp::kFitPixels);
    EXPECT_LE(std::max<std::uint64_t>(w, h), mcp::kFitLongSide);
  }
}

// The machine as the server sees it: each command it was given, and canned answers.
struct FakeMachine {
  std::vector<std::string> ran;
  std::string shot = shot_json(1920, 1080);
  Json tree = form_tree();
  bool fail_looks = false;
  mcp::DriveFn drive() {
    return [this](const std::vector<std::string>& c) -> std::expected<std::string, std::string> {
      std::string words;
      for (const auto& w : c) words += w + "|";
      ran.push_back(words);
      if (fail_looks && (c[0] == "screenshot" || c[0] == "tree")) return std::unexpected(std::string("the look failed"));
      if (c[0] == "screenshot") return shot;
      if (c[0] == "tree") return tree.dump();
      return std::string();
    };
  }
};

// A call as the server makes it: prepared, run (here: not), shaped.
struct Looked {
  mcp::Looks looks;
  FakeMachine m;
  std::expected<Json, std::string> prepare(const std::string& tool, const Json& args, const std::string& machine = "local") {
    return looks.prepare(*find_tool(tool), machine, args, m.drive());
  }
  mcp::ToolOutput look(const std::string& tool, const Json& args, const std::string& machine = "local") {
    auto out = m.drive()(*mcp::backend_command(*find_tool(tool), args));
    auto r = looks.output(*find_tool(tool), machine, args, *out);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : mcp::ToolOutput{};
  }
};

TEST(McpLooks, PointsOfTheLastImageLandOnThePixelPointedAt) {
  Looked l;
  auto before = l.prepare("click", {{"x", 10}, {"y", 10}, {"space", "screenshot"}});
  ASSERT_FALSE(before.has_value());
  EXPECT_NE(before.error().find("needs a screenshot of local first"), std::string::npos) << before.error();
  // Screen pixels pass as they are.
  EXPECT_EQ(*l.prepare("click", {{"x", 10}, {"y", 10}, {"space", "screen"}}), (Json{{"x", 10}, {"y", 10}}));

  const auto shot = l.look("screenshot", {{"max_width", 1280}});
  EXPECT_EQ(shot.structured["width"], 1280);
  EXPECT_EQ(shot.structured["height"], 720);
  struct Case {
    const char* tool;
    Json args, want;
  } cases[] = {
      {"click", {{"x", 640}, {"y", 360}}, {{"x", 960}, {"y", 540}}},
      {"click", {{"x", 0}, {"y", 0}}, {{"x", 0}, {"y", 0}}},
      {"move", {{"x", 1279}, {"y", 719}}, {{"x", 1919}, {"y", 1079}}},
      {"mouse_down", {{"x", 1}, {"y", 2}}, {{"x", 2}, {"y", 3}}},
      {"drag", {{"from_x", 10}, {"from_y", 20}, {"to_x", 11}, {"to_y", 21}},
       {{"from_x", 15}, {"from_y", 30}, {"to_x", 17}, {"to_y", 32}}},
      {"scroll", {{"direction", "up"}, {"x", 100}, {"y", 100}}, {{"direction", "up"}, {"x", 150}, {"y", 150}}},
      {"zoom", {{"x", 100}, {"y", 50}, {"width", 200}, {"height", 100}}, {{"x", 150}, {"y", 75}, {"width", 300}, {"height", 150}}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["space"] = "screenshot";
    auto got = l.prepare(c.tool, args);
    ASSERT_TRUE(got.has_value()) << c.tool << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.tool << " " << c.args;
  }
  auto outside = l.prepare("click", {{"x", 1280}, {"y", 10}, {"space", "screenshot"}});
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().find("x 1280 is outside the last image of local (1280x720)"), std::string::npos);

  // The default fit: every pixel of the image maps to a screen pixel within one of where it is.
  const auto fit = l.look("screenshot", Json::object());
  const std::uint32_t iw = fit.structured["width"], ih = fit.structured["height"];
  EXPECT_LT(iw, 1920u);
  for (std::uint32_t px = 0; px < iw; ++px) {
    const std::uint32_t py = px * ih / iw;
    auto got = l.prepare("move", {{"x", px}, {"y", py}, {"space", "screenshot"}});
    ASSERT_TRUE(got.has_value());
    EXPECT_LE(std::abs((*got)["x"].get<double>() - (px + 0.5) * 1920 / iw), 1.0) << px;
    EXPECT_LE(std::abs((*got)["y"].get<double>() - (py + 0.5) * 1080 / ih), 1.0) << py;
  }
  // fit: false keeps every pixel.
  EXPECT_EQ(l.look("screenshot", {{"fit", false}}).structured["width"], 1920);

  // A zoom's image is the space from then on: its region, at its scale.
  l.look("zoom", {{"x", 1000}, {"y", 500}, {"width", 100}, {"height", 50}});
  EXPECT_EQ(*l.prepare("click", {{"x", 99}, {"y", 0}, {"space", "screenshot"}}), (Json{{"x", 1099}, {"y", 500}}));
  // Each machine has its own; a window's screenshot has no known place on the screen.
  EXPECT_FALSE(l.prepare("click", {{"x", 1}, {"y", 1}, {"space", "screenshot"}}, "peer").has_value());
  l.look("screenshot", {{"title", "Form"}});
  auto window = l.prepare("click", {{"x", 1}, {"y", 1}, {"space", "screenshot"}});
  ASSERT_FALSE(window.has_value());
  EXPECT_NE(window.error().find("was of a window"), std::string::npos);
}

TEST(McpLooks, ReferencesNameTheirElementUntilTheNextSnapshotAndNeverAnother) {
  Looked l;
  auto none = l.prepare("press", {{"element", "e1"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("reference e1 names nothing: no snapshot of local"), std::string::npos) << none.error();

  const auto first = l.look("snapshot", Json::object());
  EXPECT_EQ(first.structured["machine"], "local");
  EXPECT_EQ(first.structured["elements"][0]["ref"], "e1");
  EXPECT_EQ(*l.prepare("press", {{"element", "e1"}}), (Json{{"element", ":1.5/1"}}));
  EXPECT_EQ(*l.prepare("set_text", {{"element", "e2"}, {"text", "x"}}), (Json{{"element", ":1.5/2"}, {"text", "x"}}));
  EXPECT_EQ(*l.prepare("click", {{"element", "e5"}}), (Json{{"element", ":1.5/8"}}));
  // An element id goes through as it is.
  EXPECT_EQ(*l.prepare("text", {{"element", ":1.5/3"}}), (Json{{"element", ":1.5/3"}}));
  // type into an element: it is focused first, then typed into.
  l.m.ran.clear();
  EXPECT_EQ(*l.prepare("type", {{"element", "e2"}, {"text", "hi"}}), (Json{{"text", "hi"}}));
  EXPECT_EQ(l.m.ran, (std::vector<std::string>{"focus-element|--|:1.5/2|"}));
  auto beyond = l.prepare("press", {{"element", "e6"}});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_NE(beyond.error().find("reference e6 is not in the last snapshot of local (e1 to e5)"), std::string::npos)
      << beyond.error();
  // Another machine's references are its own.
  EXPECT_FALSE(l.prepare("press", {{"element", "e1"}}, "peer").has_value());

  // The next snapshot numbers on: the earlier references are stale, never someone else's.
  const auto second = l.look("snapshot", Json::object());
  EXPECT_EQ(second.structured["elements"][0]["ref"], "e6");
  for (const char* stale : {"e1", "e5"}) {
    auto r = l.prepare("press", {{"element", stale}});
    ASSERT_FALSE(r.has_value()) << stale;
    EXPECT_NE(r.error().find(std::string("reference ") + stale + " is from an earlier snapshot of local"),
              std::string::npos) << r.error();
  }
  EXPECT_EQ(*l.prepare("press", {{"element", "e6"}}), (Json{{"element", ":1.5/1"}}));
  // A snapshot that lists nothing still stales the ones before it.
  l.m.tree["windows"][0]["children"] = Json::array();
  l.look("snapshot", Json::object());
  EXPECT_FALSE(l.prepare("press", {{"element", "e6"}}).has_value());
}

TEST(McpLooks, AnActionCarriesTheScreenshotAndSnapshotTakenAfterIt) {
  Looked l;
  const auto& click = *find_tool("click");
  mcp::ToolOutput out = l.looks.output(click, "local", {{"x", 1}, {"y", 2}}, "").value();
  l.looks.after(click, "local", {{"x", 1}, {"y", 2}, {"screenshot_after_ms", 0}, {"snapshot_after", true}}, out,
                l.m.drive());
  EXPECT_EQ(l.m.ran, (std::vector<std::string>{"screenshot|--json|", "tree|--text|--json|"}));
  EXPECT_EQ(out.structured["done"], "left click at 1,2");
  EXPECT_EQ(out.structured["screenshot"]["width"], 1429);
  EXPECT_EQ(out.structured["screenshot"]["original_width"], 1920);
  EXPECT_EQ(out.structured["snapshot"]["elements"].size(), 5u);
  ASSERT_EQ(out.content.size(), 4u);  // the action's words, the image and its words, the snapshot
  EXPECT_EQ(out.content[1]["type"], "image");
  EXPECT_NE(out.content[3]["text"].get<std::string>().find("e1 push button \"OK\""), std::string::npos);
  // Both looks become the machine's: the screenshot's space and the snapshot's references.
  EXPECT_EQ(*l.prepare("press", {{"element", "e1"}}), (Json{{"element", ":1.5/1"}}));
  EXPECT_TRUE(l.prepare("click", {{"x", 1428}, {"y", 1}, {"space", "screenshot"}}).has_value());

  // The action happened whatever the look after it says; the result says both.
  l.m.fail_looks = true;
  mcp::ToolOutput failed = l.looks.output(click, "local", Json::object(), "").value();
  l.looks.after(click, "local", {{"screenshot_after_ms", 0}, {"snapshot_after", true}}, failed, l.m.drive());
  EXPECT_EQ(failed.structured["done"], "left click where the pointer is");
  EXPECT_EQ(failed.structured["look_error"],
            "the screenshot after it failed: the look failed; the snapshot after it failed: the look failed");
  // Looks take nothing after them.
  l.m.fail_looks = false;
  mcp::ToolOutput shot = l.look("screenshot", Json::object());
  const std::size_t blocks = shot.content.size();
  l.looks.after(*find_tool("screenshot"), "local", Json::object(), shot, l.m.drive());
  EXPECT_EQ(shot.content.size(), blocks);
}

}  // namespace
}  // namespace kelto::testing
