// RemoteExec over a real OpenSSH client and server on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "common/memory_sink.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"
#include "exec/remote/remote_exec.hpp"

namespace kelto::exec::remote {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackSshd;

using testing::MemorySink;

// Runs commands through the real ssh client against a server started for the test run, to check
// what a scripted runner can't: quoting as a real shell reads it, the deadline, the session
// environment and the default log. One server serves the whole suite, while the PATH setting and
// the log text belong to each test. If the server can't start, the reason is kept and the tests
// are skipped, not failed.
class SshLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = LoopbackSshd::start();
    if (started) {
      // Ownership passes to the static pointer, and TearDownTestSuite deletes it. Either this
      // pointer or skip_reason_ is set, and SetUp tells the two cases apart by testing this one
      // for null.
      sshd_ = started->release();
    } else {
      skip_reason_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << "no loopback sshd: " << *skip_reason_;
    // PATH is changed before a test builds its executor, so that the name ssh is looked up through
    // the server's own path.
    path_.emplace("PATH", sshd_->wrapped_path());
  }
  // Also runs after a skip, when path_ was not filled; resetting an empty optional does nothing.
  void TearDown() override { path_.reset(); }

  // The spaces around the alias are part of the host value, so every run through this helper also
  // relies on the trimming.
  RemoteExec exec_with_log() {
    auto config = PeerConfig::from_json_str(R"({"peers":{"box":{"host":" )" + sshd_->alias() + R"( "}}})", "peers.json");
    EXPECT_TRUE(config);
    return RemoteExec::with_parts(std::move(*config), std::make_unique<SystemRunner>(),
                                  std::make_unique<MemorySink>(log_));
  }

  static inline LoopbackSshd* sshd_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  std::optional<testing::ScopedEnvVar> path_;
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

TEST_F(SshLoopback, RoundTripReturnsOutputStatusAndOneLogLine) {
  auto exec = exec_with_log();
  // The remote shell expands $USER and turns \n into a newline. In the log each backslash is
  // doubled and each double quote escaped, which the pattern below has to escape once more.
  const std::string command = "printf 'out %s\\n' \"$USER\"; printf 'err\\n' >&2; exit 3";
  auto r = exec.run_on("box", command, ExecOptions{std::nullopt, 30s});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "out " + sshd_->user() + "\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_GT(r->duration, 0ns);
  EXPECT_TRUE(std::regex_match(*log_, std::regex(R"(kelto-exec: node="box" host="loopback" exit=3 duration_ms=\d+ )"
                                                 R"(command="printf 'out %s\\\\n' \\"\$USER\\"; printf 'err\\\\n' >&2; exit 3"
)")))
      << *log_;
}

// The directory name has both a space and a quote, and pwd shows that the remote shell arrived in
// exactly that place. Writing the marker file creates the directory.
TEST_F(SshLoopback, WorkingDirectoryWithAQuoteInItsName) {
  const std::string dir = sshd_->dir() + "/it's here";
  testing::write_file(dir + "/marker", "");
  auto exec = exec_with_log();
  auto r = exec.run_on("box", "pwd; ls", ExecOptions{dir, 30s});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, dir + "\nmarker\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(log_->find(" command=\"pwd; ls\"\n"), std::string::npos) << *log_;
}

// The loop has no end of its own, so the deadline has to stop the run. The 5s bound leaves slack
// over the 1500ms limit while still proving that run_on doesn't hang.
TEST_F(SshLoopback, DeadlineEndsTheRunWithTimeout) {
  auto exec = exec_with_log();
  const auto start = std::chrono::steady_clock::now();
  // A remote command that ends by itself (on a broken pipe) once the connection is gone.
  const std::string command = "while :; do echo tick; sleep 0.2; done";
  auto r = exec.run_on("box", command, ExecOptions{std::nullopt, 1500ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "hard timeout: 'ssh' exceeded 1500ms and was terminated");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(std::regex_match(
      *log_, std::regex(R"(kelto-exec: node="box" host="loopback" exit=timeout duration_ms=\d+ command="while :; do echo tick; sleep 0\.2; done"
)")))
      << *log_;
}

// The variable is set on the server's side, and the double quotes let the remote shell expand it.
// Its quote character shows that the value arrives unaltered.
TEST_F(SshLoopback, SessionEnvironmentReachesTheCommand) {
  sshd_->set_session_env("KELTO_PROBE_VALUE", "it's set");
  auto exec = exec_with_log();
  auto r = exec.run_on("box", "printf '%s' \"$KELTO_PROBE_VALUE\"", ExecOptions{std::nullopt, 30s});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "it's set");
}

// An executor built from a configuration alone writes its line to standard error. Descriptor 2 is
// pointed at a file during the run, and the whole file must match one line, so stray output from
// ssh would fail the test as well.
TEST_F(SshLoopback, DefaultExecutorLogsToStandardError) {
  auto config = PeerConfig::from_json_str(R"({"peers":{"box":{"host":"loopback"}}})", "peers.json");
  ASSERT_TRUE(config);
  RemoteExec exec(std::move(*config));
  // Catch standard error in a file for the length of the run.
  testing::TempDir tmp;
  const std::string err_file = tmp / "stderr";
  // Keeps the original standard error. It is put back before the first assertion on the result,
  // because a failed ASSERT returns at once and would leave later tests writing to the file.
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(file, STDERR_FILENO);
  auto r = exec.run_on("box", "echo hi", ExecOptions{std::nullopt, 30s});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_TRUE(std::regex_match(testing::read_file(err_file),
                               std::regex(R"(kelto-exec: node="box" host="loopback" exit=0 duration_ms=\d+ command="echo hi"
)")))
      << testing::read_file(err_file);
}

}  // namespace
}  // namespace kelto::exec::remote
