// Runs through the relay's own address, 127.0.0.1:9877, with the stand-in relay listening
// there: RemoteExec picks the relay for a "mirevox" peer, forwards its code, and logs the
// relay's endpoint as the host. Skipped, saying so, when something else holds the port.

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/memory_sink.hpp"
#include "common/helpers.hpp"
#include "common/relay.hpp"
#include "exec/remote/mirevox.hpp"
#include "exec/remote/remote_exec.hpp"

namespace kelto::exec::remote {
namespace {

using namespace std::chrono_literals;
using kelto::testing::RelayProcess;

constexpr int kRelayPort = 9877;

using testing::MemorySink;

TEST(MirevoxRelayPort, RemoteExecRunsARelayPeerThroughTheRelay) {
  auto relay = RelayProcess::start(kRelayPort, {"--code", "warp-7"});
  if (!relay && relay.error().port_taken) GTEST_SKIP() << relay.error().message << "; the run through it is skipped";
  ASSERT_TRUE(relay) << relay.error().message;
  ASSERT_EQ(relay->endpoint(), kMirevoxEndpoint);

  auto config = PeerConfig::from_json_str(
      R"({"peers":{"studio":{"transport":"mirevox","mirevox_code":" warp-7 "},"other":{"transport":"mirevox","mirevox_code":"nope"}}})",
      "peers.json");
  ASSERT_TRUE(config) << config.error().display();
  auto log = std::make_shared<std::string>();
  auto exec = RemoteExec::with_parts(std::move(*config), std::make_unique<SystemRunner>(),
                                     std::make_unique<MemorySink>(log));
  kelto::testing::TempDir dir;

  auto r = exec.run_on("studio", "printf 'in %s' \"$(pwd)\"; printf oops >&2; exit 3", ExecOptions{dir.path(), 10s});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "in " + dir.path());
  EXPECT_EQ(r->err, "oops");
  EXPECT_EQ(r->exit_code, 3);

  // A code the relay does not know comes back as its refusal.
  r = exec.run_on("other", "true", ExecOptions{std::nullopt, 10s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "mirevox exec endpoint returned HTTP 404: unknown relay code 'nope'");

  // A command that outlives the limit is cut off at it.
  const auto start = std::chrono::steady_clock::now();
  r = exec.run_on("studio", "sleep 5", ExecOptions{std::nullopt, 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "hard timeout: 'http://127.0.0.1:9877/api/remote/exec' exceeded 1000ms and was terminated");

  EXPECT_TRUE(std::regex_match(
      *log, std::regex("kelto-exec: node=\"studio\" host=\"mirevox:http://127\\.0\\.0\\.1:9877\" exit=3 "
                       "duration_ms=\\d+ command=\"printf 'in %s' \\\\\"\\$\\(pwd\\)\\\\\"; printf oops >&2; exit 3\"\n"
                       "kelto-exec: node=\"other\" host=\"mirevox:http://127\\.0\\.0\\.1:9877\" exit=error "
                       "duration_ms=\\d+ command=\"true\"\n"
                       "kelto-exec: node=\"studio\" host=\"mirevox:http://127\\.0\\.0\\.1:9877\" exit=timeout "
                       "duration_ms=\\d+ command=\"sleep 5\"\n")))
      << *log;
}

}  // namespace
}  // namespace kelto::exec::remote
