// The whole road of a remote drive over a real sshd on 127.0.0.1: `kelto drive --node peer …`
// signs with a throw-away key, ssh runs the serve-local line through the `kelto` dispatcher
// on the peer, keltod runs the lin-quorl stand-in after checking the signature with
// ssh-keygen, and the answer comes back unchanged.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"

namespace kelto::drive {
namespace {

using namespace std::chrono_literals;
using testing::Keltod;
using testing::LoopbackSshd;
using testing::RunResult;
using testing::TempDir;

const std::string kNoKey =
    "kelto-drive: no drive signing key (~/.ssh/id_ed25519 or $KELTO_DRIVE_SIGNING_KEY); sending this request UNSIGNED "
    "— a peer that requires signatures will refuse it.\n";

// `text` as a regular expression that matches exactly it.
std::string literally(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, "\\$&");
}

// The exec log line of a run on "peer" that ended with `exit`.
std::string log_line(const std::string& exit) {
  return "kelto-exec: node=\"peer\" host=\"loopback\" exit=" + exit + " duration_ms=[0-9]+ command=\"kelto drive "
         "--serve-local [^\n]*\"\n";
}

class RemoteDriveOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempDir();
    const TempDir& d = *files_;
    // The real dispatcher, linked: it finds the built kelto-drive beside its own file.
    std::filesystem::create_directories(d / "peer/bin");
    std::filesystem::create_symlink(testing::binary_dir() + "/kelto", d / "peer/bin/kelto");
    testing::write_file(d / "peer/bin/lin-quorl", testing::read_file(testing::standin("lin-quorl")), 0755);
    key_ = new std::string(testing::make_ed25519_key(d / "keys", "id_ed25519"));
    testing::write_allowed_signers(d / "allowed_signers", "studio", *key_);
    testing::write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");

    testing::SshdOptions options;
    options.session_env = {{"PATH", d / "peer/bin" + ":/usr/bin:/bin"},
                           {"KELTO_HOME", d / "peer/fleet"}};
    auto started = LoopbackSshd::start(options);
    if (started) {
      sshd_ = started->release();
    } else {
      skip_reason_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete skip_reason_;
    delete key_;
    delete files_;
    sshd_ = nullptr;
    skip_reason_ = nullptr;
    key_ = nullptr;
    files_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << "no loopback sshd: " << *skip_reason_;
  }

  // The requesting machine: its own home (no default key), node name, peers file, and the
  // `kelto` dispatcher and the ssh wrapper on PATH.
  testing::Env requester(bool with_key) const {
    auto e = testing::Env::clean()
                 .set("PATH", sshd_->wrapper_dir() + ":" + (*files_ / "peer/bin") + ":/usr/bin:/bin")
                 .set("HOME", local.path())
                 .set("KELTO_NODE", "studio")
                 .set("KELTO_PEERS", *files_ / "peers.json");
    if (with_key) e.set("KELTO_DRIVE_SIGNING_KEY", *key_);
    return e;
  }
  RunResult kelto_drive(const std::vector<std::string>& args, bool with_key = true) const {
    std::vector<std::string> argv{"kelto", "drive"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.env = requester(with_key);
    options.timeout_s = 60;
    return testing::run(argv, options);
  }
  Keltod start_keltod() const {
    return Keltod(*files_ / "peer/fleet", *files_ / "keltod.log",
                  {.backend = *files_ / "peer/bin/lin-quorl", .allowed_signers = *files_ / "allowed_signers"});
  }

  static inline TempDir* files_ = nullptr;
  static inline std::string* key_ = nullptr;
  static inline LoopbackSshd* sshd_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  TempDir local;
};

TEST_F(RemoteDriveOverSsh, SignedRunRelaysBothStreamsAndTheStatus) {
  Keltod keltod = start_keltod();
  const RunResult r = kelto_drive({"--node", "peer", "status", "3", "out ✓ no line break", "err: it's \"bad\"\n"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out ✓ no line break");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(log_line("3") + "err: it's \"bad\"\n"))) << r.err;
  EXPECT_TRUE(keltod.log_contains("actor=\"studio\"") && keltod.log_contains("signature=verified")) << keltod.log();
  EXPECT_TRUE(testing::list_dir(*files_ / "peer/fleet/drive/requests").empty());
  EXPECT_TRUE(testing::list_dir(*files_ / "peer/fleet/drive/responses").empty());
}

TEST_F(RemoteDriveOverSsh, EveryWordReachesTheBackendUnchanged) {
  Keltod keltod = start_keltod();
  const std::vector<std::string> words{"it's", "$HOME", "`id`", "back\\slash", "two\nlines", "", "*", "Zürich ✓ 日本語",
                                       "--help"};
  std::vector<std::string> args{"--node", "peer", "argv"};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = kelto_drive(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const auto& w : words) expected += w + '\0';
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(keltod.log_contains("actor=\"studio\"") && keltod.log_contains("signature=verified")) << keltod.log();
}

TEST_F(RemoteDriveOverSsh, UnsignedRunIsRefusedByAVerifyingDaemon) {
  Keltod keltod = start_keltod();
  const RunResult r = kelto_drive({"--node", "peer", "apps"}, /*with_key=*/false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(literally(kNoKey) + log_line("1") +
                        literally("kelto-drive: the desktop daemon could not run the driver: unsigned request "
                                  "refused: this daemon serves only requests signed by an allowed signer (listed in " +
                                  *files_ / "allowed_signers" + ")\n"))))
      << r.err;
}

TEST_F(RemoteDriveOverSsh, KeyNotInAllowedSignersIsRefusedWithItsReason) {
  Keltod keltod = start_keltod();
  const std::string stranger = testing::make_ed25519_key(local.path() + "/keys", "stranger");
  testing::RunOptions options;
  options.env = requester(true).set("KELTO_DRIVE_SIGNING_KEY", stranger);
  options.timeout_s = 60;
  const RunResult r = testing::run({"kelto", "drive", "--node", "peer", "click", "--app", "Safari"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(log_line("1") +
                        literally("kelto-drive: the desktop daemon could not run the driver: the signature of studio "
                                  "did not verify against " + *files_ / "allowed_signers") + "[^\n]*\n")))
      << r.err;
  EXPECT_TRUE(keltod.log_contains("verb=\"click\" args=3 signature=refused refused: the signature of studio"))
      << keltod.log();
}

// Points the peer's sessions at another fleet home (and backend) for one test, and back.
class PeerSessions {
 public:
  PeerSessions(LoopbackSshd& sshd, const TempDir& files, const std::string& home,
               const std::optional<std::string>& backend = std::nullopt)
      : sshd_(sshd), files_(files) {
    sshd_.set_session_env("KELTO_HOME", home);
    if (backend) sshd_.set_session_env("KELTO_DRIVE_BACKEND", *backend);
  }
  ~PeerSessions() {
    sshd_.set_session_env("KELTO_HOME", files_ / "peer/fleet");
    sshd_.set_session_env("KELTO_DRIVE_BACKEND", files_ / "peer/bin/lin-quorl");
  }
  PeerSessions(const PeerSessions&) = delete;
  PeerSessions& operator=(const PeerSessions&) = delete;

 private:
  LoopbackSshd& sshd_;
  const TempDir& files_;
};

// No keltod serves the peer's channel: the peer says so at once, and the requester relays it
// instead of waiting out its deadline for a hard timeout.
TEST_F(RemoteDriveOverSsh, PeerWithoutKeltodSaysSoAtOnce) {
  const std::string silent = *files_ / "silent-fleet";
  std::filesystem::create_directories(silent);
  PeerSessions peer(*sshd_, *files_, silent);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = kelto_drive({"--node", "peer", "apps"});
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(log_line("1") +
                        literally("kelto-drive: keltod is not running for the fleet home \"" + silent +
                                  "\" (its lock \"" + silent +
                                  "/drive/keltod/lock\" does not exist), so nothing would service this request and "
                                  "it was not sent. keltod must be running in the interactive session (session 1) on "
                                  "this machine for `--node` desktop verbs to work — check that its logon task is up "
                                  "and dispatch is enabled.\n"))))
      << r.err;
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(testing::list_dir(silent + "/drive/requests").empty());
}

// A peer whose keltod cannot be told apart (its lock cannot be looked at) is waited for; the
// peer gives up first, on the shorter deadline the requester gave it, so its own words come
// back instead of a hard timeout.
TEST_F(RemoteDriveOverSsh, PeerGivesUpBeforeTheRequester) {
  const std::string murky = *files_ / "murky-fleet";
  std::filesystem::create_directories(murky + "/drive/keltod/lock");
  PeerSessions peer(*sshd_, *files_, murky);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = kelto_drive({"--node", "peer", "--timeout", "3", "apps"});
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(log_line("1") +
                        literally("kelto-drive: the desktop daemon did not service this request within 1s. keltod "
                                  "must be running in the interactive session (session 1) on this machine for "
                                  "`--node` desktop verbs to work — check that its logon task is up and dispatch is "
                                  "enabled.\n"))))
      << r.err;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(testing::list_dir(murky + "/drive/requests").empty());
}

// keltod is running but busy with a long request: a second request whose deadline comes first
// is told that keltod is busy and how many requests were ahead of it, is withdrawn, and never
// runs afterwards (a third request, served after the long one, runs; the second never did).
TEST_F(RemoteDriveOverSsh, BusyKeltodSaysSoAndNeverRunsARequestItsRequesterGaveUp) {
  const std::string home = *files_ / "busy-fleet";
  const std::string runs = *files_ / "busy-runs";
  const std::string backend = *files_ / "slow/lin-quorl";
  testing::write_file(backend,
                      "#!/bin/sh\n# Notes each run, then sleeps when told to.\necho \"$*\" >> '" + runs +
                          "'\n[ \"$1\" = sleep ] && sleep \"$2\"\necho \"ran $*\"\n",
                      0755);
  PeerSessions peer(*sshd_, *files_, home, backend);
  Keltod keltod(home, *files_ / "busy-keltod.log",
                {.backend = backend, .allowed_signers = *files_ / "allowed_signers"});

  RunResult first;
  std::thread long_run([&] { first = kelto_drive({"--node", "peer", "sleep", "6"}); });
  for (int i = 0; i < 500 && testing::read_file(runs).empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(testing::read_file(runs), "sleep 6\n");

  const auto start = std::chrono::steady_clock::now();
  const RunResult second = kelto_drive({"--node", "peer", "--timeout", "4", "click", "second"});
  const auto took = std::chrono::steady_clock::now() - start;
  long_run.join();

  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(std::regex_match(
      second.err,
      std::regex(log_line("1") +
                 literally("kelto-drive: keltod is running (pid " + std::to_string(keltod.pid()) +
                           ") but busy: it did not start this request within 2s, and 1 request was ahead of it when it "
                           "was placed; the request was withdrawn and will not run. Send it again later, or with a "
                           "longer --timeout.\n"))))
      << second.err;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "ran sleep 6\n");

  const RunResult third = kelto_drive({"--node", "peer", "click", "third"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "ran click third\n");
  EXPECT_EQ(testing::read_file(runs), "sleep 6\nclick third\n");
}

}  // namespace
}  // namespace kelto::drive
