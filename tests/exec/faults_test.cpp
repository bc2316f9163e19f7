// Faults met in-process, each ending in its message within its deadline and leaving no
// descriptor, thread or child behind: a peer `ssh` (a stand-in first on PATH) that is killed,
// that exits while a grandchild holds its pipes, that floods both streams or that never ends;
// a relay that resets, answers garbage or trickles; a drive channel with a file in the way.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/memory_sink.hpp"
#include "common/scripted_server.hpp"
#include "common/helpers.hpp"
#include "common/leftovers.hpp"
#include "common/sshd.hpp"
#include "exec/drive_channel.hpp"
#include "exec/remote/mirevox.hpp"
#include "exec/remote/remote_exec.hpp"

namespace kelto::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using remote::Duration;
using remote::ExecOptions;
using remote::RemoteExecError;

constexpr std::size_t kCap = 16'777'216;
constexpr const char* kMarkVar = "KELTO_FAULT_MARK";

using testing::MemorySink;

// ---------------------------------------------------------------------------------------------
// A peer `ssh` that misbehaves. The stand-in checks that it got the eight arguments of the SSH
// transport and then runs the remote command line here, as its own process, so that each
// command below is what "ssh" itself does. Every process below it carries a marker in its
// environment, so that the test can find whatever a run leaves on the machine.

class SshFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir / "bin/ssh",
                        "#!/bin/sh\n"
                        "[ $# -eq 8 ] || { echo \"fake ssh: $# arguments\" >&2; exit 97; }\n"
                        "shift 7\n"
                        "exec /bin/sh -c \"$1\"\n",
                        0755);
    path_.emplace("PATH", dir / "bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    mark_.emplace(kMarkVar, dir.path());
    before_ = testing::ProcessState::take();
  }

  void TearDown() override {
    // Only a grandchild that a test let loose on purpose may still be there; it has been
    // checked and ended by the test itself.
    EXPECT_EQ(testing::wait_for_no_process_with_env(kMarkVar, dir.path()), std::vector<pid_t>{})
        << "processes left running";
    testing::kill_processes_with_env(kMarkVar, dir.path());
    EXPECT_EQ(testing::settled_difference(before_), "");
    mark_.reset();
    path_.reset();
  }

  std::expected<remote::ExecOutcome, RemoteExecError> run(const std::string& command, Duration timeout) {
    auto config = remote::PeerConfig::from_json_str(R"({"peers":{"box":{"host":"box.example"}}})", "peers.json");
    EXPECT_TRUE(config);
    auto exec = remote::RemoteExec::with_parts(std::move(*config), std::make_unique<remote::SystemRunner>(),
                                               std::make_unique<MemorySink>(log));
    const auto start = Clock::now();
    auto r = exec.run_on("box", command, ExecOptions{std::nullopt, timeout});
    took = Clock::now() - start;
    return r;
  }

  // The exec log line of the one run, with `exit` as its exit field.
  bool logged(const std::string& exit) const {
    return std::regex_match(*log, std::regex("kelto-exec: node=\"box\" host=\"box.example\" exit=" + exit +
                                             " duration_ms=[0-9]+ command=\"[^\n]*\"\n"));
  }

  // A grandchild's pid that the command printed, after checking that it is still running.
  static pid_t running(const std::string& printed) {
    const pid_t pid = std::atoi(printed.c_str());
    EXPECT_GT(pid, 0) << printed;
    EXPECT_EQ(pid > 0 ? ::kill(pid, 0) : -1, 0) << "the grandchild should still hold the pipes";
    return pid;
  }

  testing::TempDir dir;
  std::shared_ptr<std::string> log = std::make_shared<std::string>();
  Clock::duration took{};
  testing::ProcessState before_;

 private:
  std::optional<testing::ScopedEnvVar> path_, mark_;
};

TEST_F(SshFaults, KilledBySignalIsAnOutcomeWithExitMinusOne) {
  auto r = run("printf 'half a line'; printf 'ssh: going down' >&2; kill -KILL $$", 30s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->out, "half a line");
  EXPECT_EQ(r->err, "ssh: going down");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(logged("-1")) << *log;
}

TEST_F(SshFaults, ExitWhileAGrandchildHoldsThePipesReturnsAtTheDrainDeadline) {
  auto r = run("sleep 20 & echo $!; printf 'said before exit' >&2; exit 0", 30s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->err, "said before exit");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(logged("0")) << *log;
  // The grandchild is not ssh's to end, nor the runner's. Until it goes, the two threads that
  // drain its pipes are still reading; then they end too (checked in TearDown).
  EXPECT_EQ(testing::thread_count(), before_.threads + 2);
  ::kill(running(r->out), SIGKILL);
}

TEST_F(SshFaults, FloodOnBothStreamsIsCutAtTheCapWithoutStalling) {
  auto r = run("head -c 40000000 /dev/zero | tr '\\0' o & head -c 40000000 /dev/zero | tr '\\0' e >&2; wait; exit 5",
               60s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 5);
  ASSERT_EQ(r->out.size(), kCap + remote::kTruncationMarker.size());
  ASSERT_EQ(r->err.size(), kCap + remote::kTruncationMarker.size());
  EXPECT_EQ(r->out.find_first_not_of('o'), kCap);
  EXPECT_EQ(r->err.find_first_not_of('e'), kCap);
  EXPECT_TRUE(r->out.ends_with(remote::kTruncationMarker));
  EXPECT_TRUE(r->err.ends_with(remote::kTruncationMarker));
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(logged("5")) << *log;
}

TEST_F(SshFaults, NeverEndingSshIsKilledAtTheHardTimeout) {
  auto r = run("printf 'connecting' >&2; exec sleep 60", 700ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "hard timeout: 'ssh' exceeded 700ms and was terminated");
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(logged("timeout")) << *log;
}

TEST_F(SshFaults, StoppedSshIsKilledAtTheHardTimeout) {
  // A stopped process (as ssh is when it touches a terminal from the background) never ends
  // by itself, and the kill must still reach it.
  auto r = run("kill -STOP $$", 700ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "hard timeout: 'ssh' exceeded 700ms and was terminated");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(logged("timeout")) << *log;
}

TEST_F(SshFaults, NeverEndingSshWithAGrandchildHoldingThePipes) {
  // ssh is killed at the deadline, and with it its process group: the grandchild that holds the
  // pipes goes too, so that the run returns at once and leaves nothing behind.
  testing::write_file(dir / "grandchild", "");
  auto r = run("sleep 20 & echo $! > '" + dir / "grandchild" + "'; exec sleep 60", 700ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "hard timeout: 'ssh' exceeded 700ms and was terminated");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(logged("timeout")) << *log;
  // Killed is enough: whoever inherits it reaps it when it gets to it.
  const pid_t grandchild = std::atoi(testing::read_file(dir / "grandchild").c_str());
  ASSERT_GT(grandchild, 0);
  auto ended = [&] {
    const std::string stat = testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    const auto state = stat.rfind(')');
    return stat.empty() || (state != std::string::npos && stat.substr(state, 4) == ") Z ");
  };
  for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended()) << "the grandchild outlived the run";
}

// ---------------------------------------------------------------------------------------------
// A relay that misbehaves: a one-connection server on an ephemeral loopback port reads the
// request and then runs a script against the connection.

using testing::kServerPatience;
using testing::ScriptedServer;
using testing::send_all;

// Makes the coming close() send a reset instead of an orderly end.
void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

TEST(RelayFaults, EachEndsInItsMessageWithinTheLimitAndLeavesNothing) {
  const std::string decode = "mirevox exec response was not the expected {stdout, stderr, exit_code} JSON: ";
  struct Case {
    const char* what;
    ScriptedServer::Script script;
    Duration limit;
    // The message, with ENDPOINT standing for the server's endpoint; a trailing '*' makes it a prefix.
    std::string message;
    Duration at_least, at_most;
  };
  const Case cases[] = {
      {"resets before answering",
       [](int fd, const std::atomic<bool>&) { reset_on_close(fd); }, 5s,
       "mirevox exec transport failure (is the mirevox daemon up on ENDPOINT?): reading the answer failed: Connection "
       "reset by peer (os error 104)",
       0ms, 2s},
      {"resets in the middle of the body",
       [](int fd, const std::atomic<bool>&) {
         send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"stdout\":\"half");
         // Give the client time to take the head and start waiting for the rest.
         std::this_thread::sleep_for(200ms);
         reset_on_close(fd);
       },
       5s, decode + "reading the answer failed: Connection reset by peer (os error 104)", 150ms, 2s},
      {"answers binary garbage",
       [](int fd, const std::atomic<bool>&) {
         std::string junk;
         for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) % 256);
         send_all(fd, junk);
       },
       5s, "mirevox exec transport failure (is the mirevox daemon up on ENDPOINT?): reading the answer failed: *", 0ms,
       2s},
      {"streams garbage without end",
       [](int fd, const std::atomic<bool>& stop) {
         const std::string junk(4096, 'z');
         const auto until = Clock::now() + kServerPatience;
         while (!stop && Clock::now() < until && send_all(fd, junk)) {
         }
       },
       5s, "mirevox exec transport failure (is the mirevox daemon up on ENDPOINT?): reading the answer failed: *", 0ms,
       2s},
      {"answers 200 with a body that is not JSON",
       [](int fd, const std::atomic<bool>&) {
         send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n\x01\xff<html>\n");
       },
       5s, decode + "*", 0ms, 2s},
      {"trickles its body past the limit",
       [](int fd, const std::atomic<bool>& stop) {
         if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"stdout\":\"")) return;
         const auto until = Clock::now() + kServerPatience;
         while (!stop && Clock::now() < until && send_all(fd, "x")) std::this_thread::sleep_for(30ms);
       },
       800ms, "hard timeout: 'ENDPOINT/api/remote/exec' exceeded 800ms and was terminated", 790ms, 1500ms},
  };
  for (const auto& c : cases) {
    const auto before = testing::ProcessState::take();
    std::string message;
    Clock::duration took{};
    {
      ScriptedServer relay(c.script);
      const auto start = Clock::now();
      auto r = remote::mirevox_exchange(relay.endpoint(), "code", "true", std::nullopt, c.limit);
      took = Clock::now() - start;
      ASSERT_FALSE(r) << c.what << ": an outcome, exit " << r->exit_code;
      message = std::regex_replace(r.error().display(), std::regex(std::regex_replace(
                                                            relay.endpoint(), std::regex(R"([.])"), R"(\.)")),
                                   "ENDPOINT");
    }
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LE(took, c.at_most) << c.what;
    EXPECT_EQ(testing::settled_difference(before), "") << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// A drive channel with a file where a directory should be. (`drive` itself as a file is
// covered beside submit's own tests.)

TEST(ChannelFaults, AFileInPlaceOfADirectory) {
  for (const std::string in_the_way : {"", "/drive/requests"}) {
    testing::TempDir dir;
    const std::string home = dir / "fleet";
    testing::write_file(home + in_the_way, "not a directory");
    const auto before = testing::ProcessState::take();
    const auto req = drive_channel::request("/bin/lin-quorl", {"apps"}, "studio", std::nullopt);
    auto sent = drive_channel::submit(home, req);
    ASSERT_FALSE(sent) << in_the_way;
    EXPECT_EQ(sent.error(), "writing drive request " + req.id + ": Not a directory (os error 20)") << in_the_way;
    EXPECT_EQ(testing::settled_difference(before, 0ms), "") << in_the_way;
  }

  // Responses that can never arrive are waited for until the deadline, and the request stays.
  testing::TempDir dir;
  const std::string home = dir / "fleet";
  testing::write_file(home + "/drive/responses", "not a directory");
  const auto req = drive_channel::request("/bin/lin-quorl", {"apps"}, "studio", std::nullopt);
  ASSERT_TRUE(drive_channel::submit(home, req));
  const auto start = Clock::now();
  auto got = drive_channel::await_response(home, req.id, 1s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("the desktop daemon did not service this request within 1s. ")) << got.error();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(testing::list_dir(home + "/drive/requests"), std::vector<std::string>{req.id + ".json"});
}

}  // namespace
}  // namespace kelto::exec
