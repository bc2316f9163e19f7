// What a process reads from outside costs memory and time in proportion to what it reads, and
// never blocks it: a huge relay answer, daemon response or peer doctor answer stays within a
// small multiple of its size (the child's peak resident set); a FIFO or a link
// to /dev/zero in place of the daemon's response or the sleep policy ends within the deadline.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/scripted_server.hpp"
#include "exec/remote/mirevox.hpp"

namespace kelto::drive {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunResult;
using testing::TempDir;

constexpr long kMiB = 1024 * 1024;

// Resident memory means nothing under a sanitizer's shadow memory and quarantine: there the
// runs are checked for their results and their time only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemoryFactor = 1000;
#else
constexpr long kMemoryFactor = 1;
#endif

// `[0,0,…,0]` of about `bytes` bytes.
std::string zeros(std::size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + 2);
  while (out.size() + 2 < bytes) out += "0,";
  out += "0]";
  return out;
}

class BoundedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir / "bin/lin-quorl", testing::read_file(testing::standin("lin-quorl")), 0755);
    std::filesystem::create_directories(dir / "user");
  }

  testing::Env env() const {
    return testing::Env::clean()
        .set("PATH", dir / "bin:/usr/bin:/bin")
        .set("HOME", dir / "user")
        .set("KELTO_HOME", home)
        .set("KELTO_NODE", "studio")
        .set("KELTO_PEERS", dir / "peers.json");
  }

  RunResult drive(const std::vector<std::string>& args) {
    testing::RunOptions options;
    options.env = env();
    options.timeout_s = 60;
    const auto start = Clock::now();
    RunResult r = testing::run_drive(args, options);
    took = Clock::now() - start;
    return r;
  }

  TempDir dir;
  std::string home = dir / "fleet";
  Clock::duration took{};
};

// Run by the test below in a process of its own, started afresh: a fork of this threaded test
// process could deadlock on a lock that another thread held at the fork. Reads one relay
// answer and prints its status.
TEST(BoundedReadsChild, ReadsOneRelayAnswer) {
  const char* endpoint = std::getenv("KELTO_TEST_RELAY_ENDPOINT");
  if (endpoint == nullptr) GTEST_SKIP() << "run by AHugeRelayAnswerCostsASmallMultipleOfItsSize";
  auto got = exec::remote::mirevox_exchange(endpoint, "warp-7", "apps", std::nullopt, 30s);
  std::printf("relay exit_code=%d\n", got ? got->exit_code : -1000);
}

// A relay answer of 32 MiB whose bulk is a member nobody reads: the exchange, read in a child
// process, stays within a small multiple of the answer, and the status comes through.
TEST_F(BoundedReads, AHugeRelayAnswerCostsASmallMultipleOfItsSize) {
  std::string body = R"({"x":)" + zeros(32 * kMiB - 64) + R"(,"exit_code":7})";
  ASSERT_LE(body.size(), exec::remote::kMirevoxBodyCap);
  testing::ScriptedServer server([&body](int fd, const std::atomic<bool>&) {
    testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  testing::RunOptions options;
  options.env = testing::Env::inherit().set("KELTO_TEST_RELAY_ENDPOINT", server.endpoint());
  const RunResult r = testing::run({std::filesystem::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=BoundedReadsChild.ReadsOneRelayAnswer"},
                                   options);
  server.received();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("relay exit_code=7\n"), std::string::npos) << r.out;
  EXPECT_LT(r.max_rss_kib, kMemoryFactor * 3 * 32 * kMiB / 1024) << "KiB for a 32 MiB answer";
}

// The same for whole processes: a 64 MB daemon response (serve-local) and a 16 MiB answer
// to a peer's doctor (`doctor --node … --json`), each with most of its bulk in values.
TEST_F(BoundedReads, HugeResponsesAndAnswersCostASmallMultipleOfTheirSize) {
  // serve-local against a daemon whose response carries 64 MB in a member nobody reads.
  {
    testing::ScriptedDaemon daemon(home, [](const std::string& id) {
      return R"({"id":")" + id + R"(","stdout":"Terminal\n","stderr":"","exit":0,"x":)" + zeros(64'000'000) + "}";
    });
    const RunResult r = drive({"--serve-local", "--timeout", "60", "--actor", "studio", "--", "apps"});
    daemon.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Terminal\n");
    EXPECT_LT(r.max_rss_kib, kMemoryFactor * 3 * 64'000'000 / 1024) << "KiB for a 64 MB response";
    EXPECT_LT(took, 40s);
  }
  // doctor --node over an `ssh` stand-in whose probe answer is 16 MiB of JSON values, or
  // of one object's members.
  testing::write_file(dir / "peers.json", R"({"peers":{"box":{"host":"box.example"}}})");
  std::string members = "{";
  // Long keys keep the members within the reader's bound on values, so the object is embedded.
  for (int i = 0; members.size() < 15 * kMiB; ++i) {
    const std::string n = std::to_string(i);
    members += (i ? ",\"" : "\"") + std::string(40 - n.size(), 'k') + n + "\":0";
  }
  members += "}";
  for (const std::string& answer : {zeros(15 * kMiB), members}) {
    testing::write_file(dir / "answer.json", answer);
    testing::write_file(dir / "bin/ssh",
                        "#!/bin/sh\nprintf 'backend=lin-quorl\\npath=/usr/bin/lin-quorl\\nuname=Linux\\n'\ncat '" +
                            (dir / "answer.json") + "'\n",
                        0755);
    const RunResult r = drive({"--node", "box", "doctor", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\n  \"ok\": true,")) << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find("\"answer\": {\n"), answer == members ? r.out.find("\"answer\"") : std::string::npos);
    EXPECT_LT(r.max_rss_kib, kMemoryFactor * 8 * 15 * kMiB / 1024)
        << "KiB for a 15 MiB answer of " << answer.substr(0, 20);
    EXPECT_LT(took, 40s);
  }
}

// A FIFO nobody writes, or a link to an endless device, in place of a file the program reads.
struct Trap {
  const char* what;
  std::function<void(const std::string& path)> plant;
};
const Trap kTraps[] = {
    {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }},
    {"a link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
};

// The daemon's response is read without blocking, as a regular file only: serve-local fails
// at once with the reader's reason instead of hanging or running out of memory.
TEST_F(BoundedReads, AResponseThatIsNotARegularFileFailsWithinTheDeadline) {
  for (const auto& trap : kTraps) {
    std::filesystem::remove_all(home);
    testing::DaemonLock keltod(home);  // the planter stands in for keltod
    std::atomic<bool> stop{false};
    std::thread planter([&] {
      const auto until = Clock::now() + 20s;
      while (!stop && Clock::now() < until) {
        for (const auto& name : testing::list_dir(home + "/drive/requests")) {
          if (!name.ends_with(".json")) continue;
          std::filesystem::create_directories(home + "/drive/responses");
          trap.plant(home + "/drive/responses/" + name);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    const RunResult r = drive({"--serve-local", "--timeout", "3", "--actor", "studio", "--", "apps"});
    stop = true;
    planter.join();
    EXPECT_EQ(r.status, 1) << trap.what;
    EXPECT_EQ(r.out, "") << trap.what;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("kelto-drive: reading drive response [0-9-]+: .*not a regular file.*\n")))
        << trap.what << ": " << r.err;
    EXPECT_LT(took, 6s) << trap.what;
  }
}

// The sleep policy is read the same way on every local run: whatever the policy makes of it,
// the run ends within seconds.
TEST_F(BoundedReads, ASleepPolicyThatIsNotARegularFileDoesNotHangALocalRun) {
  for (const auto& trap : kTraps) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/config");
    trap.plant(home + "/config/sleep.json");
    const RunResult r = drive({"apps"});
    EXPECT_FALSE(r.signalled) << trap.what;
    EXPECT_LT(took, 10s) << trap.what << ": " << r.err;
  }
}

}  // namespace
}  // namespace kelto::drive
