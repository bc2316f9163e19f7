// The command runner against real processes and pipes: exit statuses, the capture cap, the
// hard deadline, a grandchild that keeps a pipe open, and nothing left behind; and the options
// the desktop daemon runs its backend with (the group ended at exit, a look at the process
// before it runs, its environment).

#include "exec/remote/command_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.hpp"

namespace kelto::exec::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::open_fd_count;

constexpr std::size_t kCap = 16'777'216;

std::expected<RawOutput, RemoteExecError> sh(const std::string& script, Duration timeout = 30s) {
  return SystemRunner().run("sh", {"-c", script}, timeout);
}

// Every test must leave no descriptor open and no child behind.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = open_fd_count(); }
  void TearDown() override {
    // A draining thread that outlived its run closes its pipe once the writer is gone.
    const auto until = Clock::now() + 5s;
    while (open_fd_count() != fds_before_ && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open_fd_count(), fds_before_) << "descriptors leaked";
    int status;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
  }
  int fds_before_ = 0;
};

TEST_F(RunnerTest, PassesOutputAndExitStatusThrough) {
  struct Case {
    std::string script;
    std::string out, err;
    int exit_code;
  };
  const Case cases[] = {
      {"printf 'out\\n'; printf 'err' >&2; exit 3", "out\n", "err", 3},
      {"printf ok", "ok", "", 0},
      {"exit 255", "", "", 255},
      {"kill -KILL $$", "", "", -1},
      {"printf partial; kill -TERM $$", "partial", "", -1},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r) << c.script << ": " << r.error().display();
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
  }
}

TEST_F(RunnerTest, RefusesZeroTimeoutBeforeStartingAnything) {
  testing::TempDir tmp;
  const std::string marker = tmp / "started";
  for (Duration timeout : {Duration::zero(), Duration(-1)}) {
    auto r = SystemRunner().run("sh", {"-c", "touch '" + marker + "'"}, timeout);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<ZeroTimeout>());
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(testing::exists(marker));
}

TEST_F(RunnerTest, ProgramThatCannotStartIsASpawnError) {
  testing::TempDir tmp;
  testing::write_file(tmp / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string program;
    std::string display;
  };
  const Case cases[] = {
      {"kelto-no-such-program", "failed to spawn 'kelto-no-such-program': No such file or directory (os error 2)"},
      {tmp / "not-executable", "failed to spawn '" + (tmp / "not-executable") + "': Permission denied (os error 13)"},
  };
  // Started by posix_spawn, and by fork and exec when the runner must see the process first.
  RunnerOptions forking;
  forking.die_with_thread = true;
  forking.started = [](pid_t) -> std::expected<void, int> { return {}; };
  for (const auto& c : cases) {
    for (const RunnerOptions& options : {RunnerOptions{}, forking}) {
      auto r = SystemRunner(options).run(c.program, {}, 5s);
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().is<Spawn>());
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST_F(RunnerTest, FailingStatusQueryIsAWaitError) {
  // With SIGCHLD ignored the kernel reaps the child itself, so asking about it fails.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto r = SystemRunner().run("true", {}, 10s);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<Wait>());
  EXPECT_EQ(r.error().display(), "failed while waiting for child process: No child processes (os error 10)");
}

TEST_F(RunnerTest, CapKeepsExactlyCapBytesWholeAndCutsOneMore) {
  for (std::size_t size : {kCap - 1, kCap, kCap + 1}) {
    auto r = sh("head -c " + std::to_string(size) + " /dev/zero; head -c " + std::to_string(size) + " /dev/zero >&2");
    ASSERT_TRUE(r) << r.error().display();
    for (const std::string* stream : {&r->out, &r->err}) {
      if (size <= kCap) {
        EXPECT_EQ(stream->size(), size);
        EXPECT_EQ(stream->find_first_not_of('\0'), std::string::npos);
      } else {
        ASSERT_EQ(stream->size(), kCap + 41);
        EXPECT_EQ(stream->substr(kCap), "\n[kelto: output truncated at capture cap]");
        EXPECT_EQ(stream->find_first_not_of('\0'), kCap);
      }
    }
  }
}

TEST_F(RunnerTest, BothStreamsFarOverTheCapRunToTheEnd) {
  // 64 MiB on each stream at once: a runner that stopped reading at the cap would leave the
  // child blocked on a full pipe until the deadline, and one that closed a pipe early would
  // kill its writer (status 141 from either writer shows up in the sum).
  const auto start = Clock::now();
  auto r = sh("head -c 67108864 /dev/zero & p=$!; head -c 67108864 /dev/zero | tr '\\0' x >&2; e=$?; "
              "wait $p; exit $(($? + e + 7))",
              60s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 7);
  ASSERT_EQ(r->out.size(), kCap + 41);
  ASSERT_EQ(r->err.size(), kCap + 41);
  EXPECT_EQ(r->out.find_first_not_of('\0'), kCap);
  EXPECT_EQ(r->err.find_first_not_of('x'), kCap);
  EXPECT_TRUE(r->err.ends_with(kTruncationMarker));
  EXPECT_LT(Clock::now() - start, 50s);
}

TEST_F(RunnerTest, DeadlineKillsTheProgramAndReportsTheConfiguredLimit) {
  const auto start = Clock::now();
  auto r = SystemRunner().run("sleep", {"30"}, 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<Timeout>());
  EXPECT_EQ(r.error().as<Timeout>().program, "sleep");
  EXPECT_EQ(r.error().as<Timeout>().limit_ms, 300u);
  EXPECT_EQ(r.error().display(), "hard timeout: 'sleep' exceeded 300ms and was terminated");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);  // at the deadline, give or take a poll and a loaded machine
}

TEST_F(RunnerTest, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  // The script prints the background sleeper's pid so that the test can end it afterwards.
  const auto start = Clock::now();
  auto r = sh("sleep 20 & echo $!; echo before >&2; exit 4", 30s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->err, "before\n");
  const pid_t sleeper = std::atoi(r->out.c_str());
  ASSERT_GT(sleeper, 0) << r->out;
  // The drain deadline is 250 ms past the exit when the run's deadline is further away.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  ::kill(sleeper, SIGKILL);
}

TEST_F(RunnerTest, GrandchildWithANearDeadlineReturnsAtTheDeadline) {
  const auto start = Clock::now();
  // The program exits long before its deadline, but less than 250 ms before it.
  auto r = sh("sleep 20 & echo $!; exit 0", 200ms);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  const pid_t sleeper = std::atoi(r->out.c_str());
  ASSERT_GT(sleeper, 0) << r->out;
  EXPECT_GE(took, 195ms);
  EXPECT_LT(took, 2s);
  ::kill(sleeper, SIGKILL);
}

// True once `pid` no longer runs: gone, or a zombie its new parent has yet to reap.
bool has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return line.empty() || (close != std::string::npos && line.compare(close, 3, ") Z") == 0);
}

// At the deadline the program goes with everything it started: a wrapper's background child,
// and the ProxyCommand of a real ssh that waits for a server that never answers. Each writes
// its pid to a file first, so that the test can watch for it.
TEST_F(RunnerTest, DeadlineEndsWhatTheProgramStartedToo) {
  testing::TempDir dir;
  const std::string pid_file = dir / "pid";
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a wrapper's child", "sh", {"-c", "sleep 600 & echo $! > " + pid_file + "; wait"}},
      {"ssh's ProxyCommand",
       "ssh",
       {"-F", "/dev/null", "-o", "BatchMode=yes", "-o",
        "ProxyCommand=sh -c 'echo $$ > " + pid_file + ".part && mv " + pid_file + ".part " + pid_file +
            " && exec sleep 600'",
        "peer.invalid", "true"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    auto r = SystemRunner().run(c.program, c.args, 3s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is<Timeout>()) << c.what << ": " << r.error().display();
    const pid_t started = std::atoi(testing::read_file(pid_file).c_str());
    ASSERT_GT(started, 0) << c.what << ": the program did not start its child before the deadline";
    const auto until = Clock::now() + 10s;
    while (!has_ended(started) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has_ended(started)) << c.what << " outlived the run";
    // Only what still runs: an ended one's pid may be another process's by now.
    if (!has_ended(started)) ::kill(started, SIGKILL);
  }
}

std::size_t thread_count() { return testing::list_dir("/proc/self/task").size(); }

// With the group ended at exit, a run leaves nothing behind even when the program left a child
// holding its output: the child goes when it stayed in the group, the pipes are closed and the
// draining threads are gone when the run returns, and what was written before the exit is kept.
TEST_F(RunnerTest, EndingTheGroupAtExitLeavesNoThreadNoDescriptorNoChild) {
  RunnerOptions options;
  options.end_group_at_exit = true;
  const struct {
    const char* what;
    const char* start;  // the leftover, with its pid on the first line of the output
    bool ended;
  } cases[] = {
      {"a child in the group", "sleep 20 & echo $!", true},
      // Only once it has left the group: a slow machine may not have run setsid() yet.
      {"a child in a session of its own",
       "setsid sleep 20 & p=$!; until [ \"$(cut -d' ' -f6 /proc/$p/stat)\" = $p ]; do sleep 0.01; done; echo $p",
       false},
  };
  // One run first, so that threads a sanitizer's runtime starts with the first run are not counted.
  ASSERT_TRUE(SystemRunner(options).run("true", {}, 30s));
  for (const auto& c : cases) {
    const int fds = open_fd_count();
    const auto threads = thread_count();
    const auto start = Clock::now();
    auto r = SystemRunner(options).run(
        "sh", {"-c", std::string(c.start) + "; head -c 300000 /dev/zero | tr '\\0' y; echo before >&2; exit 4"}, 30s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(open_fd_count(), fds) << c.what;
    EXPECT_EQ(thread_count(), threads) << c.what;
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->err, "before\n") << c.what;
    const auto eol = r->out.find('\n');
    ASSERT_NE(eol, std::string::npos) << c.what;
    EXPECT_EQ(r->out.substr(eol + 1), std::string(300000, 'y')) << c.what;
    const pid_t leftover = std::atoi(r->out.c_str());
    ASSERT_GT(leftover, 0) << r->out.substr(0, eol);
    const auto until = Clock::now() + 5s;
    while (c.ended && !has_ended(leftover) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(has_ended(leftover), c.ended) << c.what;
    // Only what still runs: an ended one's pid may be another process's by now.
    if (!has_ended(leftover)) ::kill(leftover, SIGKILL);
    // Without waiting out the drain time that a run of ssh allows its leftovers.
    EXPECT_LT(took, 5s) << c.what;
  }
}

// The caller sees the process, in a group of its own, before it runs anything; a refusal there
// means the program never runs. The program gets the variables set for it, each once.
TEST_F(RunnerTest, StartedSeesTheProcessBeforeTheProgramRunsAndEnvironmentIsSet) {
  testing::TempDir tmp;
  const std::string ran = tmp / "ran";
  const std::string script = "touch '" + ran + "'; echo \"$KELTO_RUNNER_TEST $HOME\"; env | grep -c '^HOME='";
  RunnerOptions options;
  options.env = {{"KELTO_RUNNER_TEST", "set"}, {"HOME", "/elsewhere"}};
  pid_t seen = 0, group = 0;
  bool ran_before = true;
  options.started = [&](pid_t pid) -> std::expected<void, int> {
    seen = pid;
    group = ::getpgid(pid);
    ran_before = testing::exists(ran);
    std::this_thread::sleep_for(100ms);  // it would have run by now if it did not wait
    ran_before = ran_before || testing::exists(ran);
    return {};
  };
  auto r = SystemRunner(options).run("sh", {"-c", script}, 10s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "set /elsewhere\n1\n");
  EXPECT_GT(seen, 0);
  EXPECT_EQ(group, seen);
  EXPECT_FALSE(ran_before);
  EXPECT_TRUE(testing::exists(ran));

  std::filesystem::remove(ran);
  options.started = [](pid_t) -> std::expected<void, int> { return std::unexpected(EROFS); };
  r = SystemRunner(options).run("sh", {"-c", script}, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to spawn 'sh': Read-only file system (os error 30)");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(testing::exists(ran));
}

TEST_F(RunnerTest, NoticesTheEndWithoutWaitingOutAPollInterval) {
  // The program writes the monotonic time and ends at once; the run returns this long after.
  // A runner that only slept between status queries would lag half a 20 ms interval on average
  // on top of what any wake-up costs on this machine, which is measured alongside.
  const std::string script =
      "import os, time; os.write(1, str(time.monotonic_ns()).encode()); os._exit(0)";
  // Medians, so that a few runs that a busy machine holds up say nothing.
  constexpr int kRuns = 21;
  std::vector<std::chrono::nanoseconds> lag, wake_up;
  for (int i = 0; i < kRuns; ++i) {
    auto r = SystemRunner().run("/usr/bin/python3", {"-c", script}, 30s);
    const auto returned = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    ASSERT_TRUE(r) << r.error().display();
    lag.push_back(returned - std::chrono::nanoseconds(std::stoll(r->out)));
    const auto slept = Clock::now();
    std::this_thread::sleep_for(1ms);
    wake_up.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slept - 1ms));
  }
  auto median = [](std::vector<std::chrono::nanoseconds> v) {
    std::ranges::nth_element(v, v.begin() + v.size() / 2);
    return v[v.size() / 2];
  };
  EXPECT_LT(median(lag), median(wake_up) + 8ms);
}

TEST_F(RunnerTest, StandardInputIsAtEndOfFile) {
  const auto start = Clock::now();
  auto r = sh("if read line; then echo got; else echo eof; fi; cat; echo done", 10s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "eof\ndone\n");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(RunnerTest, ChildStartsWithSigpipeAtDefault) {
  // This test process may ignore SIGPIPE, as the program does; the child must not inherit it.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto r = SystemRunner().run("grep", {"SigIgn", "/proc/self/status"}, 10s);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error().display();
  const unsigned long bits = std::stoul(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(bits & (1ul << (SIGPIPE - 1)), 0ul) << r->out;
}

TEST_F(RunnerTest, RunsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(6);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = sh("head -c 100000 /dev/zero | tr '\\0' " + std::string(1, static_cast<char>('a' + i)) + "; exit " +
                  std::to_string(i));
      if (r && r->exit_code == static_cast<int>(i)) outs[i] = r->out;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    EXPECT_EQ(outs[i], std::string(100000, static_cast<char>('a' + i)));
  }
}

TEST(WholeMillis, RoundsDown) {
  EXPECT_EQ(whole_millis(120s), 120000u);
  EXPECT_EQ(whole_millis(1500ms), 1500u);
  EXPECT_EQ(whole_millis(1999999ns), 1u);
  EXPECT_EQ(whole_millis(999999ns), 0u);
}

// Whole-process checks: this test binary runs itself again with KELTO_RUNNER_PROBE set, so the
// probe has a process of its own to measure and to exit from.
std::string probe(const std::string& mode) {
  auto env = testing::Env::inherit().set("KELTO_RUNNER_PROBE", mode);
  auto r = testing::run({"/proc/self/exe", "--gtest_filter=RunnerProbe.Run", "--gtest_brief=1"},
                        testing::RunOptions{.env = env, .input = std::nullopt, .cwd = std::nullopt, .timeout_s = 120});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto at = r.out.find("probe:");
  return at == std::string::npos ? "" : r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
}

std::uint64_t status_kib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST(RunnerProbe, Run) {
  const char* mode = std::getenv("KELTO_RUNNER_PROBE");
  if (mode == nullptr) GTEST_SKIP() << "runs only inside RunnerWholeProcess";
  if (std::string(mode) == "rss") {
    const auto before = status_kib("VmRSS");
    auto r = sh("head -c 104857600 /dev/zero & head -c 104857600 /dev/zero >&2; wait", 120s);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->out.size(), kCap + 41);
    ASSERT_EQ(r->err.size(), kCap + 41);
    std::printf("probe:%llu %llu\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(status_kib("VmHWM")));
  } else {
    // Return while a grandchild keeps both pipes open: the process then exits with its
    // draining threads still blocked in read.
    auto r = sh("sleep 3 & exit 0", 10s);
    ASSERT_TRUE(r) << r.error().display();
    std::printf("probe:returned\n");
  }
  std::fflush(stdout);
}

TEST(RunnerWholeProcess, HundredMebibytesPerStreamStaysWithinBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory means nothing under a sanitizer's shadow memory";
#endif
  const std::string got = probe("rss");
  unsigned long long before = 0, peak = 0;
  ASSERT_EQ(std::sscanf(got.c_str(), "%llu %llu", &before, &peak), 2) << got;
  // Two captures of 16 MiB each are the floor; the process must stay near it.
  EXPECT_LT(peak, 40ull * 1024) << "peak resident " << peak << " KiB, " << before << " KiB before the run";
}

TEST(RunnerWholeProcess, ExitsCleanlyWithDrainingThreadsStillRunning) {
  EXPECT_EQ(probe("exit"), "returned");
}

}  // namespace
}  // namespace kelto::exec::remote
