// `lin-quorl check` and `about` started outside any desktop session, as `kelto drive --node
// <peer> doctor` runs them in an SSH shell: they look at the session that keltod records and
// serves. The X server here admits only holders of its Xauthority cookie, so reaching it proves
// that the record's XAUTHORITY was used, not just its DISPLAY.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "backends/linux/x_session.hpp"
#include "common/helpers.hpp"
#include "exec/daemon_state.hpp"

namespace kelto::testing {
namespace {

namespace ds = exec::daemon_state;

// An Xauthority file with one cookie that matches every display (family "wild", no number).
void write_xauthority(const std::string& path) {
  auto field = [](const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} + bytes;
  };
  std::string cookie(16, '\0');
  std::random_device random;
  for (char& c : cookie) c = static_cast<char>(random());
  write_file(path, std::string("\xff\xff", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie),
             0600);
}

// Holds <home>/drive/keltod/lock the way a serving keltod does, its pid (this process's) inside.
class HeldLock {
 public:
  explicit HeldLock(const std::string& home) {
    fd_ = ::open(ds::lock_path(home).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid()) + "\n";
    EXPECT_EQ(::pwrite(fd_, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
  }
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_ = -1;
};

class ServedSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auth_ = new TempDir;
    write_xauthority(*auth_ / "xauthority");
    // This process (the probes, the fixture's own checks) and openbox reach the server with it.
    ::setenv("XAUTHORITY", (*auth_ / "xauthority").c_str(), 1);
    session_ = new XSession(800, 600, true, *auth_ / "xauthority");
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    ::unsetenv("XAUTHORITY");
    delete auth_;
    auth_ = nullptr;
  }

  // keltod's state folder under a fresh fleet home, as keltod makes it.
  void SetUp() override {
    ASSERT_EQ(::mkdir((home_ / "drive").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(ds::state_dir(home_.path()).c_str(), 0700), 0);
  }

  // The record keltod writes: its pid and its session's variables.
  void record(pid_t pid, bool with_xauthority) {
    ds::SessionRecord r;
    r.pid = pid;
    r.env = {{"DISPLAY", session_->display()}, {"XDG_SESSION_TYPE", "x11"}};
    if (with_xauthority) r.env.emplace_back("XAUTHORITY", *auth_ / "xauthority");
    ASSERT_TRUE(ds::write_session(home_.path(), r).has_value());
  }

  // lin-quorl in a shell outside every session: no display of any kind, this fleet home.
  RunResult outside(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{lin_quorl_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::inherit()
                .unset("DISPLAY")
                .unset("WAYLAND_DISPLAY")
                .unset("XAUTHORITY")
                .unset("XDG_SESSION_TYPE")
                .set("KELTO_HOME", home_.path());
    return run(argv, o);
  }

  static TempDir* auth_;
  static XSession* session_;
  TempDir home_;
};

TempDir* ServedSession::auth_ = nullptr;
XSession* ServedSession::session_ = nullptr;

TEST_F(ServedSession, CheckAndAboutReachTheSessionKeltodServes) {
  HeldLock lock(home_.path());
  record(::getpid(), true);
  const std::string pid = std::to_string(::getpid());

  const RunResult check = outside({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(check.out.starts_with("ok keltod: pid " + pid + " serves the session on " + session_->display() +
                                    " (this shell is outside it)\n"))
      << check.out;
  for (const std::string& line : {"ok display: " + session_->display() + " reachable", std::string("ok xtest: "),
                                 std::string("ok window manager: Openbox"), std::string("ok session: x11")}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
  }
  EXPECT_EQ(check.err, "");

  // The JSON form holds the same checks, line for line, and names keltod's pid.
  const RunResult as_json = outside({"check", "--json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  const auto j = nlohmann::json::parse(as_json.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["keltod"]["pid"], ::getpid());
  std::string lines;
  for (const auto& k : j["checks"]) {
    lines += k["status"].get<std::string>() + " " + k["name"].get<std::string>() + ": " + k["detail"].get<std::string>() + "\n";
  }
  // The keyboard line counts spare keycodes, which the first run may have changed.
  auto without_keyboard = [](const std::string& text) {
    const auto at = text.find("ok keyboard: ");
    return at == std::string::npos ? text : text.substr(0, at) + text.substr(text.find('\n', at) + 1);
  };
  EXPECT_EQ(without_keyboard(lines), without_keyboard(check.out));

  const RunResult about = outside({"about"});
  EXPECT_EQ(about.status, 0) << about.err;
  EXPECT_NE(about.out.find("display: " + session_->display() + "\n"), std::string::npos) << about.out;
  EXPECT_NE(about.out.find("screen: 800x600\n"), std::string::npos) << about.out;
  EXPECT_NE(about.out.find("keltod: pid " + pid + " serves this session\n"), std::string::npos) << about.out;
  const RunResult about_json = outside({"about", "--json"});
  ASSERT_EQ(about_json.status, 0) << about_json.err;
  EXPECT_EQ(nlohmann::json::parse(about_json.out)["keltod"]["pid"], ::getpid());

  // Every other command still wants a session of its own.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"screen"}, {"click", "1", "1"}, {"windows"}}) {
    const RunResult r = outside(args);
    EXPECT_EQ(r.status, 4) << args[0];
    EXPECT_NE(r.err.find("DISPLAY is not set"), std::string::npos) << r.err;
  }
}

TEST_F(ServedSession, CheckSaysWhyNoServedSessionCanBeReached) {
  const std::string home = home_.path();
  struct Case {
    std::string name;
    bool hold_lock;
    std::optional<pid_t> record_pid;  // none: no record
    bool record_xauthority;
    bool served;  // whether a keltod serves the recorded session, though it cannot be reached
    std::string says;
  } cases[] = {
      {"no keltod ever ran here", false, std::nullopt, true, false, "fail keltod: no keltod serves " + home},
      {"the keltod that recorded the session is gone", false, ::getpid(), true, false, "fail keltod: no keltod serves " + home},
      {"the record is an earlier keltod's", true, 1, true, false, "fail keltod: the session record of " + home +
                                                               " was written by pid 1, but keltod (pid " +
                                                               std::to_string(::getpid()) + ") serves it"},
      {"keltod left no record", true, std::nullopt, true, false, "serves " + home + ", but its session record is unusable"},
      // The record is read for its XAUTHORITY too: without it the server turns the check away.
      {"the record lacks XAUTHORITY", true, ::getpid(), false, true, "fail display: cannot open display \"" + session_->display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ds::lock_path(home).c_str());
    ::unlink(ds::session_path(home).c_str());
    std::optional<HeldLock> lock;
    if (c.hold_lock) {
      lock.emplace(home);
    } else if (c.record_pid) {
      HeldLock{home};  // a keltod that served and stopped leaves its lock file behind
    }
    if (c.record_pid) record(*c.record_pid, c.record_xauthority);
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"check"};
      if (json) args.push_back("--json");
      const RunResult r = outside(args);
      EXPECT_EQ(r.status, 4) << r.out << r.err;
      // (Xlib itself may have said that the server wants authorization first.)
      EXPECT_NE(r.err.find("lin-quorl: cannot drive this desktop: "), std::string::npos) << r.err;
      if (json) {
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j.contains("keltod"), c.served);
      } else {
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.starts_with("ok keltod: pid "), c.served) << r.out;
      }
    }
  }
}

// A recorded WAYLAND_DISPLAY goes through the same picker as a session's own: the session is
// Wayland, and its DISPLAY (XWayland's, reachable here) is not taken for the desktop.
TEST_F(ServedSession, ARecordedWaylandSessionIsSeenAsWayland) {
  HeldLock lock(home_.path());
  TempDir runtime;
  const std::string socket_path = runtime / "wayland-1";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  ds::SessionRecord r;
  r.pid = ::getpid();
  r.env = {{"DISPLAY", session_->display()},
           {"WAYLAND_DISPLAY", "wayland-1"},
           {"XDG_RUNTIME_DIR", runtime.path()},
           {"XAUTHORITY", *auth_ / "xauthority"},
           {"XDG_SESSION_TYPE", "wayland"}};
  ASSERT_TRUE(ds::write_session(home_.path(), r).has_value());

  const RunResult check = outside({"check"});
  EXPECT_EQ(check.status, 4) << check.out << check.err;
  EXPECT_TRUE(check.out.starts_with("ok keltod: pid " + std::to_string(::getpid()) +
                                    " serves the session on wayland-1 (this shell is outside it)\n"))
      << check.out;
  // This process listens on the socket, so it is the compositor that gets named.
  EXPECT_NE(check.out.find("fail session: wayland (test_backends): no Wayland implementation for test_backends yet"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("ok xtest"), std::string::npos) << check.out;
  const RunResult about = outside({"about"});
  EXPECT_EQ(about.status, 0) << about.err;
  EXPECT_NE(about.out.find("session: wayland (test_backends)\n"), std::string::npos) << about.out;
  ::close(listener);
}

}  // namespace
}  // namespace kelto::testing
