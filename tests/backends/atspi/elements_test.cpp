// Element commands against real toolkits: a window of the tests' own (a button that writes to a
// label, an entry, a check box) in GTK 3, GTK 4 and Qt 5, under Xvfb + openbox with a private
// session bus whose accessibility bus starts by itself. The same steps for each toolkit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <optional>
#include <thread>

#include "backends/atspi/probe_session.hpp"
#include "backends/linux/x_session.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Kit {
  const char* name;
  const char* app;  // as it names itself on the bus
};

class Elements : public ::testing::TestWithParam<Kit> {
 protected:
  XSession x{1024, 768};
  SessionBus bus;
  Env env = bus.env(x.env());

  RunResult lq(const std::vector<std::string>& args, const Env& e) {
    std::vector<std::string> argv{lin_quorl_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = e;
    o.timeout_s = 30;
    return run(argv, o);
  }
  RunResult lq(const std::vector<std::string>& args) { return lq(args, env); }

  std::string first_id(const std::vector<std::string>& query) {
    std::vector<std::string> args{"find", "--app", GetParam().app};
    args.insert(args.end(), query.begin(), query.end());
    const RunResult r = lq(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
  }

  std::string label() {
    const RunResult r = lq({"text", "--app", GetParam().app, "--role", "label"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Polls the label: toolkits update their elements shortly after the action.
  bool label_becomes(const std::string& want) {
    for (int i = 0; i < 40; ++i) {
      if (label() == want + "\n") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::optional<json> find_node(const json& j, const std::string& role) {
    if (j.is_object() && j.value("role", "") == role) return j;
    for (const auto& part : {std::string("windows"), std::string("children"), std::string("apps")}) {
      if (j.is_object() && j.contains(part)) {
        for (const auto& c : j[part]) {
          if (auto f = find_node(c, role)) return f;
        }
      }
    }
    return std::nullopt;
  }

  bool checked() {
    const RunResult r = lq({"tree", "--app", GetParam().app, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto box = find_node(json::parse(r.out, nullptr, false), "check box");
    EXPECT_TRUE(box.has_value()) << r.out;
    if (!box) return false;
    for (const auto& s : (*box)["states"]) {
      if (s == "checked") return true;
    }
    return false;
  }

  // Starts the probe window and waits until it is on the bus (GTK 4's moved away from the
  // screen's corner, so that a window-relative box would miss).
  void start_probe(std::optional<ProbeApp>& started, const std::string& title,
                   const std::vector<std::string>& more = {}, std::string app = "") {
    if (app.empty()) app = GetParam().app;
    started.emplace(env, GetParam().name, title, more);
    if (std::string(GetParam().name) == "gtk4") {
      x.must_run({"xdotool", "search", "--sync", "--name", title, "windowmove", "--sync", "230", "170"});
    }
    // Toolkits register on the bus on their own time (Qt after its first frame).
    // A Qt application that started as the bus was busy may never register: one more start.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto registered = std::chrono::steady_clock::now() + 15s;
      while (lq({"find", "--app", app, "--role", "push button"}).status != 0 &&
             std::chrono::steady_clock::now() < registered) {
        std::this_thread::sleep_for(100ms);
      }
      if (lq({"find", "--app", app, "--role", "push button"}).status == 0 || attempt == 1) break;
      started.reset();
      started.emplace(env, GetParam().name, title, more);
    }
  }
};

TEST_P(Elements, FindPressTextSetTextCheckClickStaleAndStopped) {
  const std::string title = std::string("Probe ") + GetParam().name;
  std::optional<ProbeApp> started;
  start_probe(started, title);
  ProbeApp& app = *started;

  // check, through lin-quorl, tells of the accessibility bus.
  RunResult r = lq({"check"});
  EXPECT_NE(r.out.find("ok accessibility bus: reachable"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(r.out.find("ok accessibility: on") != std::string::npos ||
              r.out.find("warn accessibility: off") != std::string::npos)
      << r.out;

  // find by role (dashed or spaced) and name; exit 1 when nothing matches.
  const std::string button = first_id({"--role", "push-button", "--name", "Press me"});
  ASSERT_FALSE(button.empty());
  EXPECT_EQ(first_id({"--role", "push button", "--name-re", "^Press"}), button);
  EXPECT_EQ(lq({"find", "--app", GetParam().app, "--name", "No such thing"}).status, 1);

  // press performs the default action; the label says so.
  r = lq({"press", button, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out, nullptr, false).value("done", ""), "action") << r.out;
  EXPECT_TRUE(label_becomes("pressed 1"));

  // set-text is exact for any Unicode.
  const std::string entry = first_id({"--role", "text"});
  r = lq({"set-text", entry, "héllo ✓ 日本"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = lq({"text", entry});
  EXPECT_EQ(r.out, "héllo ✓ 日本\n") << r.err;

  // The check box's state flips (by its action, or a click where it offers none).
  EXPECT_FALSE(checked());
  r = lq({"press", "--app", GetParam().app, "--role", "check box", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  bool flipped = false;
  for (int i = 0; i < 30 && !flipped; ++i) {
    flipped = checked();
    if (!flipped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(flipped) << r.out;

  // click --element goes through the pointer, at the box's centre on screen; a click at the
  // centre of the box that find prints lands on the button too (the window is away from the
  // screen's corner, so a box within the window would miss).
  r = lq({"click", "--element", "--app", GetParam().app, "--role", "push button", "--name", "Press me"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(label_becomes("pressed 2"));
  r = lq({"find", "--app", GetParam().app, "--role", "push button", "--name", "Press me", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("elements")) << r.out;
  const json found = doc["elements"];
  ASSERT_TRUE(found.is_array() && found.size() == 1 && found[0].contains("box")) << r.out;
  const json b = found[0]["box"];
  EXPECT_GE(b["x"].get<int>(), 230) << r.out;
  r = lq({"click", std::to_string(b["x"].get<int>() + b["width"].get<int>() / 2),
          std::to_string(b["y"].get<int>() + b["height"].get<int>() / 2)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(label_becomes("pressed 3"));

  // The window rebuilt: the old button's id is stale.
  ::kill(app.pid(), SIGUSR1);
  std::this_thread::sleep_for(1s);
  r = lq({"text", button});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("no such element"), std::string::npos) << r.err;

  // A stopped application fails the call within its deadline, named.
  ::kill(app.pid(), SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  r = lq({"find", "--role", "push button", "--name", "Press me"}, Env(env).set("LIN_QUORL_BUS_DEADLINE_MS", "1500"));
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(app.pid(), SIGCONT);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("pid " + std::to_string(app.pid())), std::string::npos) << r.err;
  EXPECT_LT(took, 5s);
}

// The element commands reach an application only through the bus: a connection made to its own
// socket stays in it (GTK 3's bridge keeps it, and a main-loop source for it, until it exits),
// so that every run would leave the application slower and larger.
TEST_P(Elements, CommandsReachTheApplicationOnlyThroughTheBus) {
  if (run({"sh", "-c", "command -v strace"}).status != 0) GTEST_SKIP() << "needs strace";
  std::optional<ProbeApp> started;
  start_probe(started, std::string("Probe ") + GetParam().name);
  const std::string runtime = env.vars.at("XDG_RUNTIME_DIR");
  std::string session = env.vars.at("DBUS_SESSION_BUS_ADDRESS");
  session = session.substr(session.find('=') + 1);
  session = session.substr(0, session.find(','));
  TempDir d;
  auto traced = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"strace", "-f", "-qq", "-e", "trace=connect", "-o", d / "trace", lin_quorl_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = env;
    o.timeout_s = 60;
    return run(argv, o);
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tree", "--app", GetParam().app, "--json"},
        std::vector<std::string>{"find", "--app", GetParam().app, "--role", "push button", "--all", "--json"},
        std::vector<std::string>{"text", "--app", GetParam().app, "--role", "label"}}) {
    const RunResult r = traced(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    std::istringstream trace(read_file(d / "trace"));
    bool reached_bus = false;  // the trace saw the connections at all
    for (std::string line; std::getline(trace, line);) {
      auto at = line.find("sun_path=");
      if (at == std::string::npos) continue;
      at += 9;
      if (line[at] == '@') ++at;  // an abstract socket
      const std::string path = line.substr(at + 1, line.find('"', at + 1) - at - 1);
      const bool bus = path == session || path.starts_with(runtime + "/at-spi/");
      const bool display = path.starts_with("/tmp/.X11-unix/");
      EXPECT_TRUE(bus || display) << args[0] << " connected to " << path;
      reached_bus = reached_bus || path.starts_with(runtime + "/at-spi/");
    }
    EXPECT_TRUE(reached_bus) << args[0] << ": no connection to the accessibility bus traced";
  }
}

// What the application's cache gives is what asking each element gives: the same ids, roles,
// names, states, boxes and actions, in the same order, and again once the window has rebuilt its
// widgets (the cache drops the old objects and takes the new ones).
TEST_P(Elements, CachedTreeIsTheWalkedTree) {
  std::optional<ProbeApp> started;
  start_probe(started, std::string("Probe ") + GetParam().name);
  const Env each = Env(env).set("LIN_QUORL_BUS_CACHE", "0");
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tree", "--app", GetParam().app, "--json"},
          std::vector<std::string>{"find", "--app", GetParam().app, "--role", "push button", "--all", "--json"}}) {
      const RunResult cached = lq(args);
      const RunResult walked = lq(args, each);
      ASSERT_EQ(cached.status, 0) << cached.err;
      ASSERT_EQ(walked.status, 0) << walked.err;
      const json a = json::parse(cached.out, nullptr, false), b = json::parse(walked.out, nullptr, false);
      EXPECT_FALSE(a.is_discarded()) << cached.out;
      EXPECT_EQ(a, b) << args[0] << ", round " << round << ": " << json::diff(b, a).dump();
    }
    ::kill(started->pid(), SIGUSR1);
    std::this_thread::sleep_for(1s);
  }
}

// What one application shows cannot take the element commands down, nor hold them up: a GTK 3
// window (or two) of the tests' own.
class OneToolkit : public Elements {
 protected:
  struct Timed {
    RunResult r;
    std::chrono::steady_clock::duration took;
  };
  Timed timed(const std::vector<std::string>& args, const Env& e) {
    const auto start = std::chrono::steady_clock::now();
    RunResult r = lq(args, e);
    return {std::move(r), std::chrono::steady_clock::now() - start};
  }
  Timed timed(const std::vector<std::string>& args) { return timed(args, env); }
};

// A name of 300,000 characters, and patterns that would backtrack through it without end: each
// answers within the deadline, and one that goes beyond its limits fails naming the element.
TEST_P(OneToolkit, LongNamesAndRunawayPatternsEndWithinTheDeadline) {
  std::optional<ProbeApp> started;
  start_probe(started, "Long names", {"--long-name", "300000"});
  struct Case {
    const char* pattern;
    int status;
    const char* says;  // on standard output when found, else on standard error
  };
  for (const Case& c : {Case{".*Save", 0, "aSave\" (probe-gtk3 (pid "}, Case{"H.*", 0, "aSave\" (probe-gtk3 (pid "},
                        Case{"^H+$", 1, "no element matches"},
                        Case{"(a|aa)+$", 1, "gave up on the name of element :"}}) {
    const Timed t = timed({"find", "--app", "probe-gtk3", "--name-re", c.pattern});
    EXPECT_EQ(t.r.status, c.status) << c.pattern << ": " << t.r.err;
    EXPECT_NE((c.status == 0 ? t.r.out : t.r.err).find(c.says), std::string::npos) << c.pattern << ": " << t.r.err;
    EXPECT_LT(t.took, 3s) << c.pattern;
    if (c.status == 0) {
      EXPECT_GT(t.r.out.size(), 300000u) << c.pattern << ": the name is given whole";
    }
  }
  // A pattern that does not compile is a usage error.
  const RunResult bad = lq({"find", "--name-re", "(unclosed"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("bad regular expression \"(unclosed\" for --name-re"), std::string::npos) << bad.err;

  // kelto mcp's find tool says the same.
  auto call = [](int id, const char* pattern) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "find"}, {"arguments", {{"app", "probe-gtk3"}, {"name_re", pattern}}}}}}
               .dump() + "\n";
  };
  RunOptions o;
  o.env = Env(env).set("KELTO_DRIVE_BACKEND", lin_quorl_bin());
  o.input = json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                 {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}}.dump() +
            "\n" + call(1, ".*Save") + call(2, "(a|aa)+$");
  o.timeout_s = 60;
  const RunResult mcp = run({binary_dir() + "/kelto-mcp", "--local"}, o);
  std::map<int, json> answers;
  std::istringstream lines(mcp.out);
  for (std::string l; std::getline(lines, l);) {
    const json a = json::parse(l, nullptr, false);
    if (a.is_object() && a.contains("id")) answers[a["id"].get<int>()] = a;
  }
  ASSERT_EQ(answers.size(), 3u) << mcp.out << mcp.err;
  const json& found = answers[1]["result"];
  EXPECT_FALSE(found.value("isError", false)) << found.dump().substr(0, 500);
  const std::string name = found["structuredContent"]["result"]["elements"][0].value("name", "");
  EXPECT_EQ(name.size(), 300000u);
  EXPECT_TRUE(name.ends_with("aSave"));
  const json& gave_up = answers[2]["result"];
  EXPECT_TRUE(gave_up.value("isError", false));
  EXPECT_NE(gave_up.dump().find("gave up on the name of element :"), std::string::npos) << gave_up.dump().substr(0, 500);
}

// One application stopped: a command naming the other never waits on it, and one over every
// application answers with the other's elements, naming the stopped one as left out.
TEST_P(OneToolkit, AStoppedApplicationIsLeftOutAndNamed) {
  std::optional<ProbeApp> stopped, live;
  start_probe(stopped, "Stopped probe", {"--name", "probe-stopped"}, "probe-stopped");
  start_probe(live, "Live probe", {"--name", "probe-live"}, "probe-live");
  x.must_run({"xdotool", "search", "--sync", "--name", "Live probe", "windowactivate", "--sync"});
  ::kill(stopped->pid(), SIGSTOP);
  const std::string pid = "pid " + std::to_string(stopped->pid());

  Timed t = timed({"find", "--app", "probe-live", "--role", "push button", "--name", "Press me"});
  ASSERT_EQ(t.r.status, 0) << t.r.err;
  EXPECT_LT(t.took, 1s);
  const std::string button = t.r.out.substr(0, t.r.out.find(' '));
  t = timed({"press", button});
  EXPECT_EQ(t.r.status, 0) << t.r.err;
  EXPECT_LT(t.took, 1s);
  EXPECT_EQ(lq({"text", "--app", "probe-live", "--role", "label"}).out, "pressed 1\n");
  // tree shows the active window, whose application alone it asks.
  t = timed({"tree", "--json"});
  ASSERT_EQ(t.r.status, 0) << t.r.err;
  EXPECT_EQ(json::parse(t.r.out, nullptr, false).value("app", ""), "probe-live") << t.r.out;
  EXPECT_LT(t.took, 1s);

  const Env short_deadline = Env(env).set("LIN_QUORL_BUS_DEADLINE_MS", "1500");
  t = timed({"find", "--role", "push button", "--name", "Press me", "--all", "--json"}, short_deadline);
  ASSERT_EQ(t.r.status, 0) << t.r.err;
  EXPECT_LT(t.took, 3s);
  const json j = json::parse(t.r.out, nullptr, false);
  ASSERT_EQ(j["elements"].size(), 1u) << t.r.out;
  EXPECT_EQ(j["elements"][0]["app"], "probe-live");
  EXPECT_EQ(j["elements"][0]["id"], button);
  ASSERT_EQ(j["skipped"].size(), 1u) << t.r.out;
  EXPECT_EQ(j["skipped"][0]["pid"], stopped->pid());
  EXPECT_EQ(j["skipped"][0]["why"], "did not answer within 1.5 s");
  // The text form says so on standard error; naming only the stopped one finds nothing.
  RunResult r = lq({"find", "--role", "push button", "--name", "Press me"}, short_deadline);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(probe-live (pid "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("left out python3 (" + pid + "), which did not answer within 1.5 s"), std::string::npos) << r.err;
  r = lq({"find", "--app", "probe-stopped", "--role", "push button"}, short_deadline);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no application named \"probe-stopped\" on the accessibility bus answered (left out: python3 (" +
                       pid + ")"),
            std::string::npos)
      << r.err;
}

// tree and find without --app take the window that `windows` marks active, and follow it.
TEST_P(OneToolkit, TreeAndFindTakeTheWindowThatWindowsMarksActive) {
  std::optional<ProbeApp> a, b;
  start_probe(a, "Probe A", {"--name", "probe-a"}, "probe-a");
  start_probe(b, "Probe B", {"--name", "probe-b"}, "probe-b");
  for (const auto& [title, app] : {std::pair{"Probe A", "probe-a"}, std::pair{"Probe B", "probe-b"}}) {
    ASSERT_EQ(lq({"focus", "--title", title}).status, 0);
    const RunResult windows = lq({"windows", "--json"});
    ASSERT_EQ(windows.status, 0) << windows.err;
    long active = -1;
    for (const auto& w : json::parse(windows.out, nullptr, false)) {
      if (w.value("active", false)) active = w.value("pid", -1L);
    }
    const RunResult tree = lq({"tree", "--json"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    const json t = json::parse(tree.out, nullptr, false);
    EXPECT_EQ(t.value("app", ""), app) << tree.out;
    EXPECT_EQ(t.value("pid", -2L), active) << windows.out;
    EXPECT_EQ(t["windows"].size(), 1u);
    EXPECT_EQ(t["windows"][0].value("name", ""), title);
    // Both windows have the button: the active one's comes first.
    const RunResult found = lq({"find", "--role", "push button", "--name", "Press me"});
    EXPECT_NE(found.out.find(std::string("(") + app + " (pid "), std::string::npos) << found.out;
  }
}

// `text` writes an application's text to a terminal: its control characters escaped, as find
// and tree show them; --json carries it exactly.
TEST_P(OneToolkit, TextShowsControlCharactersEscaped) {
  std::optional<ProbeApp> started;
  start_probe(started, "Probe text");
  const std::string entry = first_id({"--role", "text"});
  const std::string hostile = "\x1b]0;owned\x07red\x1b[2J done";
  ASSERT_EQ(lq({"set-text", entry, hostile}).status, 0);
  RunResult r = lq({"text", entry});
  EXPECT_EQ(r.out, "\"\\u{1b}]0;owned\\u{7}red\\u{1b}[2J done\"\n") << r.err;
  r = lq({"text", entry, "--json"});
  EXPECT_EQ(json::parse(r.out, nullptr, false).value("text", ""), hostile) << r.out;
  ASSERT_EQ(lq({"set-text", entry, "plain\ttabbed \"quoted\" \\"}).status, 0);
  EXPECT_EQ(lq({"text", entry}).out, "plain\ttabbed \"quoted\" \\\n");
}

INSTANTIATE_TEST_SUITE_P(Toolkits, OneToolkit, ::testing::Values(Kit{"gtk3", "probe-gtk3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// `kelto drive --node` through sshd and keltod: a button pressed in a GTK window on the peer,
// its label read back.
TEST(RemoteElements, PressAButtonOnThePeerAndReadTheLabel) {
  XSession x(1024, 768);
  SessionBus bus;
  const Env desk = bus.env(x.env());
  TempDir d;
  std::filesystem::create_directories(d / "peer/bin");
  std::filesystem::create_symlink(binary_dir() + "/kelto", d / "peer/bin/kelto");
  std::filesystem::create_symlink(lin_quorl_bin(), d / "peer/bin/lin-quorl");
  const std::string key = make_ed25519_key(d / "keys", "id_ed25519");
  write_allowed_signers(d / "allowed_signers", "studio", key);
  write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");
  SshdOptions options;
  options.session_env = {{"PATH", d / "peer/bin" + ":/usr/bin:/bin"},
                         {"KELTO_HOME", d / "peer/fleet"},
                         {"KELTO_DRIVE_BACKEND", d / "peer/bin/lin-quorl"}};
  auto sshd = LoopbackSshd::start(options);
  if (!sshd) GTEST_SKIP() << "no loopback sshd: " << sshd.error();

  ProbeApp app(desk, "gtk3", "Remote probe");
  KeltodOptions k;
  k.backend = d / "peer/bin/lin-quorl";
  k.allowed_signers = d / "allowed_signers";
  k.env = desk;
  Keltod keltod(d / "peer/fleet", d / "keltod.log", k);

  auto drive = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"kelto", "drive", "--node", "peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::clean()
                .set("PATH", (*sshd)->wrapper_dir() + ":" + (d / "peer/bin") + ":/usr/bin:/bin")
                .set("HOME", d / "requester")
                .set("KELTO_NODE", "studio")
                .set("KELTO_PEERS", d / "peers.json")
                .set("KELTO_DRIVE_SIGNING_KEY", key);
    o.timeout_s = 120;
    return run(argv, o);
  };
  const RunResult found = drive({"find", "--app", "probe-gtk3", "--role", "push button", "--name", "Press me"});
  ASSERT_EQ(found.status, 0) << found.err << keltod.log();
  const RunResult pressed = drive({"press", found.out.substr(0, found.out.find(' '))});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  std::string label;
  for (int i = 0; i < 30 && label != "pressed 1\n"; ++i) {
    label = drive({"text", "--app", "probe-gtk3", "--role", "label"}).out;
    if (label != "pressed 1\n") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(label, "pressed 1\n");
}

INSTANTIATE_TEST_SUITE_P(Toolkits, Elements,
                         ::testing::Values(Kit{"gtk3", "probe-gtk3"}, Kit{"gtk4", "probe-gtk4"}, Kit{"qt5", "probe-qt5"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::testing
