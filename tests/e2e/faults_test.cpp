// Faults met by whole kelto-drive processes, each ending in its message and status within its
// deadline with no process of the run left on the machine: a peer `ssh` (a stand-in first on
// PATH) behind `--node` that is killed, leaves a grandchild on its pipes, floods or never ends;
// a daemon that writes half an answer or one with a member twice; a drive channel that this
// user cannot write to, or that another account owns.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/leftovers.hpp"

namespace kelto::drive {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunResult;
using testing::TempDir;

constexpr const char* kMarkVar = "KELTO_FAULT_MARK";
constexpr std::size_t kCap = 16'777'216;
const std::string kTruncated = "\n[kelto: output truncated at capture cap]";
const std::string kNoKey =
    "kelto-drive: no drive signing key (~/.ssh/id_ed25519 or $KELTO_DRIVE_SIGNING_KEY); sending this request UNSIGNED "
    "— a peer that requires signatures will refuse it.\n";

// Runs kelto-drive as a user would, with a marker in its environment that every process below
// it inherits, and checks afterwards that none of them is still running.
class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir / "bin/lin-quorl", testing::read_file(testing::standin("lin-quorl")), 0755);
    std::filesystem::create_directories(dir / "user");
  }
  void TearDown() override {
    EXPECT_EQ(testing::wait_for_no_process_with_env(kMarkVar, dir.path()), std::vector<pid_t>{})
        << "processes of the run left running";
    testing::kill_processes_with_env(kMarkVar, dir.path());
  }

  testing::Env env() const {
    return testing::Env::clean()
        .set("PATH", dir / "bin:/usr/bin:/bin")
        .set("HOME", dir / "user")
        .set("KELTO_HOME", home)
        .set("KELTO_NODE", "studio")
        .set("KELTO_PEERS", dir / "peers.json")
        .set(kMarkVar, dir.path());
  }

  RunResult drive(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(prefix.empty() ? testing::drive_bin() : dir / "bin/kelto-drive");
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.env = env();
    options.timeout_s = 60;
    const auto start = Clock::now();
    RunResult r = testing::run(argv, options);
    took = Clock::now() - start;
    return r;
  }

  std::vector<std::string> requests() const { return testing::list_dir(home + "/drive/requests"); }
  std::vector<std::string> responses() const { return testing::list_dir(home + "/drive/responses"); }

  TempDir dir;
  std::string home = dir / "fleet";
  Clock::duration took{};
};

// ---------------------------------------------------------------------------------------------
// `kelto-drive --node box …` with an `ssh` stand-in that behaves as `script` says.

class NodeFaults : public WholeRun {
 protected:
  void SetUp() override {
    WholeRun::SetUp();
    testing::write_file(dir / "peers.json", R"({"peers":{"box":{"host":"box.example"}}})");
  }
  void fake_ssh(const std::string& script) {
    testing::write_file(dir / "bin/ssh", "#!/bin/sh\n" + script + "\n", 0755);
  }
  // The exec log line of the run, with `exit` as its exit field; serve-local is given the
  // run's deadline less a margin (110 s of the default 120 s).
  static std::string log_line(const std::string& exit, const std::string& serve_timeout = "110") {
    return "kelto-exec: node=\"box\" host=\"box.example\" exit=" + exit +
           " duration_ms=[0-9]+ command=\"kelto drive --serve-local --actor 'studio' --timeout " + serve_timeout +
           " -- 'apps'\"\n";
  }
  static std::string literally(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&");
  }
};

TEST_F(NodeFaults, SshKilledBySignal) {
  // The peer's output so far is relayed; the status is the runner's -1 as an exit status.
  fake_ssh("printf 'Terminal\\n'; printf 'ssh: going down\\n' >&2; kill -KILL $$");
  const RunResult r = drive({"--node", "box", "apps"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Terminal\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(literally(kNoKey) + log_line("-1") + "ssh: going down\n"))) << r.err;
  EXPECT_LT(took, 5s);
}

TEST_F(NodeFaults, SshExitsWhileAGrandchildHoldsItsPipes) {
  fake_ssh("sleep 20 & echo $! > '" + dir / "grandchild" + "'; printf 'Terminal\\n'; exit 0");
  const RunResult r = drive({"--node", "box", "apps"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Terminal\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(literally(kNoKey) + log_line("0")))) << r.err;
  EXPECT_LT(took, 3s);
  // kelto-drive has ended; the grandchild, which nothing of ours may signal, still runs.
  const pid_t grandchild = std::atoi(testing::read_file(dir / "grandchild").c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(testing::processes_with_env(kMarkVar, dir.path()), std::vector<pid_t>{grandchild});
  ::kill(grandchild, SIGKILL);
}

TEST_F(NodeFaults, SshFloodsBothStreams) {
  fake_ssh(
      "head -c 40000000 /dev/zero | tr '\\0' o & head -c 40000000 /dev/zero | tr '\\0' e >&2; wait; exit 3");
  const RunResult r = drive({"--node", "box", "apps"});
  EXPECT_EQ(r.status, 3);
  ASSERT_EQ(r.out.size(), kCap + kTruncated.size());
  EXPECT_EQ(r.out.find_first_not_of('o'), kCap);
  EXPECT_TRUE(r.out.ends_with(kTruncated));
  // Standard error: the warning and the log line, then the peer's capped stream.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(literally(kNoKey) + log_line("3")),
                                std::regex_constants::match_continuous))
      << r.err.substr(0, 400);
  const std::string peer_err = r.err.substr(static_cast<std::size_t>(m.length(0)));
  ASSERT_EQ(peer_err.size(), kCap + kTruncated.size());
  EXPECT_EQ(peer_err.find_first_not_of('e'), kCap);
  EXPECT_LT(took, 30s);
}

TEST_F(NodeFaults, SshThatNeverEndsHitsTheHardTimeout) {
  fake_ssh("printf 'connecting\\n' >&2; exec sleep 60");
  const RunResult r = drive({"--node", "box", "--timeout", "1", "apps"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(literally(kNoKey) + log_line("timeout", "1") +
                                                 "kelto-drive: hard timeout: 'ssh' exceeded 1000ms and was "
                                                 "terminated\n")))
      << r.err;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

// ---------------------------------------------------------------------------------------------
// `kelto-drive --serve-local …` against a daemon whose answer cannot be read. (A daemon that
// never answers is covered with the serve-local tests: the message after `--timeout 1` for a
// busy, a running and an unknown keltod, the request withdrawn.)

class ServeLocalFaults : public WholeRun {};

TEST_F(ServeLocalFaults, DaemonAnswerThatDoesNotParseEndsAtOnceAndKeepsBothFiles) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& id)> answer;
    std::string detail;
  };
  const Case cases[] = {
      {"half an answer",
       [](const std::string& id) {
         const std::string whole = R"({"id":")" + id + R"(","stdout":"Terminal\nFiles\n","stderr":"","exit":0})";
         // Cut inside the output text, wherever the id's length puts it.
         return whole.substr(0, whole.find("Terminal") + 4);
       },
       "EOF while parsing a string at line 1 column "},
      {"a member twice",
       [](const std::string& id) {
         return R"({"id":")" + id + R"(","stdout":"Terminal\n","stderr":"","exit":0,"stdout":"Files\n"})";
       },
       "duplicate field `stdout` at line 1 column "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    testing::ScriptedDaemon daemon(home, c.answer);
    const RunResult r = drive({"--serve-local", "--timeout", "30", "--actor", "studio", "--", "apps"});
    daemon.join();
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("kelto-drive: decoding drive response " + daemon.id + ": " +
                                                   c.detail + "[0-9]+\n")))
        << c.what << ": " << r.err;
    EXPECT_LT(took, 5s) << c.what << ": the wait must end at the first read, not at the timeout";
    EXPECT_EQ(requests(), std::vector<std::string>{daemon.id + ".json"}) << c.what;
    EXPECT_EQ(responses(), std::vector<std::string>{daemon.id + ".json"}) << c.what;
  }
}

// Runs as `nobody` (with setpriv) from here on: the program and the backend are copied where
// nobody can reach them. The superuser ignores permission bits, and a test of another account's
// channel needs two accounts.
std::vector<std::string> as_nobody(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::copy_file(testing::drive_bin(), dir / "bin/kelto-drive");
  ::chmod((dir / "bin/kelto-drive").c_str(), 0755);
  ::chmod((dir / "bin").c_str(), 0755);
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// As root the run is made as `nobody` against a channel that nobody owns but may not write;
// otherwise the channel is made read-only.
TEST_F(ServeLocalFaults, DriveChannelThatCannotBeWrittenTo) {
  const bool as_root = ::geteuid() == 0;
  std::vector<std::string> prefix;
  if (as_root) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run as nobody";
    prefix = as_nobody(dir);
  }
  struct Case {
    const char* what;
    std::string read_only;  // made unwritable (0555; as root, the tree is nobody's)
  };
  const Case cases[] = {
      {"the requests directory", home + "/drive/requests"},
      {"the drive directory, before the requests directory exists", home + "/drive"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(c.read_only);
    // keltod serves the channel (as the run's user), so the run goes as far as writing.
    testing::DaemonLock keltod(home, as_root ? std::optional<uid_t>(65534) : std::nullopt);
    if (as_root) {
      for (std::string p = c.read_only; p.size() >= home.size(); p = std::filesystem::path(p).parent_path()) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
      }
    }
    ::chmod(c.read_only.c_str(), 0555);
    const RunResult r = drive({"--serve-local", "--timeout", "5", "--actor", "studio", "--", "apps"}, prefix);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("kelto-drive: writing drive request [0-9]+-[0-9]+-0: Permission denied \\(os error 13\\)\n")))
        << c.what << ": " << r.err;
    EXPECT_LT(took, 3s) << c.what;
    EXPECT_EQ(requests(), std::vector<std::string>{}) << c.what;
    ::chmod(c.read_only.c_str(), 0755);
  }
}

// A channel that another account owns and anyone may write into: that account could read the
// pending request and answer it itself. Run as nobody against root's world-writable channel,
// with root's forged answer ready: refused before a request is written.
TEST_F(ServeLocalFaults, ForeignWorldWritableChannelIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a channel that another account owns";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run as nobody";
  const auto prefix = as_nobody(dir);
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  for (const std::string rel : {"/drive", "/drive/requests", "/drive/responses"}) {
    std::filesystem::create_directories(home + rel);
    ::chmod((home + rel).c_str(), 0777);
  }
  testing::ScriptedDaemon forger(home, [](const std::string& id) {
    return R"({"id":")" + id + R"(","stdout":"forged\n","stderr":"","exit":0})";
  });
  const RunResult r = drive({"--serve-local", "--timeout", "5", "--actor", "studio", "--", "apps"}, prefix);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto-drive: the drive channel is not this user's: \"" + home +
                       "/drive\" belongs to uid 0, not to uid 65534; `chown 65534 '" + home +
                       "/drive' && chmod 700 '" + home + "/drive'` as root fixes it\n");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto::drive
