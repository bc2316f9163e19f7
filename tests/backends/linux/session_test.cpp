// Which session lin-quorl takes itself to be in, and what a Wayland session that no
// implementation serves answers: the picker as a table over real sockets, lock files and
// processes, then the built binary against a compositor that offers none of the protocols an
// implementation speaks, while a reachable X server sits on DISPLAY, as XWayland would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/linux/x_session.hpp"
#include "backends/wayland/fake_compositor.hpp"
#include "common/helpers.hpp"
#include "desktop/session.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace d = lin_quorl::desktop;

// A Unix socket that this process listens on, as a compositor listens on its Wayland socket.
class Listener {
 public:
  explicit Listener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 128), 0);
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

// A child started with its own name, so that /proc/PID/comm says what a server would say.
class NamedProcess {
 public:
  NamedProcess(const TempDir& dir, const std::string& name) {
    const std::string bin = dir / name;
    std::filesystem::copy_file("/bin/sleep", bin);
    ::chmod(bin.c_str(), 0755);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(bin.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec, the child still carries this program's name.
    for (int i = 0; i < 200 && d::process_name(pid_) != name; ++i) std::this_thread::sleep_for(5ms);
  }
  ~NamedProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

d::Environment env_of(std::map<std::string, std::string> vars, const std::string& lock_dir,
                      const std::string& socket_dir) {
  d::Environment env;
  env.get = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  env.x_lock_dir = lock_dir;
  env.x_socket_dir = socket_dir;
  return env;
}

TEST(SessionPicker, TheEnvironmentNamesTheSession) {
  TempDir live;     // a compositor listens on wayland-0 here (this process)
  TempDir stale;    // wayland-0 is a leftover regular file
  TempDir empty;    // nothing at all
  TempDir locks;    // the X servers' lock files
  TempDir sockets;  // the X servers' sockets
  TempDir bins;
  Listener compositor(live / "wayland-0");
  write_file(stale / "wayland-0", "");
  NamedProcess xwayland(bins, "Xwayland");
  NamedProcess xorg(bins, "Xorg");
  // :5 is held by the compositor itself (as wlroots and mutter hold it), :6 by an Xwayland,
  // :7 by an Xorg of its own, :8 by nobody alive that serves anything here.
  write_file(locks / ".X5-lock", std::to_string(::getpid()) + "\n");
  write_file(locks / ".X6-lock", "      " + std::to_string(xwayland.pid()) + "\n");
  write_file(locks / ".X7-lock", "      " + std::to_string(xorg.pid()) + "\n");
  // :9 has no lock file (as with -displayfd), but the compositor listens on its socket.
  Listener x9(sockets / "X9");

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    d::SessionType type;
    std::string display;
    std::string socket;
    std::optional<std::string> xwayland;
  } cases[] = {
      {"nothing set", {{"XDG_RUNTIME_DIR", empty.path()}}, d::SessionType::Absent, "", "", std::nullopt},
      {"no runtime dir either", {}, d::SessionType::Absent, "", "", std::nullopt},
      {"DISPLAY alone", {{"DISPLAY", ":7"}, {"XDG_RUNTIME_DIR", empty.path()}}, d::SessionType::X11, ":7", "", std::nullopt},
      {"DISPLAY and an empty WAYLAND_DISPLAY", {{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", ""}}, d::SessionType::X11, ":7", "",
       std::nullopt},
      {"WAYLAND_DISPLAY alone", {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", empty.path()}},
       d::SessionType::Wayland, "wayland-1", empty / "wayland-1", std::nullopt},
      {"WAYLAND_DISPLAY as a path", {{"WAYLAND_DISPLAY", "/run/elsewhere/w"}}, d::SessionType::Wayland,
       "/run/elsewhere/w", "/run/elsewhere/w", std::nullopt},
      {"WAYLAND_DISPLAY beside its XWayland DISPLAY", {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":7"},
       {"XDG_RUNTIME_DIR", live.path()}}, d::SessionType::Wayland, "wayland-1", live / "wayland-1", ":7"},
      {"wayland-0 alone", {{"XDG_RUNTIME_DIR", live.path()}}, d::SessionType::Wayland, "wayland-0", live / "wayland-0",
       std::nullopt},
      {"wayland-0 that is no socket", {{"XDG_RUNTIME_DIR", stale.path()}}, d::SessionType::Absent, "", "", std::nullopt},
      {"wayland-0 and the compositor's own XWayland", {{"DISPLAY", ":5"}, {"XDG_RUNTIME_DIR", live.path()}},
       d::SessionType::Wayland, "wayland-0", live / "wayland-0", ":5"},
      {"wayland-0 and an Xwayland server, screen named", {{"DISPLAY", ":6.0"}, {"XDG_RUNTIME_DIR", live.path()}},
       d::SessionType::Wayland, "wayland-0", live / "wayland-0", ":6.0"},
      {"wayland-0 and XWayland found by its socket", {{"DISPLAY", ":9"}, {"XDG_RUNTIME_DIR", live.path()}},
       d::SessionType::Wayland, "wayland-0", live / "wayland-0", ":9"},
      {"wayland-0 beside an X server of its own", {{"DISPLAY", ":7"}, {"XDG_RUNTIME_DIR", live.path()}},
       d::SessionType::X11, ":7", "", std::nullopt},
      {"wayland-0 beside an X server without a lock here", {{"DISPLAY", ":8"}, {"XDG_RUNTIME_DIR", live.path()}},
       d::SessionType::X11, ":8", "", std::nullopt},
      {"wayland-0 beside a remote X display", {{"DISPLAY", "localhost:10.0"}, {"XDG_RUNTIME_DIR", live.path()}},
       d::SessionType::X11, "localhost:10.0", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const d::SessionChoice got = d::pick_session(env_of(c.env, locks.path(), sockets.path()));
    EXPECT_EQ(d::type_name(got.type), d::type_name(c.type));
    EXPECT_EQ(got.display, c.display);
    EXPECT_EQ(got.socket, c.socket);
    EXPECT_EQ(got.xwayland, c.xwayland);
  }
}

TEST(WaylandWithoutImplementation, EveryCommandAnswersNotAvailableAndCheckListsThem) {
  // A compositor that offers none of the protocols any implementation speaks.
  TempDir runtime;
  const std::string socket = "wayland-0";
  FakeCompositor compositor(runtime.path(), socket, {"wl_shm"});
  // A reachable X server on DISPLAY, as XWayland is: it must not be taken for the desktop.
  XSession x(640, 480, false);
  RunOptions o;
  o.env = Env::inherit()
              .set("XDG_RUNTIME_DIR", runtime.path())
              .set("WAYLAND_DISPLAY", socket)
              .set("DISPLAY", x.display())
              .unset("XDG_CURRENT_DESKTOP");
  const std::string bin = lin_quorl_bin();
  const std::string why = "no Wayland implementation for fake-compositor yet";

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"click", "1", "1"}, {"move", "5", "5"}, {"screen"}, {"cursor"}, {"type", "hi"},
        {"key", "ctrl+l"}, {"windows"}, {"focus", "0x123"}, {"wait", "--title", "x", "--timeout", "0"},
        {"screenshot", "--base64"}}) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(argv, o);
    EXPECT_EQ(r.status, 4) << args[0] << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(r.err.starts_with("lin-quorl: " + why)) << args[0] << ": " << r.err;
  }
  // A usage error is still one, before the session is asked.
  EXPECT_EQ(run({bin, "move", "5"}, o).status, 2);

  const RunResult check = run({bin, "check"}, o);
  EXPECT_EQ(check.status, 4) << check.out << check.err;
  for (const std::string& line :
       {"ok display: " + socket + " reachable (fake-compositor, pid ", "warn xwayland: DISPLAY \"" + x.display() + "\"",
        "fail session: wayland (fake-compositor): " + why, "fail screen commands: not screen: " + why,
        "fail pointer commands: not cursor, move, click, scroll, drag: " + why,
        "fail keyboard commands: not type, key: " + why,
        "fail window commands: not windows, apps, focus, wait, window ids: " + why,
        "fail capture commands: not screenshot: " + why}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
  }
  EXPECT_EQ(check.out.find("xtest"), std::string::npos) << check.out;
  EXPECT_TRUE(check.err.starts_with("lin-quorl: cannot drive this desktop: wayland (fake-compositor): " + why)) << check.err;

  const RunResult as_json = run({bin, "check", "--json"}, o);
  EXPECT_EQ(as_json.status, 4);
  const auto j = nlohmann::json::parse(as_json.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["session"]["type"], "wayland");
  EXPECT_EQ(j["session"]["server"], "fake-compositor");
  ASSERT_EQ(j["commands"].size(), 14u) << as_json.out;
  for (const auto& [name, c] : j["commands"].items()) {
    EXPECT_EQ(c["can"], false) << name;
    EXPECT_TRUE(c["why"].get<std::string>().starts_with(why)) << name;
  }

  // about names the session and answers.
  const RunResult about = run({bin, "about", "--json"}, o);
  ASSERT_EQ(about.status, 0) << about.err;
  const auto a = nlohmann::json::parse(about.out);
  EXPECT_EQ(a["session"]["type"], "wayland");
  EXPECT_EQ(a["display_server"]["protocol"], "Wayland");
  EXPECT_EQ(a["display_server"]["compositor"], "fake-compositor");
  EXPECT_FALSE(a.contains("screen"));

  // Without WAYLAND_DISPLAY, a compositor at wayland-0 is found all the same.
  o.env.unset("WAYLAND_DISPLAY").unset("DISPLAY");
  EXPECT_TRUE(run({bin, "click", "1", "1"}, o).err.starts_with("lin-quorl: " + why));
}

}  // namespace
}  // namespace kelto::testing
