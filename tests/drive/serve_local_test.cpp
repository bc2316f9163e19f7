// The peer side of a remote run, as a whole process: `kelto-drive --serve-local …` with the
// lin-quorl stand-in as this machine's backend, and either a scripted daemon that answers
// with chosen bytes or the real keltod running the backend.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <utility>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "exec/drive_auth.hpp"
#include "exec/drive_channel.hpp"

namespace kelto::drive {
namespace {

using testing::Keltod;
using testing::RunResult;
using testing::ScriptedDaemon;
using testing::TempDir;

class ServeLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir / "bin/lin-quorl", testing::read_file(testing::standin("lin-quorl")), 0755);
    std::filesystem::create_directories(dir / "user");
  }

  testing::Env env(bool with_backend = true) const {
    return testing::Env::clean()
        .set("PATH", (with_backend ? dir / "bin" + ":" : std::string()) + "/usr/bin:/bin")
        .set("HOME", dir / "user")
        .set("KELTO_HOME", home);
  }

  RunResult serve(const std::vector<std::string>& args, const testing::Env& e) const {
    std::vector<std::string> argv{"--serve-local"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.env = e;
    options.timeout_s = 30;
    return testing::run_drive(argv, options);
  }
  RunResult serve(const std::vector<std::string>& args) const { return serve(args, env()); }

  std::string backend() const { return dir / "bin/lin-quorl"; }
  std::vector<std::string> pending() const { return testing::list_dir(home + "/drive/requests"); }

  TempDir dir;
  std::string home = dir / "fleet";  // does not exist until the channel is used
};

// Each failure of serve-local, its message and its status.
TEST_F(ServeLocal, NoBackendWinsOverNoHome) {
  auto e = env(false).unset("KELTO_HOME");
  const RunResult r = serve({"--actor", "studio", "--", "apps"}, e);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "kelto-drive: `lin-quorl` is not installed (the linux desktop driver): put it on PATH or in ~/.local/bin, or "
            "set KELTO_DRIVE_BACKEND=/abs/path/to/lin-quorl. `kelto drive --node <peer> …` drives a machine that has "
            "one.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ServeLocal, OverrideThatIsNotExecutable) {
  const RunResult r = serve({"--", "apps"}, env().set("KELTO_DRIVE_BACKEND", dir / "user"));
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "kelto-drive: KELTO_DRIVE_BACKEND=" + dir / "user" + " is not an executable file\n");
}

TEST_F(ServeLocal, NoFleetHome) {
  const RunResult r = serve({"--", "apps"}, env().unset("KELTO_HOME"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto-drive: no fleet home (~/.kelto) on this machine, so there is no drive channel for the daemon to "
            "service. Run `kelto init` here first.\n");
}

TEST_F(ServeLocal, BadSignatureWritesNothing) {
  const RunResult unpadded = serve({"--issued-at", "1700000000", "--nonce", "n", "--sig", "Zm9vYg", "--", "apps"});
  EXPECT_EQ(unpadded.status, 1);
  EXPECT_EQ(unpadded.err,
            "kelto-drive: signature is not valid base64: invalid length 6 (padded Base64 comes in groups of 4 "
            "symbols)\n");
  const RunResult not_utf8 =
      serve({"--issued-at", "1", "--nonce", "n", "--sig", exec::drive_auth::armor_encode("\xc0\xaf"), "--", "apps"});
  EXPECT_EQ(not_utf8.status, 1);
  EXPECT_EQ(not_utf8.err, "kelto-drive: signature is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0\n");
  EXPECT_FALSE(testing::exists(home));
}

TEST_F(ServeLocal, WordsThatAreNotTextNeverReachTheChannel) {
  // A JSON request cannot carry them, so the run stops at once instead of waiting for a daemon
  // that cannot read what it was sent.
  const RunResult word = serve({"--timeout", "60", "--", "type", "ok", "caf\xe9"});
  EXPECT_EQ(word.status, 2);
  EXPECT_EQ(word.err,
            "kelto-drive: command word 3 is not valid UTF-8 (incomplete utf-8 byte sequence from index 3); the drive "
            "channel carries only text\n");
  const RunResult actor = serve({"--actor", "\xff", "--", "apps"});
  EXPECT_EQ(actor.status, 2);
  EXPECT_EQ(actor.err, "kelto-drive: the actor is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)\n");
  const RunResult nonce = serve({"--issued-at", "1700000000", "--nonce", "n-\xc3", "--sig",
                                 exec::drive_auth::armor_encode("s"), "--", "apps"});
  EXPECT_EQ(nonce.status, 2);
  EXPECT_EQ(nonce.err, "kelto-drive: the nonce is not valid UTF-8 (incomplete utf-8 byte sequence from index 2)\n");
  EXPECT_TRUE(pending().empty());
}

TEST_F(ServeLocal, RequestCannotBeWritten) {
  testing::DaemonLock keltod(home);
  testing::write_file(home + "/drive/requests", "a file where the requests should be");
  const RunResult r = serve({"--", "apps"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("kelto-drive: writing drive request [0-9]+-[0-9]+-0: Not a directory "
                                                 "\\(os error 20\\)\n")))
      << r.err;
}

// With no keltod holding its lock there is nobody to wait for: the run ends at once with the
// daemon message and places no request, whether keltod never ran here or has stopped.
TEST_F(ServeLocal, NoKeltodFailsAtOnceAndPlacesNothing) {
  const std::string lock = home + "/drive/keltod/lock";
  const auto shown = [&](const std::string& state) {
    return "kelto-drive: keltod is not running for the fleet home \"" + home + "\" (its lock \"" + lock + "\" " +
           state +
           "), so nothing would service this request and it was not sent. keltod must be running in the interactive "
           "session (session 1) on this machine for `--node` desktop verbs to work — check that its logon task is up "
           "and dispatch is enabled.\n";
  };
  const RunResult never = serve({"--timeout", "20", "--", "apps"});
  { testing::DaemonLock stopped(home); }
  const RunResult stopped = serve({"--timeout", "20", "--", "apps"});
  for (const auto& [r, state] : {std::pair{never, "does not exist"}, std::pair{stopped, "is held by nobody"}}) {
    EXPECT_EQ(r.status, 1) << state;
    EXPECT_EQ(r.out, "") << state;
    EXPECT_EQ(r.err, shown(state));
  }
  EXPECT_TRUE(pending().empty());
}

// A lock that cannot be looked at (here a directory in its place) tells nothing: the run waits
// as long as it was told to, says so in the channel's own words, and withdraws its request.
TEST_F(ServeLocal, KeltodThatCannotBeToldApartIsWaitedFor) {
  std::filesystem::create_directories(home + "/drive/keltod/lock");
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = serve({"--timeout", "1", "--", "apps"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelto-drive: the desktop daemon did not service this request within 1s. keltod must be running in the "
            "interactive session (session 1) on this machine for `--node` desktop verbs to work — check that its "
            "logon task is up and dispatch is enabled.\n");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_TRUE(pending().empty());
}

// The requester's connection closes while the request waits (here the reader of the pipe that
// holds serve-local's standard output and error goes away as soon as the request is placed):
// the request is withdrawn at once rather than run for nobody.
TEST_F(ServeLocal, RequesterThatGoesAwayWithdrawsTheRequest) {
  testing::DaemonLock keltod(home);
  testing::RunOptions options;
  options.env = env();
  options.timeout_s = 20;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = testing::run(
      {"/bin/bash", "-c",
       "\"$0\" --serve-local --timeout 30 -- apps 2>&1 | { until ls \"$1\"/*.json >/dev/null 2>&1; do sleep 0.02; "
       "done; }; echo \"${PIPESTATUS[0]}\"",
       testing::drive_bin(), home + "/drive/requests"},
      options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, "1\n") << r.err;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(pending().empty());
}

// keltod reads no request larger than 1 MiB as JSON (a control character takes six bytes
// there): such a request is refused before anything is written, one just under it is sent.
TEST_F(ServeLocal, RequestOverTheDaemonsLimitIsRefused) {
  const std::string control(100'000, '\x01');
  const RunResult over = serve({"--timeout", "20", "--", "type", control, control});
  EXPECT_EQ(over.status, 2);
  EXPECT_TRUE(std::regex_match(over.err, std::regex("kelto-drive: the request would take 12[0-9]{5} bytes in the drive "
                                                    "channel, more than keltod's limit of 1 MiB \\(1048576 bytes\\); "
                                                    "send less at once\n")))
      << over.err;
  EXPECT_TRUE(pending().empty());

  ScriptedDaemon daemon(home, [](const std::string& id) {
    return R"({"id":")" + id + R"(","stdout":"typed","stderr":"","exit":0})";
  });
  std::vector<std::string> under{"--", "type"};
  under.insert(under.end(), 8, std::string(120'000, 'a'));
  const RunResult r = serve(under);
  daemon.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "typed");
  EXPECT_GT(daemon.request.size(), 960'000u);
  EXPECT_LE(daemon.request.size(), exec::drive_channel::kRequestFileLimit);
}

TEST_F(ServeLocal, UnreadableAnswerKeepsBothFiles) {
  ScriptedDaemon daemon(home, [](const std::string& id) { return R"({"id":")" + id + R"(","stdout":"x","stderr":""})"; });
  const RunResult r = serve({"--", "apps"});
  daemon.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kelto-drive: decoding drive response " + daemon.id + ": missing field `exit`")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pending(), std::vector<std::string>{daemon.id + ".json"});
  EXPECT_EQ(testing::list_dir(home + "/drive/responses"), std::vector<std::string>{daemon.id + ".json"});
}

TEST_F(ServeLocal, DaemonErrorHidesTheOutput) {
  ScriptedDaemon daemon(home, [](const std::string& id) {
    return R"({"id":")" + id + R"(","stdout":"partial","stderr":"noise","exit":0,"daemon_error":"no desktop session"})";
  });
  const RunResult r = serve({"--", "apps"});
  daemon.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto-drive: the desktop daemon could not run the driver: no desktop session\n");
}

TEST_F(ServeLocal, RelaysTheAnswerExactly) {
  ScriptedDaemon daemon(home, [](const std::string& id) {
    return R"({"id":")" + id + R"(","stdout":"no line break\u0000 ✓","stderr":"","exit":3,"daemon_error":null,"later":1})";
  });
  const RunResult r = serve({"--", "status", "3"});
  daemon.join();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, std::string("no line break\0 ✓", 18));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(testing::list_dir(home + "/drive/responses").empty());
}

// The process keeps only the low byte of its status, so a daemon's status outside 0-255 would
// wrap (256 to 0, a success): every such status ends the run with 255, as -1 does.
TEST_F(ServeLocal, StatusesOutsideAByteEndWith255) {
  const std::pair<std::string, int> cases[] = {{"256", 255},  {"-256", 255}, {"2147483647", 255},
                                               {"-2147483648", 255}, {"-1", 255}, {"255", 255}, {"0", 0}};
  for (const auto& [exit, status] : cases) {
    ScriptedDaemon daemon(home, [&exit](const std::string& id) {
      return R"({"id":")" + id + R"(","stdout":"o","stderr":"","exit":)" + exit + "}";
    });
    const RunResult r = serve({"--", "apps"});
    daemon.join();
    EXPECT_EQ(r.status, status) << "exit " << exit << ": " << r.err;
    EXPECT_EQ(r.out, "o") << exit;
  }
}

// The request file's exact bytes, unsigned (partial signature fields are dropped silently)
// and signed (the signature travels unarmored).
TEST_F(ServeLocal, RequestBytes) {
  const std::string answer = R"({"id":"","stdout":"","stderr":"","exit":0})";
  const std::regex stamped(R"re(\{"id":"([0-9]+-[0-9]+-0)".*"created_ms":([0-9]+).*)re");
  std::smatch m;

  for (const auto& partial : std::vector<std::vector<std::string>>{
           {"--sig", exec::drive_auth::armor_encode("s"), "--nonce", "n"},
           {"--issued-at", "soon", "--nonce", "n", "--sig", exec::drive_auth::armor_encode("s")},
           {"--issued-at", "5", "--sig", "not base64 but never read"}}) {
    ScriptedDaemon daemon(home, [&](const std::string&) { return answer; });
    std::vector<std::string> args = partial;
    args.insert(args.end(), {"--", "click", "it's", ""});
    const RunResult r = serve(args);
    daemon.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(std::regex_match(daemon.request, m, stamped)) << daemon.request;
    EXPECT_EQ(daemon.request, R"({"id":")" + m[1].str() + R"(","driver":")" + backend() +
                                  R"(","args":["click","it's",""],"actor":null,"created_ms":)" + m[2].str() + "}");
  }

  const std::string sig_text = "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n";
  ScriptedDaemon daemon(home, [&](const std::string&) { return answer; });
  const RunResult r = serve({"--actor", "Zürich \"lab\"", "--issued-at", "+1700000000", "--nonce", "3039-1-0", "--sig",
                             "\n " + exec::drive_auth::armor_encode(sig_text) + "\n", "--", "apps"});
  daemon.join();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(std::regex_match(daemon.request, m, stamped)) << daemon.request;
  EXPECT_EQ(daemon.request,
            R"({"id":")" + m[1].str() + R"(","driver":")" + backend() + R"(","args":["apps"],"actor":"Zürich \"lab\"",)" +
                R"("created_ms":)" + m[2].str() +
                R"(,"issued_at":1700000000,"nonce":"3039-1-0","signature":"-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n"})");
}

// With the real keltod: the backend really runs, and a verifying daemon checks what the
// requesting side signed.
class ServeLocalWithKeltod : public ServeLocal {
 protected:
  std::string key = testing::make_ed25519_key(dir / "keys", "id_ed25519");
  std::string signers = testing::write_allowed_signers(dir / "allowed_signers", "studio", key);

  std::vector<std::string> signed_args(const std::string& key_path, const std::string& actor,
                                       const std::vector<std::string>& command) const {
    const auto at = exec::drive_auth::now_secs();
    const std::string nonce = exec::drive_auth::new_nonce();
    auto sig = exec::drive_auth::sign(key_path, actor, at, nonce, command);
    EXPECT_TRUE(sig) << sig.error();
    std::vector<std::string> args{"--actor", actor, "--issued-at", std::to_string(at), "--nonce", nonce, "--sig",
                                  exec::drive_auth::armor_encode(sig.value_or(""))};
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
};

TEST_F(ServeLocalWithKeltod, RunsTheBackendWithEveryWordIntact) {
  Keltod keltod(home, dir / "keltod.log", {.backend = backend()});
  const std::vector<std::string> words{"it's", "$HOME", "back\\slash", "two\nlines", "", "Zürich ✓", "\"q\""};
  std::vector<std::string> args{"--actor", "studio", "--", "argv"};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = serve(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const auto& w : words) expected += w + '\0';
  EXPECT_EQ(r.out, expected);

  const RunResult failing = serve({"--", "status", "3", "out, no line break", "err\n"});
  EXPECT_EQ(failing.status, 3);
  EXPECT_EQ(failing.out, "out, no line break");
  EXPECT_EQ(failing.err, "err\n");
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(keltod.stop(), 0);
}

TEST_F(ServeLocalWithKeltod, VerifyingDaemonAcceptsOnlyGoodSignatures) {
  Keltod keltod(home, dir / "keltod.log", {.backend = backend(), .allowed_signers = signers});

  const RunResult good = serve(signed_args(key, "studio", {"click", "--app", "Zürich \"1\""}));
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "clicked --app Zürich \"1\"\n");
  EXPECT_TRUE(keltod.log_contains("actor=\"studio\" verb=\"click\" args=3 signature=verified exit=0"))
      << keltod.log();

  const RunResult unsigned_run = serve({"--actor", "studio", "--", "click"});
  EXPECT_EQ(unsigned_run.status, 1);
  EXPECT_EQ(unsigned_run.out, "");
  EXPECT_EQ(unsigned_run.err,
            "kelto-drive: the desktop daemon could not run the driver: unsigned request refused: this daemon serves "
            "only requests signed by an allowed signer (listed in " + signers + ")\n");

  // Signed by a key that is not an allowed signer, or over other words than those sent.
  const std::string stranger = testing::make_ed25519_key(dir / "keys", "stranger");
  const RunResult foreign = serve(signed_args(stranger, "studio", {"click"}));
  EXPECT_EQ(foreign.status, 1);
  EXPECT_TRUE(foreign.err.starts_with(
      "kelto-drive: the desktop daemon could not run the driver: the signature of studio did not verify against " +
      signers))
      << foreign.err;
  auto swapped = signed_args(key, "studio", {"click"});
  swapped.back() = "quit";
  const RunResult tampered = serve(swapped);
  EXPECT_EQ(tampered.status, 1);
  EXPECT_TRUE(tampered.err.find("the signature of studio did not verify") != std::string::npos) << tampered.err;
  EXPECT_EQ(keltod.stop(), 0);
}

TEST_F(ServeLocalWithKeltod, DriverThatCannotStartIsADaemonError) {
  // Executable, so it resolves here, but its interpreter does not exist, so it cannot start.
  testing::write_file(dir / "broken/lin-quorl", "#!/nonexistent/interpreter\n", 0755);
  Keltod keltod(home, dir / "keltod.log", {.backend = dir / "broken/lin-quorl"});
  const RunResult r = serve({"--", "apps"}, env().set("KELTO_DRIVE_BACKEND", dir / "broken/lin-quorl"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kelto-drive: the desktop daemon could not run the driver: failed to spawn '" +
                       dir / "broken/lin-quorl" + "': No such file or directory (os error 2)\n");
}

// keltod has started the backend on this request when the time runs out: the request cannot
// be called back any more, and the message says that it is running rather than that nobody
// serves the channel.
TEST_F(ServeLocalWithKeltod, RequestStillRunningAtTheDeadlineIsSaidToBeRunning) {
  const std::string slow = dir / "slow/lin-quorl";
  testing::write_file(slow, "#!/bin/sh\nsleep 3\necho late\n", 0755);
  Keltod keltod(home, dir / "keltod.log", {.backend = slow});
  const RunResult r = serve({"--timeout", "1", "--", "apps"}, env().set("KELTO_DRIVE_BACKEND", slow));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kelto-drive: keltod took this request, and the backend was still running it when the 1s ran out; its "
            "answer will not be relayed. Look at the desktop before sending it again.\n");
  EXPECT_TRUE(pending().empty());
}

// A request already waiting when the daemon starts is served too.
TEST_F(ServeLocalWithKeltod, ServesRequestsWaitingAtStart) {
  const auto req = exec::drive_channel::request(backend(), {"apps"}, "studio", std::nullopt);
  ASSERT_TRUE(exec::drive_channel::submit(home, req));
  Keltod keltod(home, dir / "keltod.log", {.backend = backend()});
  auto answer = exec::drive_channel::await_response(home, req.id, std::chrono::seconds(10));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->out, "Terminal\nFiles\n");
  EXPECT_EQ(answer->exit_code, 0);
  EXPECT_FALSE(answer->daemon_error);
}

}  // namespace
}  // namespace kelto::drive
