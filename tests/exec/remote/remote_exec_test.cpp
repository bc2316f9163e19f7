// RemoteExec over SSH with a scripted runner: the exact ssh command line, the exec log line,
// and what a run does (and does not do) before anything starts.

#include "exec/remote/remote_exec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/helpers.hpp"
#include "common/sshd.hpp"

namespace kelto::exec::remote {
namespace {

using namespace std::chrono_literals;

// Drives run_on with a scripted runner in place of a real ssh process and an in-memory sink in
// place of the real log. A run resolves the peer, builds the ssh arguments, hands them to the
// runner and writes one log line; the runner records the call and returns a fixed answer, and the
// tests compare call, result and line. Runner and sink are owned by the executor, so tests see
// their data through shared pointers held in Harness. Two tests go further: one uses the real
// runner with no ssh to find, the other a relay peer that bypasses the runner.
struct Call {
  std::string program;
  std::vector<std::string> args;
  Duration timeout;
};

// Records every call and answers with a fixed result.
class ScriptedRunner final : public CommandRunner {
 public:
  ScriptedRunner(std::shared_ptr<std::vector<Call>> calls, std::expected<RawOutput, RemoteExecError> answer)
      : calls_(std::move(calls)), answer_(std::move(answer)) {}
  std::expected<RawOutput, RemoteExecError> run(const std::string& program, const std::vector<std::string>& args,
                                                Duration timeout) override {
    // The concurrency test enters here from eight threads at once through one executor, and
    // push_back on a shared vector needs the lock.
    std::lock_guard guard(lock_);
    calls_->push_back({program, args, timeout});
    // Returns a copy, so repeated runs through one executor get the same answer.
    return answer_;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<std::vector<Call>> calls_;
  std::expected<RawOutput, RemoteExecError> answer_;
};

// Keeps every line; can be told to refuse writes.
class MemorySink final : public LogSink {
 public:
  MemorySink(std::shared_ptr<std::string> text, bool refuse = false) : text_(std::move(text)), refuse_(refuse) {}
  bool write(std::string_view line) override {
    if (refuse_) return false;
    // Takes no lock on purpose of the check: the flag is raised on entry and lowered on exit, so a
    // thread that finds it already raised has entered during another thread's write. Keeping
    // writes apart is the caller's duty.
    if (in_write_.exchange(true)) overlapped_ = true;
    text_->append(line);
    in_write_ = false;
    return true;
  }
  bool flush() override { return !refuse_; }
  // Static because the sink itself is out of reach once the executor owns it. It is shared by all
  // sinks and isn't reset, so an overlap in an earlier test of the same process would show too.
  static inline std::atomic<bool> overlapped_{false};

 private:
  std::shared_ptr<std::string> text_;
  bool refuse_;
  std::atomic<bool> in_write_{false};
};

// The label test-peers.json comes back in the messages for unknown peers that later tests compare
// in full.
PeerConfig peers(std::string_view doc) {
  auto c = PeerConfig::from_json_str(doc, "test-peers.json");
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

// Each peer serves a purpose: web has padding around its host, so the argument checks also prove
// the trimming; relay uses the other transport; broken parses well but fails to resolve because of
// its leading dash.
const char* kPeers = R"({"peers":{"web":{"host":"  deploy@web.example \n"},"relay":{"transport":"mirevox","mirevox_code":"c1"},
                         "broken":{"host":"-oProxyCommand=x"}}})";

// Keeps the test's ends of the recorded calls and the log text. Both must be declared before exec,
// whose initialiser passes them on to the runner and the sink.
struct Harness {
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<std::string> log = std::make_shared<std::string>();
  RemoteExec exec;

  explicit Harness(std::expected<RawOutput, RemoteExecError> answer = RawOutput{"", "", 0}, bool refuse_log = false)
      : exec(RemoteExec::with_parts(peers(kPeers), std::make_unique<ScriptedRunner>(calls, std::move(answer)),
                                    std::make_unique<MemorySink>(log, refuse_log))) {}
};

// The eight are three "-o" flags with their values, the host and the remote command. The order is
// compared too, and the options have to come before the host, since ssh treats what follows it as
// the command.
TEST(RemoteExecSsh, PassesExactlyTheEightArguments) {
  struct Case {
    Duration timeout;
    std::optional<std::string> dir;
    std::string connect;
    std::string remote;
  };
  // ConnectTimeout is the run's limit in whole seconds, rounded down and held between 1 and 10:
  // 500ms gives 0 and is raised to 1, 10999ms gives 10, and 120s is cut to 10. A quote in the
  // directory closes the quoted string, adds an escaped quote and opens it again. An empty
  // directory still counts as given and yields cd ''.
  const Case cases[] = {
      {500ms, std::nullopt, "ConnectTimeout=1", "echo hi"},
      {1999ms, std::nullopt, "ConnectTimeout=1", "echo hi"},
      {5s, std::nullopt, "ConnectTimeout=5", "echo hi"},
      {10999ms, std::nullopt, "ConnectTimeout=10", "echo hi"},
      {120s, std::nullopt, "ConnectTimeout=10", "echo hi"},
      {5s, std::string("/srv/it's here"), "ConnectTimeout=5", "cd '/srv/it'\\''s here' && echo hi"},
      {5s, std::string(""), "ConnectTimeout=5", "cd '' && echo hi"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.exec.run_on("web", "echo hi", ExecOptions{c.dir, c.timeout});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(h.calls->size(), 1u);
    const Call& call = h.calls->front();
    EXPECT_EQ(call.program, "ssh");
    EXPECT_EQ(call.args, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o", c.connect,
                                                   "deploy@web.example", c.remote}));
    // The runner gets the full limit, not the rounded one: the 1999ms run passes ConnectTimeout=1
    // but may still last 1999ms.
    EXPECT_EQ(call.timeout, c.timeout);
    // The log shows the command as the caller gave it, without the directory prefix.
    EXPECT_NE(h.log->find(" command=\"echo hi\"\n"), std::string::npos) << *h.log;
  }
}

// A control path adds one more option pair, between ControlMaster and ConnectTimeout, making ten
// arguments. The path must stay out of the log line.
TEST(RemoteExecSsh, AControlPathGoesToSshAndNowhereElse) {
  Harness h;
  auto r = h.exec.run_on("web", "echo hi", ExecOptions{std::nullopt, 5s, "/run/user/7/kelto-mcp-x/c0"});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(h.calls->size(), 1u);
  EXPECT_EQ(h.calls->front().args,
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o",
                                      "ControlPath=/run/user/7/kelto-mcp-x/c0", "-o", "ConnectTimeout=5",
                                      "deploy@web.example", "echo hi"}));
  EXPECT_EQ(h.log->find("kelto-mcp-x"), std::string::npos) << *h.log;
}

// Output that isn't valid UTF-8 is repaired, not refused: the byte 0xFF in the error text becomes
// U+FFFD, whose bytes are EF BF BD. A nonzero exit code is a normal result and not an error.
TEST(RemoteExecSsh, OutcomeAndLogLine) {
  Harness h(RawOutput{"out\n", std::string("bad \xff byte"), 3});
  auto r = h.exec.run_on("web", "printf \"%s\"\n\tx\x01", ExecOptions{std::nullopt, 5s});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(r->exit_code, 3);
  // The command is logged with its quotes, newline, tab and control byte escaped, so it can't
  // break the line in two. The line break inside the raw string stands for the final newline, and
  // as regex_match needs the whole text to match, exactly one line must have been written.
  EXPECT_TRUE(std::regex_match(
      *h.log, std::regex(R"(kelto-exec: node="web" host="deploy@web\.example" exit=3 duration_ms=\d+ )"
                         R"(command="printf \\"%s\\"\\n\\tx\\u0001"
)")))
      << *h.log;
}

// The exit field holds the number when there is one, even -1, the word timeout for a Timeout, and
// error for the other failures tried here. The runner's own error must reach the caller with its
// text unchanged.
TEST(RemoteExecSsh, LogLineForFailuresAndNegativeCodes) {
  struct Case {
    std::expected<RawOutput, RemoteExecError> answer;
    std::string exit_field;
  };
  const Case cases[] = {
      {RawOutput{"", "", -1}, "exit=-1"},
      {std::unexpected(RemoteExecError{Timeout{"ssh", 5000}}), "exit=timeout"},
      {std::unexpected(RemoteExecError{Spawn{"ssh", SystemError::from_errno(ENOENT)}}), "exit=error"},
      {std::unexpected(RemoteExecError{Wait{SystemError::from_errno(ECHILD)}}), "exit=error"},
  };
  for (const auto& c : cases) {
    Harness h(c.answer);
    auto r = h.exec.run_on("web", "true", ExecOptions{std::nullopt, 5s});
    EXPECT_EQ(r.has_value(), c.answer.has_value());
    if (!r) {
      EXPECT_EQ(r.error().display(), c.answer.error().display());
    }
    EXPECT_TRUE(std::regex_match(*h.log, std::regex("kelto-exec: node=\"web\" host=\"deploy@web\\.example\" " +
                                                    c.exit_field + " duration_ms=\\d+ command=\"true\"\n")))
        << *h.log;
  }
}

// Checks that fail early leave no trace, neither a call nor a log line. The first row has two
// faults, an unknown peer and a zero timeout, and fixes their order: the timeout is tested first.
// Peer names are matched by case, so WEB isn't web.
TEST(RemoteExecSsh, NothingRunsAndNothingIsLoggedBeforeTheTransport) {
  struct Case {
    std::string peer;
    Duration timeout;
    std::string display;
  };
  const Case cases[] = {
      {"nobody", 0s,
       "timeout must be greater than zero; pass ExecOptions { timeout: Duration::from_secs(n), .. } (a hard timeout "
       "is mandatory on every invocation)"},
      {"nobody", 5s,
       "unknown peer 'nobody' (known peers: [broken, relay, web]); peers are resolved from config, never guessed "
       "\u2014 add it under \"peers\" in test-peers.json, e.g. {\"peers\":{\"nobody\":{\"host\":\"user@host\"}}}"},
      {"WEB", 5s,
       "unknown peer 'WEB' (known peers: [broken, relay, web]); peers are resolved from config, never guessed "
       "\u2014 add it under \"peers\" in test-peers.json, e.g. {\"peers\":{\"WEB\":{\"host\":\"user@host\"}}}"},
      {"broken", 5s,
       "peer 'broken' is misconfigured: host '-oProxyCommand=x' starts with '-' and would be parsed as an ssh "
       "option; use user@host"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.exec.run_on(c.peer, "true", ExecOptions{std::nullopt, c.timeout});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_TRUE(h.calls->empty());
    EXPECT_EQ(*h.log, "");
  }
}

// Logging is secondary to the run: when the sink refuses the line, output and exit code are
// returned as if it had been written.
TEST(RemoteExecSsh, FailingLogSinkChangesNothing) {
  Harness h(RawOutput{"x", "", 2}, /*refuse_log=*/true);
  auto r = h.exec.run_on("web", "true", ExecOptions{std::nullopt, 5s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "x");
  EXPECT_EQ(r->exit_code, 2);
}

// Eight threads of 50 runs share one executor, so 400 lines are due. The sink appends without a
// lock, which makes this a test that the executor lets one write in at a time.
TEST(RemoteExecSsh, ConcurrentRunsWriteWholeLines) {
  Harness h(RawOutput{"", "", 0});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&h] {
      for (int i = 0; i < 50; ++i) (void)h.exec.run_on("web", std::string(200, 'c'), ExecOptions{std::nullopt, 1s});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(MemorySink::overlapped_);
  std::size_t lines = 0;
  // Counts newlines; the ++at steps past the one just found, or find would return the same
  // position again.
  for (std::size_t at = 0; (at = h.log->find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 400u);
}

// PATH points to an empty directory, so the real runner finds no ssh whatever the machine has
// installed. Unlike the early checks, this failure comes after the transport was chosen, and so it
// is logged.
TEST(RemoteExecSsh, SshThatCannotStartIsLoggedAsError) {
  testing::TempDir empty_path;
  testing::ScopedEnvVar path("PATH", empty_path.path());
  auto log = std::make_shared<std::string>();
  auto exec = RemoteExec::with_parts(peers(kPeers), std::make_unique<SystemRunner>(), std::make_unique<MemorySink>(log));
  auto r = exec.run_on("web", "true", ExecOptions{std::nullopt, 5s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to spawn 'ssh': No such file or directory (os error 2)");
  EXPECT_TRUE(std::regex_match(
      *log, std::regex(R"(kelto-exec: node="web" host="deploy@web\.example" exit=error duration_ms=\d+ command="true"
)")))
      << *log;
}

// A relay peer goes over HTTP and leaves the runner untouched. The log's host field shows
// "mirevox:" and the endpoint, not the peer's code.
TEST(RemoteExecRelay, LogNamesTheRelayEndpoint) {
  auto log = std::make_shared<std::string>();
  auto calls = std::make_shared<std::vector<Call>>();
  auto exec = RemoteExec::with_parts(peers(kPeers), std::make_unique<ScriptedRunner>(calls, RawOutput{}),
                                     std::make_unique<MemorySink>(log));
  EXPECT_EQ(exec.endpoint(), "http://127.0.0.1:9877");
  // A 1 ms limit: whatever answers on the relay port (if anything), the run ends at once.
  auto r = exec.run_on("relay", "true", ExecOptions{std::nullopt, 1ms});
  EXPECT_TRUE(calls->empty()) << "a relay peer must not start ssh";
  // What happens within the limit depends on the machine, so the expected field is derived from
  // the result actually returned; the test fixes that log and result agree, not which ending
  // occurs.
  const std::string expected_exit = r ? "exit=" + std::to_string(r->exit_code)
                                      : (r.error().is<Timeout>() ? "exit=timeout" : "exit=error");
  EXPECT_TRUE(std::regex_match(*log, std::regex("kelto-exec: node=\"relay\" host=\"mirevox:http://127\\.0\\.0\\.1:9877\" " +
                                                expected_exit + " duration_ms=\\d+ command=\"true\"\n")))
      << *log;
}

}  // namespace
}  // namespace kelto::exec::remote
