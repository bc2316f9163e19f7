// keltod follows the desktop session it serves: it finds the session's display server (here a
// stand-in process listening where WAYLAND_DISPLAY points), ends when that server exits, even
// when its socket stays behind, and refuses to start for a display that is not running.
// `keltod check` outside any session judges the session keltod serves.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/display_standin.hpp"
#include "exec/daemon_state.hpp"
#include "exec/drive_channel.hpp"

namespace kelto::keltod {
namespace {

using namespace std::chrono_literals;
using testing::Keltod;
using testing::TempDir;

namespace channel = exec::drive_channel;

constexpr const char* kBackend = R"(#!/bin/sh
case "$1" in
  check) echo "backend ok for $KELTO_HOME" ;;
  *) echo "ran $*" ;;
esac
)";

// The CPU time of a process so far, in clock ticks (fields 14 and 15 of /proc/<pid>/stat).
std::uint64_t cpu_ticks(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2);
  for (int field = 3; field < 14; ++field) rest.remove_prefix(rest.find(' ') + 1);
  std::uint64_t user = 0, system = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), user);
  std::from_chars(p + 1, rest.data() + rest.size(), system);
  return user + system;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(backend, kBackend, 0755);
    std::filesystem::create_directories(runtime);
  }

  // keltod's environment in a session whose compositor listens at <runtime>/<name>.
  testing::Env in_session(const std::string& name = "wl-test") const {
    return testing::Env::inherit()
        .set("WAYLAND_DISPLAY", name)
        .set("XDG_RUNTIME_DIR", runtime)
        .unset("DISPLAY")
        .unset("XAUTHORITY");
  }

  testing::KeltodOptions options(testing::Env env) const {
    return {.backend = backend, .allowed_signers = std::nullopt, .extra_args = {}, .env = std::move(env)};
  }

  // What a request through keltod brought back: its output, or why there was none.
  std::string drive(const std::vector<std::string>& args) const {
    const auto req = channel::request(backend, args, "studio", std::nullopt);
    if (!channel::submit(home, req)) return "not submitted";
    auto answer = channel::await_response(home, req.id, 30s);
    if (!answer) return "no answer: " + answer.error();
    return answer->daemon_error ? "refused: " + *answer->daemon_error : answer->out;
  }

  // keltod run to its end, as a start that fails ends.
  testing::RunResult keltod(const std::vector<std::string>& args, testing::Env env) const {
    std::vector<std::string> argv{testing::keltod_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions o;
    o.env = std::move(env.set("KELTO_DRIVE_BACKEND", backend));
    o.timeout_s = 30;
    return testing::run(argv, o);
  }

  TempDir dir;
  const std::string home = dir / "fleet";
  const std::string backend = dir / "bin/lin-quorl";
  const std::string runtime = dir / "run";
  const std::string log = dir / "keltod.log";
};

TEST_F(SessionTest, KeltodEndsWithItsDisplayServerAndTheNextSessionsKeltodServesAtOnce) {
  testing::DisplayStandIn display(runtime + "/wl-test");
  Keltod daemon(home, log, options(in_session()));
  EXPECT_EQ(drive({"click"}), "ran click\n");

  // Following the server costs nothing while the session runs.
  const std::uint64_t before = cpu_ticks(daemon.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(cpu_ticks(daemon.pid()), before);

  // The compositor is killed, its socket left behind: keltod ends soon after, saying why, and
  // leaves neither its lock held nor its record of the session.
  const pid_t server = display.pid();
  display.kill();
  const auto status = daemon.wait_exit(5s);
  ASSERT_TRUE(status) << "keltod still serves a session that has ended\n" << daemon.log();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(daemon.log().find("keltod: the desktop session has ended: the display server of WAYLAND_DISPLAY=wl-test "
                              "(test_keltod, pid " + std::to_string(server) + ") has exited; stopping\n"),
            std::string::npos)
      << daemon.log();
  EXPECT_EQ(exec::daemon_state::serving_daemon(home).state, exec::daemon_state::Serving::State::Free);
  EXPECT_FALSE(testing::exists(exec::daemon_state::session_path(home)));

  // The next session's keltod starts at once and serves it.
  testing::DisplayStandIn next(runtime + "/wl-next");
  Keltod after(home, log, options(in_session("wl-next")));
  EXPECT_EQ(drive({"click"}), "ran click\n");
  EXPECT_EQ(after.stop(), 0);
}

TEST_F(SessionTest, AStartForADisplayThatIsNotRunningIsRefused) {
  // A compositor that was killed leaves its socket behind, with nobody listening on it.
  const std::string stale = runtime + "/wl-stale";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const struct {
    const char* name;
    std::string display;
    std::string says;
  } cases[] = {
      {"no socket", "wl-missing", "nobody answers at \"" + runtime + "/wl-missing\": No such file or directory"},
      {"a socket nobody listens on", "wl-stale", "nobody answers at \"" + stale + "\": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = keltod({"--home", home, "--allow-unsigned"}, in_session(c.display));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("keltod: refusing to serve: WAYLAND_DISPLAY=" + c.display + " is not running: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(testing::exists(exec::daemon_state::session_path(home)));
  }

  // A display of another host has no socket here to follow: keltod serves, and says so.
  Keltod remote(home, log, options(testing::Env::inherit().unset("WAYLAND_DISPLAY").set("DISPLAY", "elsewhere:0")));
  EXPECT_NE(remote.log().find("keltod: cannot follow the desktop session: DISPLAY=elsewhere:0 is not a display of "
                              "this machine; keltod will not notice when it ends"),
            std::string::npos)
      << remote.log();
  EXPECT_EQ(drive({"click"}), "ran click\n");
}

// Over SSH there is no session of one's own: `keltod check` judges the one that the serving
// keltod recorded, and the backend is asked about the same fleet home.
TEST_F(SessionTest, CheckOutsideTheSessionJudgesTheSessionKeltodServes) {
  const testing::Env ssh_login =
      testing::Env::inherit().unset("DISPLAY").unset("WAYLAND_DISPLAY").unset("XDG_RUNTIME_DIR").unset("KELTO_HOME");
  const std::vector<std::string> check{"check", "--home", home, "--allow-unsigned"};
  testing::write_allowed_signers(home + "/config/allowed_signers", "studio",
                                 testing::make_ed25519_key(dir / "keys", "studio"));
  testing::DisplayStandIn display(runtime + "/wl-test");
  {
    Keltod daemon(home, log, options(in_session()));
    const auto r = keltod(check, ssh_login);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const std::string& line :
         {"ok    backend:           " + backend + " check: exit 0, backend ok for " + home + "\n",
          "ok    graphical session: WAYLAND_DISPLAY=wl-test (test_keltod, pid " + std::to_string(display.pid()) +
              "), the session that keltod (pid " + std::to_string(daemon.pid()) +
              ") serves (this shell is outside it)\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
  }
  // Nobody serves now: the line says so, and why it cannot judge a session.
  const auto r = keltod(check, ssh_login);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("FAIL  graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set, and no keltod serves " +
                       home),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kelto::keltod
