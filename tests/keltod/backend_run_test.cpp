// How the real keltod runs its backend: nothing the backend started outlives its run or keltod
// (a restart ends what a killed keltod left), a leftover that holds the backend's output costs
// keltod nothing, the output that the drive channel changes arrives with a warning, a request
// withdrawn at the last moment never runs, and keltod records the session it serves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/display_standin.hpp"
#include "exec/daemon_state.hpp"
#include "exec/drive_auth.hpp"
#include "exec/drive_channel.hpp"

namespace kelto::keltod {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using exec::drive_channel::DriveRequest;
using exec::drive_channel::DriveResponse;
using testing::Keltod;
using testing::TempDir;

namespace channel = exec::drive_channel;
namespace auth = exec::drive_auth;

// Records every run in `runs` beside itself, then does what its first word says.
constexpr const char* kBackend = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/runs"
case "$1" in
  check) echo "backend ok" ;;
  hold) sleep 600 & echo "$$ $!" > "$here/held.part" && mv "$here/held.part" "$here/held"; wait ;;
  leave) sleep 20 & echo "$!" ;;
  bytes) printf 'a\377b'; printf 'e\377\376' >&2 ;;
  env) printf '%s' "$KELTO_DRIVE_CHANNEL" ;;
  *) echo "ran $*" ;;
esac
)";

// True once `pid` no longer runs: gone, or a zombie that its parent has yet to reap.
bool has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

bool ends_within(pid_t pid, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (!has_ended(pid) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  return has_ended(pid);
}

// Field `n` of /proc/<pid>/stat, from field 3 on (22: the start time in clock ticks after boot).
std::uint64_t stat_field(pid_t pid, int n) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2);
  for (int field = 3; field < n; ++field) rest.remove_prefix(rest.find(' ') + 1);
  std::uint64_t value = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return value;
}

// `sh -c script` as the leader of a process group of its own, a child of this test. Its output
// goes nowhere, so that a leftover of a failed case cannot hold the test runner's pipes.
pid_t start_group(const std::string& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(::posix_spawnp(&pid, "sh", &files, &attr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void end_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

class BackendRunTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(backend, kBackend, 0755); }

  testing::KeltodOptions options(testing::Env env = testing::Env::inherit()) const {
    return {.backend = backend, .allowed_signers = std::nullopt, .extra_args = {}, .env = std::move(env)};
  }

  DriveRequest request(const std::vector<std::string>& args) const {
    return channel::request(backend, args, "studio", std::nullopt);
  }

  DriveResponse ask(const DriveRequest& req) const {
    EXPECT_TRUE(channel::submit(home, req));
    auto answer = channel::await_response(home, req.id, 30s);
    EXPECT_TRUE(answer) << answer.error();
    DriveResponse none;
    none.daemon_error = "no answer";
    return answer.value_or(none);
  }

  std::string runs() const { return testing::read_file(dir / "bin/runs"); }

  // keltod's own folder, made private as keltod wants it, for a record planted before it starts.
  std::string state() const {
    for (const auto& d : {home, home + "/drive", home + "/drive/keltod"}) {
      std::filesystem::create_directories(d);
      ::chmod(d.c_str(), 0700);
    }
    return home + "/drive/keltod";
  }

  TempDir dir;
  std::string home = dir / "fleet";
  std::string backend = dir / "bin/lin-quorl";
  std::string log = dir / "keltod.log";
};

// keltod killed while the backend runs: the backend goes with it, and what it started in its
// group (which the kernel does not end) is ended by the next keltod before it serves.
TEST_F(BackendRunTest, NoBackendOutlivesAKilledKeltod) {
  auto daemon = std::make_unique<Keltod>(home, log, options());
  const auto held = request({"hold"});
  ASSERT_TRUE(channel::submit(home, held));
  for (int i = 0; i < 3000 && !testing::exists(dir / "bin/held"); ++i) std::this_thread::sleep_for(10ms);
  pid_t backend_pid = 0, leftover = 0;
  ASSERT_EQ(std::sscanf(testing::read_file(dir / "bin/held").c_str(), "%d %d", &backend_pid, &leftover), 2);
  EXPECT_EQ(::getpgid(leftover), backend_pid) << "the backend runs in a process group of its own";
  EXPECT_TRUE(testing::exists(home + "/drive/keltod/backend"));

  daemon->kill();
  EXPECT_TRUE(ends_within(backend_pid, 5s)) << "the backend outlived keltod";

  Keltod restarted(home, log, options());
  EXPECT_TRUE(has_ended(leftover)) << "the restarted keltod serves beside the last run's leftover";
  // Only what still runs: an ended one's pid may be another process's by now.
  if (!has_ended(leftover)) ::kill(leftover, SIGKILL);
  EXPECT_TRUE(restarted.log_contains("ending what the last run of the backend left behind (process group " +
                                     std::to_string(backend_pid) + ")"));
  EXPECT_FALSE(testing::exists(home + "/drive/keltod/backend"));
  auto answer = channel::await_response(home, held.id, 30s);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->daemon_error);
  EXPECT_TRUE(answer->daemon_error->starts_with("interrupted:")) << *answer->daemon_error;
  EXPECT_EQ(ask(request({"click"})).out, "ran click\n");
  EXPECT_EQ(runs(), "hold\nclick\n");
}

// The record is believed only for the processes that it names: the group goes whole, SIGKILL
// for what ignores SIGTERM; a process that got the pid or the session's id later, a record of
// an earlier boot, a damaged record or one behind a link, is left be.
TEST_F(BackendRunTest, RestartEndsOnlyTheGroupThatItsRecordNames) {
  const std::string pid_file = dir / "member";
  const std::string boot = testing::read_file("/proc/sys/kernel/random/boot_id").substr(0, 36);
  const std::string deaf =
      "trap '' TERM; sleep 600 & echo $! > " + pid_file + ".part && mv " + pid_file + ".part " + pid_file + "; wait";
  // The pid file appears whole (renamed into place), so that it is never read empty.
  const std::string plain = "echo $$ > " + pid_file + ".part && mv " + pid_file + ".part " + pid_file + "; exec sleep 600";
  // The record as keltod writes it, with the true start time and session shifted.
  using Record = std::function<std::string(pid_t)>;
  auto shifted = [&](int start, int session, const std::string& boot_id) -> Record {
    return [=](pid_t leader) {
      return std::to_string(leader) + " " + std::to_string(stat_field(leader, 22) + start) + " " +
             std::to_string(stat_field(leader, 6) + session) + " " + boot_id + "\n";
    };
  };
  const struct {
    const char* what;
    std::string script;
    Record record;
    bool ended;
    bool linked = false;
  } cases[] = {
      {"the recorded group, deaf to SIGTERM", deaf, shifted(0, 0, boot), true},
      {"a later process under the recorded pid", plain, shifted(1, 0, boot), false},
      {"a group of another session", plain, shifted(0, 1, boot), false},
      {"a record of an earlier boot", plain, shifted(0, 0, "00000000-0000-0000-0000-000000000000"), false},
      {"a damaged record", plain, [](pid_t) { return std::string("1 0 1 -\n"); }, false},
      {"a record behind a link", plain, shifted(0, 0, boot), false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    const pid_t leader = start_group(c.script);
    for (int i = 0; i < 3000 && !testing::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    const pid_t member = std::atoi(testing::read_file(pid_file).c_str());
    ASSERT_GT(member, 0) << c.what;
    if (c.linked) {
      testing::write_file(dir / "elsewhere", c.record(leader), 0600);
      std::filesystem::create_symlink(dir / "elsewhere", state() + "/backend");
    } else {
      testing::write_file(state() + "/backend", c.record(leader), 0600);
    }
    {
      Keltod daemon(home, log, options());
      EXPECT_EQ(has_ended(leader), c.ended) << c.what;
      EXPECT_EQ(has_ended(member), c.ended) << c.what;
      EXPECT_FALSE(testing::exists(home + "/drive/keltod/backend")) << c.what;
    }
    end_and_reap(leader);
    // Only what still runs: an ended one's pid may be another process's by now.
    if (!has_ended(member)) ::kill(member, SIGKILL);
  }
  EXPECT_NE(testing::read_file(log).find("ignoring " + home + "/drive/keltod/backend: not a record of a backend's run"),
            std::string::npos);
}

// A backend that leaves a child holding its output: the child goes when the backend exits, and
// keltod keeps no thread and no descriptor for it.
TEST_F(BackendRunTest, ALeftoverHoldingTheOutputCostsKeltodNothing) {
  Keltod daemon(home, log, options());
  const std::string proc = "/proc/" + std::to_string(daemon.pid());
  EXPECT_EQ(ask(request({"click"})).out, "ran click\n");
  const auto threads = testing::list_dir(proc + "/task").size();
  const auto fds = testing::list_dir(proc + "/fd").size();
  std::vector<pid_t> leftovers;
  for (int i = 0; i < 5; ++i) {
    const auto answer = ask(request({"leave"}));
    ASSERT_FALSE(answer.daemon_error) << *answer.daemon_error;
    leftovers.push_back(std::atoi(answer.out.c_str()));
    ASSERT_GT(leftovers.back(), 0) << answer.out;
  }
  // Counted while any leftover that was not ended would still hold its pipes.
  const auto until = Clock::now() + 2s;
  while (testing::list_dir(proc + "/task").size() != threads && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::list_dir(proc + "/task").size(), threads);
  EXPECT_EQ(testing::list_dir(proc + "/fd").size(), fds);
  for (const pid_t leftover : leftovers) {
    EXPECT_TRUE(ends_within(leftover, 5s)) << leftover;
    // Only what still runs: an ended one's pid may be another process's by now.
    if (!has_ended(leftover)) ::kill(leftover, SIGKILL);
  }
}

// The backend learns that its output crosses the drive channel; output the channel cannot carry
// as it is arrives changed, with one line per changed stream that says so.
TEST_F(BackendRunTest, OutputThatTheChannelChangesArrivesWithAWarning) {
  Keltod daemon(home, log, options());
  const std::string warning = " was not UTF-8: %s replaced by U+FFFD (the drive channel carries text; for binary "
                              "output use --base64)\n";
  auto warn = [&](const std::string& stream, const std::string& count) {
    std::string line = "keltod: the backend's " + stream + warning;
    return line.replace(line.find("%s"), 2, count);
  };
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"env"}, "1", ""},
      {{"say", "ünïcode ✓"}, "ran say ünïcode ✓\n", ""},
      {{"bytes"},
       "a\xEF\xBF\xBD" "b",
       "e\xEF\xBF\xBD\xEF\xBF\xBD\n" + warn("standard output", "1 byte was") + warn("standard error", "2 bytes were")},
  };
  for (const auto& c : cases) {
    const auto answer = ask(request(c.args));
    ASSERT_FALSE(answer.daemon_error) << *answer.daemon_error;
    EXPECT_EQ(answer.out, c.out) << c.args[0];
    EXPECT_EQ(answer.err, c.err) << c.args[0];
  }
}

// The requester withdraws by deleting its request, then looks for the taken marker. Here the
// request goes while keltod checks its signature: keltod has then made no marker that stays,
// runs nothing and answers nothing.
TEST_F(BackendRunTest, ARequestWithdrawnBeforeItsMarkerIsNeverRun) {
  const std::string key = testing::make_ed25519_key(dir / "keys", "studio");
  const std::string signers = testing::write_allowed_signers(dir / "allowed_signers", "studio", key);
  const auto real = testing::run({"sh", "-c", "command -v ssh-keygen"});
  ASSERT_EQ(real.status, 0);
  // ssh-keygen as keltod finds it on its PATH: the requester gives up while it verifies.
  testing::write_file(dir / "withdraw/ssh-keygen",
                      "#!/bin/sh\nrm -f '" + home + "/drive/requests/'*.json\nexec " +
                          real.out.substr(0, real.out.find('\n')) + " \"$@\"\n",
                      0755);
  auto opts = options(testing::Env::inherit().set("PATH", dir / "withdraw:" + std::string(std::getenv("PATH"))));
  opts.allowed_signers = signers;
  Keltod daemon(home, log, opts);

  const std::vector<std::string> args{"click", "late"};
  const auto at = auth::now_secs();
  const std::string nonce = auth::new_nonce();
  auto sig = auth::sign(key, "studio", at, nonce, args);
  ASSERT_TRUE(sig) << sig.error();
  const auto req = channel::request(backend, args, "studio", exec::drive_auth::SigWire{nonce, *sig, at});
  ASSERT_TRUE(channel::submit(home, req));
  EXPECT_TRUE(daemon.log_contains("request " + req.id + " actor=\"studio\" verb=\"click\" args=2 signature=verified "
                                  "refused: withdrawn: its requester took the request back before it ran"))
      << daemon.log();
  EXPECT_EQ(runs(), "");
  EXPECT_FALSE(testing::exists(exec::daemon_state::taken_path(home, req.id)));
  EXPECT_FALSE(testing::exists(exec::daemon_state::taken_path(home, req.id) + ".done"));
  EXPECT_EQ(testing::list_dir(home + "/drive/responses"), std::vector<std::string>{});
}

// keltod records the session it serves while it serves, privately; `keltod check` says whether
// a keltod serves this home, without that changing its verdict.
TEST_F(BackendRunTest, TheSessionServedIsRecordedAndCheckSaysWhoServes) {
  auto check = [&] {
    testing::RunOptions o;
    o.env = testing::Env::inherit().set("KELTO_DRIVE_BACKEND", backend);
    return testing::run({testing::keltod_bin(), "check", "--home", home, "--allow-unsigned"}, o);
  };
  std::filesystem::create_directories(home);
  const auto before = check();
  EXPECT_NE(before.out.find("info  serving:           no keltod serves this home now\n"), std::string::npos)
      << before.out;

  const std::string session = home + "/drive/keltod/session";
  {
    // The stand-in serves the display, so it is the server that the record names.
    std::filesystem::create_directories(dir / "run");
    testing::DisplayStandIn display(dir / "run/wl-test");
    Keltod daemon(home, log, options(testing::Env::inherit()
                                         .set("WAYLAND_DISPLAY", "wl-test")
                                         .set("DISPLAY", ":93")
                                         .set("XDG_RUNTIME_DIR", dir / "run")
                                         .unset("XAUTHORITY")));
    auto record = exec::daemon_state::read_session(home);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->pid, daemon.pid());
    EXPECT_EQ(record->get("WAYLAND_DISPLAY"), "wl-test");
    EXPECT_EQ(record->get("DISPLAY"), ":93");
    EXPECT_EQ(record->get("XDG_RUNTIME_DIR"), dir / "run");
    EXPECT_EQ(record->get("XAUTHORITY"), std::nullopt);
    ASSERT_TRUE(record->server);
    EXPECT_EQ(record->server->pid, display.pid());
    EXPECT_EQ(record->server->start, stat_field(display.pid(), 22));
    struct stat st{};
    ASSERT_EQ(::lstat(session.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto serving = check();
    EXPECT_NE(serving.out.find("info  serving:           keltod (pid " + std::to_string(daemon.pid()) +
                               ") serves this home\n"),
              std::string::npos)
        << serving.out;
    EXPECT_EQ(serving.status, before.status);
    EXPECT_EQ(daemon.stop(), 0);
  }
  EXPECT_FALSE(testing::exists(session));
  const auto after = check();
  EXPECT_NE(after.out.find("info  serving:           no keltod serves this home now\n"), std::string::npos)
      << after.out;
  EXPECT_EQ(after.status, before.status);
}

}  // namespace
}  // namespace kelto::keltod
