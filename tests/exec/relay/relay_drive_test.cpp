// The whole road through the relay, as a user takes it: `kelto drive --node <relay peer> …`
// and `kelto drive --node <relay peer> doctor` with the stand-in relay on 127.0.0.1:9877
// (the peer being this machine), keltod serving the peer's drive channel, and the exec log
// line naming the host "mirevox:http://127.0.0.1:9877". Skipped, saying so, when something
// else holds the relay's port.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/relay.hpp"
#include "common/scripted_server.hpp"

namespace kelto::exec::remote {
namespace {

using namespace std::chrono_literals;
using kelto::testing::Env;
using kelto::testing::Keltod;
using kelto::testing::RelayProcess;
using kelto::testing::RunResult;
using kelto::testing::TempDir;

constexpr int kRelayPort = 9877;
const std::string kTaken =
    "127.0.0.1:9877 is in use by another program; the runs through the relay's own port are skipped";

// `text` as a regular expression that matches exactly it.
std::string literally(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, "\\$&");
}

// The exec log line of a run on the relay peer "studio" that ended with `exit`.
std::string log_line(const std::string& exit, const std::string& command_pattern) {
  return "kelto-exec: node=\"studio\" host=\"mirevox:http://127\\.0\\.0\\.1:9877\" exit=" + exit +
         " duration_ms=[0-9]+ command=\"" + command_pattern + "\"\n";
}
const std::string kServeLocal = "kelto drive --serve-local [^\n]*";
const std::string kProbe = "for b in mac-quorl lin-quorl win-quorl; do [^\n]*";

class RemoteDriveThroughRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempDir();
    const TempDir& d = *files_;
    // The real dispatcher, linked: it finds the built kelto-drive beside its own file.
    std::filesystem::create_directories(d / "peer/bin");
    std::filesystem::create_symlink(kelto::testing::binary_dir() + "/kelto", d / "peer/bin/kelto");
    kelto::testing::write_file(d / "peer/bin/lin-quorl",
                               kelto::testing::read_file(kelto::testing::standin("lin-quorl")), 0755);
    key_ = new std::string(kelto::testing::make_ed25519_key(d / "keys", "id_ed25519"));
    kelto::testing::write_allowed_signers(d / "allowed_signers", "studio", *key_);
    kelto::testing::write_file(d / "peers.json",
                               R"({"peers":{"studio":{"transport":"mirevox","mirevox_code":"warp-7"}}})");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete files_;
    key_ = nullptr;
    files_ = nullptr;
  }

  // The stand-in relay on its own port, running commands as the peer: the `kelto` dispatcher
  // and lin-quorl on PATH, the peer's fleet home. Empty when the port is taken.
  std::optional<RelayProcess> start_relay(const std::vector<std::string>& extra = {}) {
    const TempDir& d = *files_;
    const Env peer = Env::clean()
                         .set("PATH", d / "peer/bin" + ":/usr/bin:/bin")
                         .set("HOME", d / "peer")
                         .set("KELTO_HOME", d / "peer/fleet");
    std::vector<std::string> args{"--code", "warp-7"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = RelayProcess::start(kRelayPort, args, peer);
    if (!relay) {
      if (!relay.error().port_taken) ADD_FAILURE() << "the stand-in relay did not start: " << relay.error().message;
      return std::nullopt;
    }
    return std::move(*relay);
  }

  // `kelto drive <args>` on the requesting machine: its own home, node name, signing key and
  // peers file.
  RunResult kelto_drive(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"kelto", "drive"};
    argv.insert(argv.end(), args.begin(), args.end());
    kelto::testing::RunOptions options;
    options.env = Env::clean()
                      .set("PATH", *files_ / "peer/bin" + ":/usr/bin:/bin")
                      .set("HOME", local_.path())
                      .set("KELTO_NODE", "studio")
                      .set("KELTO_PEERS", *files_ / "peers.json")
                      .set("KELTO_DRIVE_SIGNING_KEY", *key_);
    options.timeout_s = 60;
    return kelto::testing::run(argv, options);
  }

  Keltod start_keltod() const {
    return Keltod(*files_ / "peer/fleet", *files_ / "keltod.log",
                  {.backend = *files_ / "peer/bin/lin-quorl", .allowed_signers = *files_ / "allowed_signers"});
  }

  static inline TempDir* files_ = nullptr;
  static inline std::string* key_ = nullptr;
  TempDir local_;
};

TEST_F(RemoteDriveThroughRelay, SignedRunRelaysBothStreamsAndTheStatus) {
  auto relay = start_relay();
  if (!relay) GTEST_SKIP() << kTaken;
  Keltod keltod = start_keltod();
  const RunResult r = kelto_drive({"--node", "studio", "status", "3", "out ✓ it's", "err: \"bad\"\n"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "out ✓ it's");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(log_line("3", kServeLocal) + "err: \"bad\"\n"))) << r.err;
  EXPECT_TRUE(keltod.log_contains("actor=\"studio\"") && keltod.log_contains("signature=verified")) << keltod.log();
}

TEST_F(RemoteDriveThroughRelay, DoctorProbesThePeerThroughTheRelay) {
  auto relay = start_relay();
  if (!relay) GTEST_SKIP() << kTaken;
  const RunResult r = kelto_drive({"--node", "studio", "doctor", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(log_line("0", kProbe)))) << r.err;
  const auto report = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.out;
  EXPECT_EQ(report.value("ok", false), true) << r.out;
  EXPECT_EQ(report.value("target", ""), "studio");
  EXPECT_EQ(report.value("platform", ""), "linux");
  EXPECT_EQ(report.value("backend", ""), "lin-quorl");
  EXPECT_EQ(report.value("path", ""), *files_ / "peer/bin/lin-quorl");
  ASSERT_EQ(report["asked"].size(), 1u) << r.out;
  EXPECT_EQ(report["asked"][0].value("command", ""), "lin-quorl check");
  EXPECT_EQ(report["asked"][0].value("exit_code", -1), 0);
}

TEST_F(RemoteDriveThroughRelay, TricklingRelayIsCutOffAtTheDeadline) {
  auto relay = start_relay({"--trickle"});
  if (!relay) GTEST_SKIP() << kTaken;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = kelto_drive({"--node", "studio", "--timeout", "2", "doctor"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(log_line("timeout", kProbe) +
                        literally("kelto-drive: doctor --node studio: hard timeout: "
                                  "'http://127.0.0.1:9877/api/remote/exec' exceeded 2000ms and was terminated\n"))))
      << r.err;
  // The exchange itself, as the log line times it, ends within 2.1 s; the process around it
  // only adds its start and exit (slow under sanitizers).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("duration_ms=([0-9]+)"))) << r.err;
  const int duration_ms = std::stoi(m[1]);
  EXPECT_GE(duration_ms, 2000);
  EXPECT_LT(duration_ms, 2100);
  EXPECT_GE(took, 2s);
  // A whole process adds its own start and exit, which a busy machine or a sanitizer build
  // stretches (2.6 s seen under ASan); this bound only catches a run that was not cut off.
  EXPECT_LT(took, 10s);
}

// The process keeps only the low byte of its status, so a relay's exit_code outside 0-255
// would wrap (-256 to 0, a success): every such status ends the run with 255, as -1 does.
TEST_F(RemoteDriveThroughRelay, StatusesOutsideAByteEndWith255) {
  const std::pair<std::string, int> cases[] = {{"-256", 255}, {"256", 255}, {"-2147483648", 255},
                                               {"-1", 255},   {"255", 255}, {"7", 7}};
  for (const auto& [exit_code, status] : cases) {
    const std::string body = R"({"stdout":"o","exit_code":)" + exit_code + "}";
    kelto::testing::ScriptedServer server(
        [&body](int fd, const std::atomic<bool>&) {
          kelto::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body);
        },
        kRelayPort);
    if (server.port() == 0) GTEST_SKIP() << kTaken;
    const RunResult r = kelto_drive({"--node", "studio", "apps"});
    EXPECT_EQ(r.status, status) << "exit_code " << exit_code << ": " << r.err;
    EXPECT_EQ(r.out, "o") << exit_code;
  }
}

TEST_F(RemoteDriveThroughRelay, NothingListeningOnTheRelayPort) {
  if (kelto::testing::loopback_port_taken(kRelayPort)) GTEST_SKIP() << kTaken;
  const RunResult r = kelto_drive({"--node", "studio", "--timeout", "5", "doctor"});
  // Tests elsewhere on this machine may start a relay on the port at any moment.
  if (r.err.find("Connection refused") == std::string::npos && kelto::testing::loopback_port_taken(kRelayPort)) {
    GTEST_SKIP() << "another program began listening on 127.0.0.1:9877 during the run";
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(log_line("error", kProbe) +
                        literally("kelto-drive: doctor --node studio: mirevox exec transport failure (is the mirevox "
                                  "daemon up on http://127.0.0.1:9877?): connecting to 127.0.0.1:9877 failed: "
                                  "Connection refused (os error 111)\n"))))
      << r.err;
}

}  // namespace
}  // namespace kelto::exec::remote
