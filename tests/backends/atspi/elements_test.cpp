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
#include <nlohmann/json.hpp>
#include <sstream>
#include <optional>
#include <thread>

#include "backends/linux/x_session.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kProbe = std::string(KELTO_SOURCE_DIR) + "/tests/backends/atspi/probe_app.py";

// A private session bus (and through it the accessibility bus), gone with the object.
class SessionBus {
 public:
  SessionBus() {
    const std::string runtime = dir_.path() + "/run";
    write_file(runtime + "/.keep", "");
    ::chmod(runtime.c_str(), 0700);
    runtime_ = runtime;
    RunOptions o;
    o.env = Env::inherit().set("XDG_RUNTIME_DIR", runtime);
    const RunResult r = run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, o);
    if (r.status != 0) throw std::runtime_error("dbus-daemon: " + r.err);
    std::istringstream in(r.out);
    std::getline(in, address_);
    in >> pid_;
  }
  ~SessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  Env env(const Env& base) const {
    Env e = base;
    return e.set("DBUS_SESSION_BUS_ADDRESS", address_).set("XDG_RUNTIME_DIR", runtime_).unset("AT_SPI_BUS_ADDRESS")
        .unset("NO_AT_BRIDGE").set("GSK_RENDERER", "cairo").set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1")
        .set("GTK_A11Y", "atspi");
  }

 private:
  TempDir dir_;
  std::string address_, runtime_;
  pid_t pid_ = -1;
};

// The probe window of one toolkit, stopped when dropped.
class ProbeApp {
 public:
  ProbeApp(const Env& env, const std::string& kit, const std::string& title) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::clearenv();
      for (const auto& [k, v] : env.vars) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl("/usr/bin/python3", "python3", kProbe.c_str(), kit.c_str(), title.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);  // "ready" once shown
    ::close(fds[0]);
    if (n <= 0) throw std::runtime_error(kit + " probe did not start");
  }
  ~ProbeApp() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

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
  void start_probe(std::optional<ProbeApp>& started, const std::string& title) {
    started.emplace(env, GetParam().name, title);
    if (std::string(GetParam().name) == "gtk4") {
      x.must_run({"xdotool", "search", "--sync", "--name", title, "windowmove", "--sync", "230", "170"});
    }
    // Toolkits register on the bus on their own time (Qt after its first frame).
    // A Qt application that started as the bus was busy may never register: one more start.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto registered = std::chrono::steady_clock::now() + 15s;
      while (lq({"find", "--app", GetParam().app, "--role", "push button"}).status != 0 &&
             std::chrono::steady_clock::now() < registered) {
        std::this_thread::sleep_for(100ms);
      }
      if (lq({"find", "--app", GetParam().app, "--role", "push button"}).status == 0 || attempt == 1) break;
      started.reset();
      started.emplace(env, GetParam().name, title);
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
  const json found = json::parse(r.out, nullptr, false);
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
