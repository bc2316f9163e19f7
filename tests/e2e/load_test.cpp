// Load: many serve-local requests at once against one keltod, each getting exactly
// its own answer and leaving nothing in the channel; and many remote runs in a row through a
// real sshd on 127.0.0.1 without growth in this process's descriptors, threads or memory.

#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/leftovers.hpp"
#include "common/sshd.hpp"
#include "exec/remote/remote_exec.hpp"

namespace kelto::drive {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunResult;
using testing::TempDir;

TEST(Load, FiftyServeLocalRequestsAtOnceAgainstOneDaemon) {
  constexpr int kRequests = 50;
  TempDir dir;
  testing::write_file(dir / "bin/lin-quorl", testing::read_file(testing::standin("lin-quorl")), 0755);
  const std::string home = dir / "fleet";
  testing::Keltod keltod(home, dir / "keltod.log", {.backend = dir / "bin/lin-quorl"});

  testing::RunOptions options;
  options.env = testing::Env::clean()
                    .set("PATH", dir / "bin:/usr/bin:/bin")
                    .set("HOME", dir.path())
                    .set("KELTO_HOME", home);
  options.timeout_s = 60;

  // Each process asks for its own word back; a mixed-up answer would show another word.
  std::vector<RunResult> results(kRequests);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      results[i] = testing::run_drive({"--serve-local", "--timeout", "45", "--actor", "studio", "--", "argv",
                                       "word-" + std::to_string(i), "it's #" + std::to_string(i)},
                                      options);
    });
  }
  for (auto& t : clients) t.join();
  const auto took = Clock::now() - start;

  for (int i = 0; i < kRequests; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(results[i].status, 0) << "request " << i << ": " << results[i].err;
    EXPECT_EQ(results[i].out, "word-" + n + '\0' + "it's #" + n + '\0') << "request " << i;
    EXPECT_EQ(results[i].err, "") << "request " << i;
  }
  EXPECT_LT(took, 40s);
  EXPECT_EQ(testing::list_dir(home + "/drive/requests"), std::vector<std::string>{});
  EXPECT_EQ(testing::list_dir(home + "/drive/responses"), std::vector<std::string>{});
  EXPECT_EQ(keltod.stop(), 0) << keltod.log();
}

class LineCounter final : public exec::remote::LogSink {
 public:
  bool write(std::string_view) override {
    ++lines;
    return true;
  }
  bool flush() override { return true; }
  int lines = 0;
};

TEST(Load, TwoHundredRemoteRunsInARowThroughSshd) {
  constexpr int kRuns = 200;
  // Every run is its own `ssh` process and its own session on the server. They share one
  // master connection (ssh's connection sharing, which ControlMaster=no still uses when a
  // ControlPath is set), so that 200 runs cost sessions rather than 200 key exchanges.
  TempDir sockets;
  testing::SshdOptions sshd_options;
  sshd_options.extra_ssh_config = "Host loopback\n  ControlPath " + sockets / "master" + "\n";
  auto sshd = testing::LoopbackSshd::start(sshd_options);
  if (!sshd) GTEST_SKIP() << "no loopback sshd: " << sshd.error();
  testing::ScopedEnvVar path("PATH", (*sshd)->wrapped_path());
  testing::RunOptions master;
  master.timeout_s = 20;
  // The master goes to the background by itself and ends after a minute without sessions, or
  // when told to below.
  const RunResult started = testing::run({"ssh", "-o", "ControlMaster=yes", "-o", "ControlPersist=60", "-N", "loopback"},
                                         master);
  ASSERT_EQ(started.status, 0) << started.err;
  struct StopMaster {
    testing::RunOptions options;
    ~StopMaster() { testing::run({"ssh", "-O", "exit", "loopback"}, options); }
  } stop_master{master};
  ASSERT_EQ(testing::run({"ssh", "-O", "check", "loopback"}, master).status, 0);

  auto config = exec::remote::PeerConfig::from_json_str(R"({"peers":{"box":{"host":"loopback"}}})", "peers.json");
  ASSERT_TRUE(config);
  auto sink = std::make_unique<LineCounter>();
  LineCounter* lines = sink.get();
  auto exec = exec::remote::RemoteExec::with_parts(std::move(*config), std::make_unique<exec::remote::SystemRunner>(),
                                                   std::move(sink));
  const exec::remote::ExecOptions options{std::nullopt, 20s};
  auto one = [&](int i) {
    auto r = exec.run_on("box", "printf 'run %s' " + std::to_string(i) + "; printf 'err' >&2; exit 7", options);
    if (!r) return "run " + std::to_string(i) + ": " + r.error().display();
    if (r->out != "run " + std::to_string(i) || r->err != "err" || r->exit_code != 7) {
      return "run " + std::to_string(i) + ": out '" + r->out + "' err '" + r->err + "' exit " +
             std::to_string(r->exit_code);
    }
    return std::string();
  };

  // This test has a process of its own, so nothing before it has settled the allocator: with
  // its adaptive threshold, a freed 16 MiB capture buffer raises the threshold and later ones
  // come from an arena, where a drain thread that meets contention on a busy machine may open
  // and touch a new one. A fixed threshold keeps the capture buffers mapped and unmapped per
  // run, so that the resident figure shows only what runs keep.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A few runs first, so that what the first runs set up once (the allocator's arenas, cached
  // thread stacks) is in the memory baseline.
  const auto before = testing::ProcessState::take();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(one(i), "");
  const long rss_before = testing::status_kib("VmRSS");
  const long vm_before = testing::status_kib("VmSize");

  const auto start = Clock::now();
  int failures = 0;
  for (int i = 0; i < kRuns && failures < 3; ++i) {
    const std::string problem = one(i);
    if (!problem.empty()) {
      ADD_FAILURE() << problem;
      ++failures;
    }
  }
  const auto took = Clock::now() - start;

  EXPECT_EQ(lines->lines, 5 + kRuns);
  EXPECT_EQ(testing::settled_difference(before), "");
  const long rss_after = testing::status_kib("VmRSS");
  const long vm_after = testing::status_kib("VmSize");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A run touches at least a page of each capture buffer, so keeping even one small buffer a
  // run would show here as more than a MiB; keeping the reserved 16 MiB captures, as gigabytes
  // of address space. (A sanitizer's shadow memory would make both meaningless.)
  EXPECT_LT(rss_after - rss_before, 1024) << "resident " << rss_before << " KiB before, " << rss_after << " KiB after";
  EXPECT_LT(vm_after - vm_before, 256 * 1024) << "virtual " << vm_before << " KiB before, " << vm_after << " KiB after";
#endif
  std::printf("[ load ] %d runs through sshd in %lld ms; resident %ld -> %ld KiB, virtual %ld -> %ld KiB\n", kRuns,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), rss_before,
              rss_after, vm_before, vm_after);
}

}  // namespace
}  // namespace kelto::drive
