// kelto-mcp as an agent's host meets it: the MCP TypeScript SDK's own client (installed from
// the npm registry into the build tree) connected over standard input and output, driving a
// real desktop here (Xvfb, openbox, an xterm) and the same desktop as a peer, over a loopback
// sshd through the real keltod with signed requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/atspi/probe_session.hpp"
#include "backends/linux/x_session.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/mcp_client.hpp"
#include "common/sshd.hpp"
#include "sdk_client.hpp"
#include "exec/drive_auth.hpp"
#include "png_scale.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The size of a tool result's image, decoded.
std::pair<std::uint32_t, std::uint32_t> image_size(const Json& result) {
  for (const auto& c : result.value("content", Json::array())) {
    if (c.value("type", "") != "image") continue;
    EXPECT_EQ(c["mimeType"], "image/png");
    auto bytes = exec::drive_auth::base64_decode(c["data"].get<std::string>());
    if (!bytes) break;
    auto png = mcp::png_size(std::move(*bytes));
    if (!png) break;
    return {png->width, png->height};
  }
  ADD_FAILURE() << "no PNG image in " << result.dump().substr(0, 500);
  return {0, 0};
}

bool wait_for_file(const std::string& path, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exists(path) && read_file(path).ends_with("\n")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(McpRealClient, DrivesThisDesktopAndAPeerThroughKeltodAndSurvivesItsErrors) {
  XSession x(1024, 768);
  TempDir d;
  std::filesystem::create_directories(d / "peer/bin");
  std::filesystem::create_symlink(binary_dir() + "/kelto", d / "peer/bin/kelto");
  std::filesystem::create_symlink(lin_quorl_bin(), d / "peer/bin/lin-quorl");
  const std::string key = make_ed25519_key(d / "keys", "id_ed25519");
  write_allowed_signers(d / "allowed_signers", "studio", key);
  // "stuck" reaches nothing: its connection waits forever for the server's first word.
  write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"},"stuck":{"host":"stuck"}}})");
  SshdOptions options;
  options.session_env = {{"PATH", d / "peer/bin" + ":/usr/bin:/bin"},
                         {"KELTO_HOME", d / "peer/fleet"},
                         {"KELTO_DRIVE_BACKEND", d / "peer/bin/lin-quorl"}};
  options.extra_ssh_config = "Host stuck\n  ProxyCommand sleep 600\n";
  auto sshd = LoopbackSshd::start(options);
  if (!sshd) GTEST_SKIP() << "no loopback sshd: " << sshd.error();

  std::filesystem::create_directories(d / "work");
  x.launch({"env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "xterm", "-class", "McpTerm", "-T", "mcp target", "-e", "/bin/sh"},
           d / "work");
  KeltodOptions k;
  k.backend = d / "peer/bin/lin-quorl";
  k.allowed_signers = d / "allowed_signers";
  k.env = x.env();
  Keltod keltod(d / "peer/fleet", d / "keltod.log", k);
  ASSERT_EQ(x.lin_quorl({"wait", "--class", "McpTerm", "--timeout", "30"}).status, 0);

  // The server's environment: this desktop and its backend, and the requester's side of the
  // signed drive (its node name, key and peers file, ssh reaching the loopback server).
  const Env env = Env::clean()
                      .set("PATH", (*sshd)->wrapper_dir() + ":" + (d / "peer/bin") + ":/usr/bin:/bin")
                      .set("HOME", d / "requester")
                      .set("KELTO_HOME", d / "requester/fleet")
                      .set("LANG", "C.UTF-8")
                      .set("DISPLAY", x.display())
                      .set("KELTO_DRIVE_BACKEND", lin_quorl_bin())
                      .set("KELTO_NODE", "studio")
                      .set("KELTO_PEERS", d / "peers.json")
                      .set("KELTO_DRIVE_SIGNING_KEY", key);
  const std::string mcp = binary_dir() + "/kelto-mcp";
  const auto call = [](const std::string& name, Json args) { return Json{{"name", name}, {"arguments", args}}; };
  const Json plan = {
      {"sessions",
       {{{"command", mcp},
         {"args", {"--local", "--peer", "peer"}},
         {"env", env_json(env)},
         {"calls",
          {call("machines", Json::object()),                                                  // 0
           call("screenshot", {{"machine", "local"}}),                                        // 1
           call("screenshot", {{"machine", "local"}, {"max_width", 512}}),                    // 2
           call("click", {{"machine", "elsewhere"}}),                                         // 3
           call("click", {{"machine", "local"}, {"x", "ten"}, {"y", 1}}),                     // 4
           call("focus", {{"machine", "local"}, {"class", "McpTerm"}}),                       // 5
           call("type", {{"machine", "local"}, {"text", "printf '%s\\n' 'here ✓' > 'made here'"}}),  // 6
           call("key", {{"machine", "local"}, {"keys", {"Return"}}}),                          // 7
           call("focus", {{"machine", "peer"}, {"class", "McpTerm"}}),                        // 8
           call("type", {{"machine", "peer"}, {"text", "printf '%s\\n' 'peer ✓' > 'made on the peer'"}}),  // 9
           call("key", {{"machine", "peer"}, {"keys", {"Return"}}}),                           // 10
           call("screenshot", {{"machine", "peer"}}),                                         // 11
           call("windows", {{"machine", "peer"}})}}},                                         // 12
        {{"command", mcp},
         {"args", {"--peer", "stuck", "--timeout", "3"}},
         {"env", env_json(env)},
         {"calls", {call("click", Json::object()), call("machines", Json::object())}}}}},
      {"raw",
       {{"command", mcp},
        {"args", {"--local"}},
        {"env", env_json(env)},
        {"lines", {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":", R"({"jsonrpc":"2.0","id":2,"method":"ping"})"}}}}};
  const Json report = run_mcp_client(plan, d.path());
  ASSERT_EQ(report["sessions"].size(), 2u) << report.dump().substr(0, 2000);

  const Json& s = report["sessions"][0];
  EXPECT_EQ(s["protocolVersion"], "2025-11-25");
  EXPECT_EQ(s["serverVersion"]["name"], "kelto-mcp");
  EXPECT_EQ(s["tools"].size(), 22u);
  EXPECT_EQ(s["schemaErrors"], Json::array());
  const Json& r = s["results"];
  ASSERT_EQ(r.size(), 13u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // The SDK took every answer: structured results fit their output schemas.
    EXPECT_TRUE(r[i]["ok"]) << i << ": " << r[i].dump().substr(0, 500) << "\n" << s["stderr"];
    const bool refused = i == 3 || i == 4;
    EXPECT_EQ(r[i]["result"].value("isError", false), refused)
        << i << ": " << text_of(r[i]["result"]) << "\n" << keltod.log();
  }
  EXPECT_EQ(r[0]["result"]["structuredContent"]["machines"].size(), 2u);
  EXPECT_EQ(image_size(r[1]["result"]), std::make_pair(1024u, 768u));
  EXPECT_EQ(image_size(r[2]["result"]), std::make_pair(512u, 384u));
  EXPECT_EQ(r[2]["result"]["structuredContent"]["scale"], 0.5);
  EXPECT_NE(text_of(r[3]["result"]).find("\"elsewhere\" is not allowed"), std::string::npos);
  EXPECT_NE(text_of(r[4]["result"]).find("arguments.x must be an integer"), std::string::npos);
  ASSERT_TRUE(wait_for_file(d / "work/made here", 30s));
  EXPECT_EQ(read_file(d / "work/made here"), "here ✓\n");
  ASSERT_TRUE(wait_for_file(d / "work/made on the peer", 30s)) << keltod.log();
  EXPECT_EQ(read_file(d / "work/made on the peer"), "peer ✓\n");
  EXPECT_EQ(image_size(r[11]["result"]), std::make_pair(1024u, 768u));
  bool terminal = false;
  for (const auto& w : r[12]["result"]["structuredContent"]["windows"]) terminal = terminal || w["class"] == "McpTerm";
  EXPECT_TRUE(terminal) << r[12].dump();
  // The peer's requests went through its keltod, signed by the requester's node.
  EXPECT_TRUE(keltod.log_contains("actor=\"studio\" verb=\"type\"")) << keltod.log();

  // A peer that never answers: an error result once the deadline has passed, and the server
  // goes on serving.
  const Json& stuck = report["sessions"][1];
  ASSERT_EQ(stuck["results"].size(), 2u);
  EXPECT_TRUE(stuck["results"][0]["ok"]);
  EXPECT_EQ(stuck["results"][0]["result"]["isError"], true) << stuck["results"][0].dump();
  EXPECT_LT(stuck["results"][0]["ms"].get<long>(), 30000);
  EXPECT_FALSE(stuck["results"][1]["result"].value("isError", false));
  EXPECT_EQ(stuck["pinged"], true);

  // A malformed line: the protocol's parse error, then the next line is served; standard input
  // closed: the server ends with status 0.
  const Json& raw = report["raw"];
  ASSERT_EQ(raw["answers"].size(), 2u) << raw.dump();
  EXPECT_EQ(raw["answers"][0]["error"]["code"], -32700);
  EXPECT_EQ(raw["answers"][0]["id"], nullptr);
  EXPECT_EQ(raw["answers"][1]["result"], Json::object());
  EXPECT_EQ(raw["code"], 0);
}

// The finer actions, through the SDK's client, checked by what a window of the test's own
// received: a press and a release in two calls, the wheel sideways at a point, a triple click
// with modifiers held, a held key; the pointer's position, a zoomed region and the two waits.
TEST(McpRealClient, TheActionSetArrivesInAnXWindow) {
  XSession x(1024, 768);
  ProbeWindow w(x.display(), "Action Probe", "ActionProbe", 400, 300);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w.id());
  ASSERT_EQ(x.lin_quorl({"focus", id}).status, 0);
  int wx = 0, wy = 0, ww = 0, wh = 0;
  w.geometry(wx, wy, ww, wh);
  TempDir d;
  const Env env = Env(x.env()).set("KELTO_HOME", d / "fleet").set("KELTO_DRIVE_BACKEND", lin_quorl_bin());
  const auto call = [](const std::string& name, Json args) { return Json{{"name", name}, {"arguments", args}}; };
  const Json plan = {
      {"sessions",
       {{{"command", binary_dir() + "/kelto-mcp"},
         {"args", {"--local"}},
         {"env", env_json(env)},
         {"calls",
          {call("mouse_down", {{"x", wx + 10}, {"y", wy + 20}}),                                          // 0
           call("mouse_up", {{"x", wx + 110}, {"y", wy + 120}}),                                          // 1
           call("scroll", {{"direction", "right"}, {"steps", 2}, {"x", wx + 30}, {"y", wy + 40}}),        // 2
           call("click", {{"x", wx + 50}, {"y", wy + 60}, {"count", 3}, {"modifiers", {"ctrl", "shift"}}}),  // 3
           call("hold_key", {{"keys", "shift"}, {"duration_ms", 300}}),                                    // 4
           call("cursor_position", Json::object()),                                                        // 5
           call("zoom", {{"x", wx}, {"y", wy}, {"width", 200}, {"height", 100}}),                         // 6
           call("wait", {{"duration_ms", 200}}),                                                           // 7
           call("wait", {{"title", "Action Probe"}, {"timeout_s", 5}})}}}}}};                             // 8
  const Json report = run_mcp_client(plan, d.path());
  ASSERT_EQ(report["sessions"].size(), 1u) << report.dump().substr(0, 2000);
  const Json& s = report["sessions"][0];
  EXPECT_EQ(s["schemaErrors"], Json::array());
  const Json& r = s["results"];
  ASSERT_EQ(r.size(), 9u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(r[i]["ok"]) << i << ": " << r[i].dump().substr(0, 500);
    EXPECT_FALSE(r[i]["result"].value("isError", false)) << i << ": " << text_of(r[i]["result"]) << "\n" << s["stderr"];
  }
  const auto of = [&](std::initializer_list<int> types) {
    std::vector<ProbeEvent> out;
    for (const auto& e : w.events()) {
      if (std::find(types.begin(), types.end(), e.type) != types.end()) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(w.wait_until([&](const auto&) { return of({KeyRelease}).size() >= 3; }));
  const auto b = of({ButtonPress, ButtonRelease});
  ASSERT_EQ(b.size(), 12u);  // a press and a release, 2 sideways notches, 3 clicks: each down and up
  EXPECT_EQ(std::tuple(b[0].type, b[0].button, b[0].x, b[0].y), std::tuple(ButtonPress, 1u, 10, 20));
  EXPECT_EQ(std::tuple(b[1].type, b[1].button, b[1].x, b[1].y), std::tuple(ButtonRelease, 1u, 110, 120));
  for (int i = 2; i < 6; ++i) EXPECT_EQ(std::tuple(b[i].button, b[i].x, b[i].y), std::tuple(7u, 30, 40)) << i;
  for (int i = 6; i < 12; ++i) {
    EXPECT_EQ(std::tuple(b[i].button, b[i].x, b[i].y), std::tuple(1u, 50, 60)) << i;
    if (b[i].type == ButtonPress) {
      EXPECT_EQ(b[i].state & (ControlMask | ShiftMask), static_cast<unsigned>(ControlMask | ShiftMask));
    }
  }
  // ctrl and shift for the clicks, then shift held on its own.
  const auto k = of({KeyPress, KeyRelease});
  ASSERT_EQ(k.size(), 6u);
  EXPECT_EQ(std::tuple(k[4].type, k[4].keysym), std::tuple(KeyPress, static_cast<unsigned long>(XK_Shift_L)));
  EXPECT_EQ(std::tuple(k[5].type, k[5].keysym), std::tuple(KeyRelease, static_cast<unsigned long>(XK_Shift_L)));
  EXPECT_GE(r[4]["ms"].get<long>(), 300);
  EXPECT_EQ(r[5]["result"]["structuredContent"]["x"], wx + 50);
  EXPECT_EQ(r[5]["result"]["structuredContent"]["y"], wy + 60);
  EXPECT_EQ(image_size(r[6]["result"]), std::make_pair(200u, 100u));
  EXPECT_EQ(r[6]["result"]["structuredContent"]["x"], wx);
  EXPECT_GE(r[7]["ms"].get<long>(), 200);
  char padded[32];
  std::snprintf(padded, sizeof padded, "0x%08lx", w.id());
  EXPECT_EQ(r[8]["result"]["structuredContent"]["window"], padded);
}

// Every value of a tool's arguments reaches the application as that value, whatever it looks
// like: a GTK 3 window on the accessibility bus, driven through the SDK's client.
TEST(McpRealClient, ValuesThatLookLikeFlagsReachTheApplicationAsValues) {
  XSession x(1024, 768);
  SessionBus bus;
  const Env desk = bus.env(x.env());
  ProbeApp app(desk, "gtk3", "Probe flags");
  const auto lq = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{lin_quorl_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = desk;
    o.timeout_s = 30;
    return run(argv, o);
  };
  Json entry;
  for (int i = 0; i < 150 && entry.is_null(); ++i) {
    const RunResult r = lq({"find", "--app", "probe-gtk3", "--role", "text", "--json"});
    if (r.status == 0) {
      const Json found = Json::parse(r.out, nullptr, false);
      if (found.is_object() && found.contains("elements") && !found["elements"].empty()) entry = found["elements"][0];
    }
    if (entry.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(entry.is_object()) << "the probe window is not on the accessibility bus";
  const RunResult button_found = lq({"find", "--app", "probe-gtk3", "--role", "push button", "--name", "Press me"});
  ASSERT_EQ(button_found.status, 0) << button_found.err;
  const std::string button = button_found.out.substr(0, button_found.out.find(' '));
  const std::string id = entry["id"];
  const Json& box = entry["box"];
  const int cx = box["x"].get<int>() + box["width"].get<int>() / 2;
  const int cy = box["y"].get<int>() + box["height"].get<int>() / 2;

  TempDir d;
  const Env env = Env(desk).set("KELTO_HOME", d / "fleet").set("KELTO_DRIVE_BACKEND", lin_quorl_bin());
  const auto call = [](const std::string& name, Json args) { return Json{{"name", name}, {"arguments", args}}; };
  const Json plan = {
      {"sessions",
       {{{"command", binary_dir() + "/kelto-mcp"},
         {"args", {"--local"}},
         {"env", env_json(env)},
         {"calls",
          {call("press", {{"element", "--name"}, {"action", "Press me"}}),        // 0
           call("set_text", {{"element", id}, {"text", "--json"}}),              // 1
           call("text", {{"element", id}}),                                      // 2
           call("text", {{"element", "--help"}}),                                // 3
           call("find", {{"app", "probe-gtk3"}, {"name", "--json"}}),            // 4
           call("set_text", {{"element", id}, {"text", "--"}}),                  // 5
           call("text", {{"element", id}}),                                      // 6
           call("press", {{"element", button}, {"action", "--json"}}),           // 7
           call("focus", {{"title", "--json"}}),                                 // 8
           call("screenshot", {{"title", "--json"}}),                            // 9
           call("tree", {{"app", "--json"}}),                                    // 10
           call("key", {{"keys", {"--help"}}}),                                  // 11
           call("set_text", {{"element", id}, {"text", ""}}),                    // 12
           call("focus", {{"title", "Probe flags"}}),                            // 13
           call("click", {{"x", cx}, {"y", cy}}),                                // 14
           call("type", {{"text", "--json --"}}),                                // 15
           call("set_text", {{"element", id}, {"text", std::string("pass\0word", 9)}}),  // 16
           call("text", {{"element", id}}),                                      // 17
           call("screenshot", {{"title", "Probe flags"}, {"max_width", 100}}),   // 18
           call("wait", {{"element", {{"app", "probe-gtk3"}, {"role", "push button"}}}, {"timeout_s", 5}}),  // 19
           call("wait", {{"element", {{"app", "probe-gtk3"}, {"name", "Never there"}}}, {"timeout_s", 1}}),  // 20
           call("set_text", {{"element", id}, {"text", "a\tb\x1b[2Jc\x07"}}),     // 21
           call("text", {{"element", id}})}}}}}};                                  // 22
  const Json report = run_mcp_client(plan, d.path());
  ASSERT_EQ(report["sessions"].size(), 1u) << report.dump().substr(0, 2000);
  const Json& s = report["sessions"][0];
  EXPECT_EQ(s["schemaErrors"], Json::array());
  const Json& r = s["results"];
  ASSERT_EQ(r.size(), 23u);
  const auto says = [&](std::size_t i, const std::string& text) {
    EXPECT_TRUE(r[i]["ok"]) << i << ": " << r[i].dump().substr(0, 500);
    EXPECT_EQ(r[i]["result"].value("isError", false), true) << i << ": " << r[i].dump().substr(0, 500);
    const std::string got = text_of(r[i]["result"]);
    EXPECT_NE(got.find(text), std::string::npos) << i << ": " << got;
    EXPECT_EQ(got.find("unknown flag"), std::string::npos) << i << ": " << got;
  };
  const auto done = [&](std::size_t i) {
    EXPECT_TRUE(r[i]["ok"]) << i << ": " << r[i].dump().substr(0, 500);
    EXPECT_FALSE(r[i]["result"].value("isError", false)) << i << ": " << text_of(r[i]["result"]) << "\n" << s["stderr"];
  };
  says(0, "bad element id \"--name\"");
  done(1);
  EXPECT_EQ(r[2]["result"]["structuredContent"]["text"], "--json");
  says(3, "bad element id \"--help\"");
  says(4, "no element matches");
  done(5);
  EXPECT_EQ(r[6]["result"]["structuredContent"]["text"], "--");
  says(7, "has no action \"--json\"");
  says(8, "\"--json\"");
  says(9, "\"--json\"");
  says(10, "no application named \"--json\"");
  says(11, "unknown key name \"--help\"");
  for (const std::size_t i : {12, 13, 14, 15}) done(i);
  says(16, "arguments.text holds a NUL character");
  EXPECT_EQ(r[17]["result"]["structuredContent"]["text"], "--json --");
  done(18);
  EXPECT_EQ(r[18]["result"]["structuredContent"]["original_width"], 320) << r[18].dump().substr(0, 500);
  // wait for an element: one that is there at once, one that never comes.
  done(19);
  EXPECT_EQ(r[19]["result"]["structuredContent"]["element"]["name"], "Press me") << r[19].dump().substr(0, 500);
  says(20, "no element matched within 1 s");
  EXPECT_GE(r[20]["ms"].get<long>(), 1000);
  // An application's text reaches the client exactly, control characters and all.
  done(21);
  EXPECT_EQ(r[22]["result"]["structuredContent"]["text"], "a\tb\x1b[2Jc\x07") << r[22].dump().substr(0, 500);
  // The button named "Press me" was never pressed.
  EXPECT_EQ(lq({"text", "--app", "probe-gtk3", "--role", "label"}).out, "idle\n");
}

// The loop an agent runs: look, act, look again. On a 1920x1080 screen, a click at the centre of
// a button as the model sees it in a 1280x720 screenshot presses it; a snapshot's references
// press, type into and check its GTK 3 elements, and go stale with the next snapshot.
TEST(McpRealClient, AnAgentActsWhereItLooksInTheScaledImageAndBySnapshotReferences) {
  XSession x(1920, 1080);
  SessionBus bus;
  const Env desk = bus.env(x.env());
  ProbeApp app(desk, "gtk3", "Probe agent");
  const auto lq = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{lin_quorl_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = desk;
    o.timeout_s = 30;
    return run(argv, o);
  };
  Json button;
  for (int i = 0; i < 150 && button.is_null(); ++i) {
    const RunResult r = lq({"find", "--app", "probe-gtk3", "--role", "push button", "--name", "Press me", "--json"});
    const Json found = Json::parse(r.out, nullptr, false);
    if (r.status == 0 && found.is_object() && !found["elements"].empty()) button = found["elements"][0];
    if (button.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(button.is_object()) << "the probe window is not on the accessibility bus";
  // The button's centre as the model sees it in the image scaled by 1280 / 1920.
  const Json& box = button["box"];
  const int ix = (box["x"].get<int>() * 2 + box["width"].get<int>()) / 3;
  const int iy = (box["y"].get<int>() * 2 + box["height"].get<int>()) / 3;

  TempDir d;
  const Env env = Env(desk).set("KELTO_HOME", d / "fleet").set("KELTO_DRIVE_BACKEND", lin_quorl_bin());
  const auto call = [](const std::string& name, Json args) { return Json{{"name", name}, {"arguments", args}}; };
  const Json plan = {
      {"sessions",
       {{{"command", binary_dir() + "/kelto-mcp"},
         {"args", {"--local"}},
         {"env", env_json(env)},
         {"calls",
          {call("screenshot", {{"max_width", 1280}}),                                                       // 0
           call("click", {{"x", ix}, {"y", iy}, {"space", "screenshot"}, {"screenshot_after_ms", 100}}),   // 1
           call("focus", {{"title", "Probe agent"}}),                                                       // 2
           call("snapshot", Json::object()),                                                                // 3
           call("click", {{"element", "$ref:3:push button:Press me"}, {"snapshot_after", true}}),          // 4
           call("press", {{"element", "$ref:3:push button:Press me"}}),                                    // 5
           call("type", {{"element", "$ref:4:text:"}, {"text", "typed here"}}),                            // 6
           call("click", {{"element", "$ref:4:check box:Option"}}),                                        // 7
           call("snapshot", {{"roles", {"text", "check box", "label"}}}),                                  // 8
           call("text", {{"element", "$ref:8:text:"}}),                                                     // 9
           call("click", {{"x", 1429}, {"y", 0}, {"space", "screenshot"}}),                                // 10
           call("screenshot", Json::object())}}}}}};                                                        // 11
  const Json report = run_mcp_client(plan, d.path());
  ASSERT_EQ(report["sessions"].size(), 1u) << report.dump().substr(0, 2000);
  const Json& s = report["sessions"][0];
  EXPECT_EQ(s["schemaErrors"], Json::array());
  const Json& r = s["results"];
  ASSERT_EQ(r.size(), 12u);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_TRUE(r[i]["ok"]) << i << ": " << r[i].dump().substr(0, 800);
  const auto fine = [&](std::size_t i) -> const Json& {
    EXPECT_FALSE(r[i]["result"].value("isError", false)) << i << ": " << text_of(r[i]["result"]) << "\n" << s["stderr"];
    return r[i]["result"]["structuredContent"];
  };
  const auto named = [](const Json& elements, const std::string& role, const std::string& name) {
    for (const auto& e : elements) {
      if (e["role"] == role && e["name"] == name) return e;
    }
    return Json();
  };
  EXPECT_EQ(fine(0)["width"], 1280);
  EXPECT_EQ(fine(0)["height"], 720);
  // The click in the image's space pressed the button; the screenshot after it is fitted.
  EXPECT_EQ(fine(1)["screenshot"]["width"], 1429) << r[1].dump().substr(0, 500);
  EXPECT_EQ(image_size(r[1]["result"]), std::make_pair(1429u, 804u));
  fine(2);
  const Json& first = fine(3);
  EXPECT_FALSE(named(first["elements"], "label", "pressed 1").is_null()) << first.dump().substr(0, 2000);
  EXPECT_EQ(named(first["elements"], "push button", "Press me")["box"], box);
  // By reference, with the snapshot after it: the second press, seen.
  const Json& after = fine(4);
  EXPECT_FALSE(named(after["snapshot"]["elements"], "label", "pressed 2").is_null()) << after.dump().substr(0, 2000);
  // The first snapshot's reference is stale now: an error naming it, and nothing pressed.
  const std::string stale = named(first["elements"], "push button", "Press me")["ref"];
  EXPECT_EQ(r[5]["result"]["isError"], true);
  EXPECT_NE(text_of(r[5]["result"]).find("reference " + stale + " is from an earlier snapshot of local"),
            std::string::npos) << text_of(r[5]["result"]);
  fine(6);
  fine(7);
  const Json& last = fine(8);
  EXPECT_EQ(named(last["elements"], "text", "")["value"], "typed here") << last.dump().substr(0, 2000);
  const Json option_states = named(last["elements"], "check box", "Option")["states"];
  EXPECT_NE(std::ranges::find(option_states, "checked"), option_states.end()) << option_states;
  EXPECT_TRUE(named(last["elements"], "push button", "Press me").is_null());
  EXPECT_EQ(fine(9)["text"], "typed here");
  // A point outside the last image (the fitted one taken after the click) is refused by name.
  EXPECT_EQ(r[10]["result"]["isError"], true);
  EXPECT_NE(text_of(r[10]["result"]).find("x 1429 is outside the last image of local (1429x804)"), std::string::npos)
      << text_of(r[10]["result"]);
  EXPECT_EQ(fine(11)["width"], 1429);
  // What arrived in the window.
  EXPECT_EQ(lq({"text", "--app", "probe-gtk3", "--role", "label"}).out, "pressed 2\n");
  EXPECT_EQ(lq({"text", "--app", "probe-gtk3", "--role", "text"}).out, "typed here\n");
}

}  // namespace
}  // namespace kelto::testing
