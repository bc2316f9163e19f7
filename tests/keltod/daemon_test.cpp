// The real keltod serving a real drive channel: requests signed with throw-away keys and
// verified by the real ssh-keygen, a scripted backend that counts its runs, and every refusal
// answered with its reason while the backend stays untouched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/display_standin.hpp"
#include "exec/drive_auth.hpp"
#include "exec/drive_channel.hpp"
#include "support/text.hpp"

namespace kelto::keltod {
namespace {

using namespace std::chrono_literals;
using exec::drive_auth::SigWire;
using exec::drive_channel::DriveRequest;
using exec::drive_channel::DriveResponse;
using testing::Keltod;
using testing::RunResult;
using testing::TempDir;

namespace channel = exec::drive_channel;
namespace auth = exec::drive_auth;

// Records every run in `runs` beside itself, then does what its first word says.
constexpr const char* kBackend = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/runs"
case "$1" in
  check) echo "backend ok" ;;
  status) printf '%s' "$3"; printf '%s' "$4" >&2; exit "$2" ;;
  bytes) printf 'a\377b' ;;
  sleep) exec sleep "$2" ;;
  *) echo "ran $*" ;;
esac
)";

// Each test gets a fresh directory holding a fleet home, a scripted backend and a signing key. The
// tests play the requester through the drive channel and judge the daemon by its answer, its log
// and the lines the backend leaves in `runs`.
class KeltodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script must be executable, and it finds its own folder through $0. That is why its
    // record ends up in dir/bin/runs, the path that runs() reads.
    testing::write_file(backend, kBackend, 0755);
    key = testing::make_ed25519_key(dir / "keys", "studio");
    testing::write_allowed_signers(signers, "studio", key);
  }

  // These options do not carry the home, which goes to Keltod separately. Flags given in `extra`,
  // such as {"--skew", "2"}, are passed on as extra arguments of the daemon.
  testing::KeltodOptions options(std::vector<std::string> extra = {}) const {
    return {.backend = backend, .allowed_signers = signers, .extra_args = std::move(extra)};
  }

  // A request for the daemon's own backend, signed by `signer` for `actor` unless unsigned.
  DriveRequest signed_request(const std::vector<std::string>& args, const std::string& actor = "studio",
                              std::optional<std::string> signer = std::nullopt, std::int64_t issued_shift = 0) const {
    // The sum is done in signed arithmetic because the shift may be negative: at time 1000000 a
    // shift of -900 gives 999100. The shifted time is both signed and sent, so such a request has
    // a valid signature and can be refused for its age alone.
    const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(auth::now_secs()) + issued_shift);
    // A new nonce on each call keeps two requests with equal arguments apart. A test that wants a
    // replay must copy a request instead of calling this again.
    const std::string nonce = auth::new_nonce();
    auto sig = auth::sign(signer.value_or(key), actor, at, nonce, args);
    // ASSERT macros return void and cannot be used in a function that returns a value. A failed
    // signature is therefore recorded here and the request is still built.
    EXPECT_TRUE(sig) << sig.error();
    return channel::request(backend, args, actor, SigWire{nonce, sig.value_or(""), at});
  }

  // Submits the request and collects its answer. When none comes in time the test is marked failed
  // and gets a response with daemon_error set, so callers can go on reading it and cannot mistake
  // silence for a successful run.
  DriveResponse ask(const DriveRequest& req, std::chrono::seconds timeout = 30s) const {
    EXPECT_TRUE(channel::submit(home, req));
    auto answer = channel::await_response(home, req.id, timeout);
    EXPECT_TRUE(answer) << answer.error();
    DriveResponse none;
    none.daemon_error = "no answer";
    return answer.value_or(none);
  }

  // Gives one entry for each backend run, oldest first. The script joins its arguments with
  // spaces, so {"click", "once"} reads back as "click once". Tests in which nothing ran expect an
  // empty list here, although the script has not yet created the file.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    const std::string text = testing::read_file(dir / "bin/runs");
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto eol = text.find('\n', pos);
      lines.push_back(text.substr(pos, eol - pos));
      pos = eol + 1;
    }
    return lines;
  }

  // Runs the keltod binary to its end, for start refusals, `check` and `--once`; the Keltod class
  // is used where a daemon must stay up. `env` is taken by value, so setting the backend does not
  // change the caller's copy.
  RunResult keltod(const std::vector<std::string>& args, testing::Env env = testing::Env::inherit()) const {
    testing::RunOptions o;
    o.env = env.set("KELTO_DRIVE_BACKEND", backend);
    o.timeout_s = 60;
    std::vector<std::string> argv{testing::keltod_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv, o);
  }

  // `dir` must stay the first member. Members are initialised in the order they are declared, and
  // the paths below are built from it.
  TempDir dir;
  std::string home = dir / "fleet";
  std::string backend = dir / "bin/lin-quorl";
  std::string signers = dir / "allowed_signers";
  std::string log = dir / "keltod.log";
  // Path of the private key listed for studio; signed_request() uses it when no other signer is
  // named. The public half lies beside it under the same name with .pub added.
  std::string key;
};

TEST_F(KeltodTest, SignedRequestRunsTheBackendAndRelaysItsAnswer) {
  Keltod daemon(home, log, options());
  // The script's status branch takes the exit code, then the stdout text, then the stderr text.
  // Exit code 3 is the backend's own result, so it must be relayed as an answer and not turned
  // into a daemon_error.
  const auto answer = ask(signed_request({"status", "3", "out ✓", "err\n"}));
  EXPECT_FALSE(answer.daemon_error) << *answer.daemon_error;
  EXPECT_EQ(answer.out, "out ✓");
  EXPECT_EQ(answer.err, "err\n");
  EXPECT_EQ(answer.exit_code, 3);

  // Output that is not UTF-8 arrives as U+FFFD; the answer file was private to its owner.
  const auto req = signed_request({"bytes"});
  // ask() would collect the answer at once, and collecting removes the file. Submitting by hand
  // leaves time to look at the file's mode first.
  ASSERT_TRUE(channel::submit(home, req));
  const std::string response = home + "/drive/responses/" + req.id + ".json";
  struct stat st{};
  // Polls for up to 1000 x 10 ms, about 10 s. If the file never appears, st keeps its zeroed mode
  // and the comparison with 0600 fails.
  for (int i = 0; i < 1000 && ::stat(response.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto bytes = channel::await_response(home, req.id, 30s);
  ASSERT_TRUE(bytes) << bytes.error();
  // The literal is split because a hex escape takes in every hex digit that follows it, and b is
  // one: "\xBDb" would be a single escape. The lone byte \377 is not valid UTF-8 and comes back as
  // the three bytes of U+FFFD.
  EXPECT_EQ(bytes->out, "a\xEF\xBF\xBD" "b");

  EXPECT_EQ(daemon.stop(), 0);
  // One line per request, without the arguments past the verb and without the signature.
  const std::string text = daemon.log();
  // args=4 counts the verb too: "status", "3", the stdout text and the stderr text. The exit code
  // logged is the backend's.
  EXPECT_NE(text.find("actor=\"studio\" verb=\"status\" args=4 signature=verified exit=3 duration_ms="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("out ✓"), std::string::npos) << text;
  EXPECT_EQ(text.find("SSH SIGNATURE"), std::string::npos) << text;
}

// Every refusal is an answer with its reason, and the backend never runs.
TEST_F(KeltodTest, RefusalsNameTheirReasonAndRunNothing) {
  const std::string stranger = testing::make_ed25519_key(dir / "keys", "stranger");
  const std::string other_listed = testing::make_ed25519_key(dir / "keys", "lab");
  // Adds a second principal with its own key. A listed key can then be tried under the wrong name,
  // which shows that the key must belong to the actor named and not merely appear somewhere in the
  // file.
  testing::write_file(signers, testing::read_file(signers) + "lab " + testing::read_file(other_listed + ".pub"));

  // The arguments are part of what is signed, so changing one after signing leaves a signature
  // that no longer matches.
  auto changed = signed_request({"click", "ok"});
  changed.args[1] = "elsewhere";
  // sign() is not given the driver, so this signature stays valid and the request is refused for
  // its driver alone. Had /bin/sh been run with these arguments, the file `pwned` would exist,
  // which is checked at the end.
  auto other_driver = signed_request({"-c", "touch " + dir / "pwned"});
  other_driver.driver = "/bin/sh";
  DriveRequest unsigned_req = channel::request(backend, {"click"}, "studio", std::nullopt);
  DriveRequest nameless = signed_request({"click"});
  nameless.actor = std::nullopt;

  // `reason` is a part of the expected message, not the whole of it, because some messages hold a
  // number of seconds that varies from run to run.
  const struct {
    std::string name;
    DriveRequest req;
    std::string reason;
  } cases[] = {
      {"unsigned", unsigned_req,
       "unsigned request refused: this daemon serves only requests signed by an allowed signer (listed in " + signers +
           ")"},
      {"key not in allowed_signers", signed_request({"click"}, "studio", stranger),
       "the signature of studio did not verify against " + signers},
      {"signer listed under another principal", signed_request({"click"}, "ghost", key),
       "no allowed signer for actor ghost in " + signers + "; add that machine's key as `ghost <public key>`"},
      {"listed key of another principal", signed_request({"click"}, "studio", other_listed),
       "the signature of studio did not verify"},
      {"arguments changed after signing", changed, "the signature of studio did not verify"},
      {"issued too long ago", signed_request({"click"}, "studio", std::nullopt, -900),
       " s ago, outside the 300 s window; check the clocks"},
      {"issued in the future", signed_request({"click"}, "studio", std::nullopt, 900),
       " s in the future, outside the 300 s window; check the clocks"},
      {"another driver", other_driver, "the request names the driver \"/bin/sh\", but this machine's backend is"},
      {"signed without an actor", nameless, "a signed request must name its actor"},
      // The program would get each text only up to the NUL, and the actor goes to ssh-keygen.
      {"NUL in an argument", signed_request({"click", std::string("a\0b", 3)}),
       "argument 2 holds a NUL character, which no program can be given; keltod runs nothing cut short"},
      {"NUL in the actor", signed_request({"click"}, std::string("studio\0x", 8)),
       "the actor holds a NUL character; keltod runs nothing cut short"},
  };
  // One daemon takes all the cases in turn, so each refusal must also leave it able to answer the
  // next request.
  Keltod daemon(home, log, options());
  for (const auto& c : cases) {
    const auto answer = ask(c.req);
    ASSERT_TRUE(answer.daemon_error) << c.name;
    EXPECT_NE(answer.daemon_error->find(c.reason), std::string::npos) << c.name << ": " << *answer.daemon_error;
  }
  EXPECT_EQ(runs(), std::vector<std::string>{});
  EXPECT_FALSE(testing::exists(dir / "pwned"));
}

TEST_F(KeltodTest, ReplayedNonceIsRefusedAlsoAfterARestart) {
  const auto first = signed_request({"click", "once"});
  // The same signed claim in a fresh request file, as a replay would bring it.
  auto replay = [&] {
    // The copy keeps the nonce, time and signature and changes the id alone. The id is not among
    // the things signed, so the signature still verifies and it is the remembered nonce that
    // refuses the copy.
    auto copy = first;
    copy.id = channel::new_id();
    return copy;
  };
  {
    // The inner scope ends this daemon before the next one starts, since a home accepts one keltod
    // at a time. What the second daemon knows of the nonce must therefore come from disk.
    Keltod daemon(home, log, options());
    EXPECT_FALSE(ask(first).daemon_error);
    const auto again = ask(replay());
    ASSERT_TRUE(again.daemon_error);
    EXPECT_EQ(*again.daemon_error, "nonce already used: this request was replayed");
    // The very same file again: it ran once, and never runs twice.
    const auto same = ask(first);
    ASSERT_TRUE(same.daemon_error);
    EXPECT_TRUE(same.daemon_error->starts_with("already answered: this request ran before")) << *same.daemon_error;
  }
  Keltod restarted(home, log, options());
  const auto answer = ask(replay());
  ASSERT_TRUE(answer.daemon_error);
  EXPECT_EQ(*answer.daemon_error, "nonce already used: this request was replayed");
  EXPECT_EQ(runs(), std::vector<std::string>{"click once"});
}

// A store that lost nonces (dropped as old, or damaged) must not let a request of that time in
// again when keltod comes back with a wider --skew: the horizon is kept on disk.
TEST_F(KeltodTest, ANonceDroppedAsOldIsNotReplayedAfterARestartWithAWiderSkew) {
  const auto first = signed_request({"click", "once"});
  {
    // With a window of 2 s a nonce is due to be dropped after twice that, 4 s, so the 5 s sleep
    // below is just long enough. The short daemon run after the sleep is what drops it.
    Keltod daemon(home, log, options({"--skew", "2"}));
    EXPECT_FALSE(ask(first).daemon_error);
  }
  // Past twice the window: the next start drops that nonce from the store.
  std::this_thread::sleep_for(5s);
  { Keltod daemon(home, log, options({"--skew", "2"})); }
  // The request is now several seconds old, well inside 900 s, and its nonce is no longer stored.
  // Without the horizon kept on disk it would pass both the age check and the nonce check and run
  // again.
  Keltod wide(home, log, options({"--skew", "900"}));
  auto replay = first;
  replay.id = channel::new_id();
  // A fresh id and creation time make this look like a new request file. Neither is signed, so the
  // signature holds and only the signed issue time is old.
  replay.created_ms = channel::now_ms();
  const auto answer = ask(replay);
  ASSERT_TRUE(answer.daemon_error);
  // The horizon equals the issue time of the dropped nonce, and a request must be issued later
  // than it. Equal times are refused: 1000 against a horizon of 1000 reads "issued at 1000, not
  // after 1000".
  EXPECT_EQ(*answer.daemon_error, "issued at " + std::to_string(first.sig->issued_at) + ", not after " +
                                      std::to_string(first.sig->issued_at) +
                                      ", up to which keltod no longer holds every nonce it has seen (older ones were "
                                      "dropped, or its nonce store was damaged), so it could be a replay; send it again");
  EXPECT_EQ(runs(), std::vector<std::string>{"click once"});
}

TEST_F(KeltodTest, ADamagedNonceStoreRefusesWhatCameBeforeItAcrossRestarts) {
  // Signed as of 60 s ago, before the damage is found. The last daemon allows 900 s, so age cannot
  // be the reason it refuses this request.
  const auto earlier = signed_request({"click", "earlier"}, "studio", std::nullopt, -60);
  // Written before the first daemon starts, because the damage has to be found while the store is
  // loaded. The start after that one finds no damage any more and must still keep the horizon.
  testing::write_file(home + "/drive/keltod/nonces", "not a line\n", 0600);
  { Keltod finds_it(home, log, options({"--skew", "30"})); }
  EXPECT_NE(testing::read_file(log).find("has a damaged line; set it aside"), std::string::npos);
  { Keltod restarted(home, log, options()); }
  Keltod wide(home, log, options({"--skew", "900"}));
  const auto answer = ask(earlier);
  ASSERT_TRUE(answer.daemon_error);
  EXPECT_NE(answer.daemon_error->find("so it could be a replay; send it again"), std::string::npos)
      << *answer.daemon_error;
  // What is issued after the damage was found still runs.
  EXPECT_FALSE(ask(signed_request({"click", "later"}, "studio", std::nullopt, 2)).daemon_error);
  EXPECT_EQ(runs(), std::vector<std::string>{"click later"});
}

TEST_F(KeltodTest, SleepPolicyRefusesRemoteDriving) {
  // While the state is asleep, remote_drive set to true means that remote driving is turned off,
  // not that it is allowed. The request below is properly signed, so the policy is what refuses
  // it.
  testing::write_file(home + "/config/sleep.json",
                      R"({"version":1,"state":"asleep","policy":{"remote_drive":true}})");
  Keltod daemon(home, log, options());
  const auto answer = ask(signed_request({"click"}));
  ASSERT_TRUE(answer.daemon_error);
  EXPECT_EQ(*answer.daemon_error,
            "this machine is asleep — its owner has turned off another machine driving this desktop. It will refuse "
            "until someone at the keyboard wakes it (`kelto sleep off`)");
  EXPECT_EQ(runs(), std::vector<std::string>{});
}

TEST_F(KeltodTest, UnreadableAndWithdrawnRequestsAreAnsweredNotRun) {
  // Unsigned requests are allowed here so that each one gets as far as the check under test and is
  // not refused for its missing signature.
  Keltod daemon(home, log, options({"--allow-unsigned"}));
  // Not JSON at all: the waiting side learns at once.
  const std::string id = channel::new_id();
  // The JSON breaks off before the id's value, so the daemon can address its answer only by the
  // file name. That is why the file must be named after the id being waited for.
  testing::write_file(home + "/drive/requests/" + id + ".json", "{\"id\":", 0600);
  auto bad = channel::await_response(home, id, 30s);
  ASSERT_TRUE(bad) << bad.error();
  ASSERT_TRUE(bad->daemon_error);
  EXPECT_TRUE(bad->daemon_error->starts_with("the request could not be read: EOF while parsing")) << *bad->daemon_error;

  auto stale = channel::request(backend, {"click"}, "studio", std::nullopt);
  // created_ms is in milliseconds, so taking off 301'000 makes the request 301 s old, the age the
  // answer states.
  stale.created_ms -= 301'000;
  const auto old = ask(stale);
  ASSERT_TRUE(old.daemon_error);
  EXPECT_TRUE(old.daemon_error->starts_with("withdrawn: the request was made 301 s ago")) << *old.daemon_error;

  // The id's first number is a process that has ended: nobody waits for this one.
  const pid_t gone = ::fork();
  // The child leaves through _exit so that it runs none of the exit handlers or buffered output it
  // inherited from the test process.
  if (gone == 0) ::_exit(0);
  // The child must be reaped before its pid is used: until waitpid collects it, it remains as a
  // zombie and its pid still exists.
  int status;
  ::waitpid(gone, &status, 0);
  auto orphan = channel::request(backend, {"click"}, "studio", std::nullopt);
  // Swaps the part before the first dash and keeps the rest. With 4802 as the ended process,
  // 4711-5-6 becomes 4802-5-6.
  orphan.id = std::to_string(gone) + orphan.id.substr(orphan.id.find('-'));
  const auto gone_answer = ask(orphan);
  ASSERT_TRUE(gone_answer.daemon_error);
  EXPECT_NE(gone_answer.daemon_error->find("requesting process " + std::to_string(gone) + " is gone"),
            std::string::npos);
  EXPECT_EQ(runs(), std::vector<std::string>{});
}

TEST_F(KeltodTest, OnlyRegularPrivateRequestFilesAreRead) {
  Keltod daemon(home, log, options({"--allow-unsigned"}));
  const std::string requests = home + "/drive/requests/";
  // This request is well formed and the link carries the right name, so the daemon would run it if
  // it followed links. The file type is the one thing wrong with it.
  auto req = channel::request(backend, {"click", "linked"}, "studio", std::nullopt);
  testing::write_file(dir / "elsewhere.json", channel::to_json(req));
  std::filesystem::create_symlink(dir / "elsewhere.json", requests + req.id + ".json");
  testing::write_file(requests + "notes.json", "{}", 0600);
  EXPECT_TRUE(daemon.log_contains("ignoring \"" + req.id + ".json\" in the requests: not a regular file"));
  EXPECT_TRUE(daemon.log_contains("ignoring \"notes.json\" in the requests: not named"));

  // Too large to read, but answered: its requester would otherwise wait out its whole timeout.
  const std::string big = channel::new_id();
  // Written under another suffix and then renamed, so the daemon cannot meet a half-written .json
  // and judge it too early. One byte over the limit is the smallest size that must be refused.
  testing::write_file(requests + big + ".part", std::string(channel::kRequestFileLimit + 1, ' '), 0600);
  std::filesystem::rename(requests + big + ".part", requests + big + ".json");
  auto refused = channel::await_response(home, big, 10s);
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(refused->daemon_error);
  EXPECT_EQ(*refused->daemon_error,
            "the request could not be read: it is larger than the 1 MiB limit of a request, so keltod did not read it");
  // The others are left alone: no answer for them, and nothing ran.
  const auto good = ask(channel::request(backend, {"click", "plain"}, "studio", std::nullopt));
  EXPECT_EQ(good.out, "ran click plain\n");
  // An empty folder shows two things: the ignored files got no answer, and await_response removes
  // each answer it collects.
  EXPECT_EQ(testing::list_dir(home + "/drive/responses"), std::vector<std::string>{});
  EXPECT_EQ(runs(), std::vector<std::string>{"click plain"});
}

// link(2) puts a whole request in place under a new name, with no close for inotify to report.
TEST_F(KeltodTest, ARequestPlacedWithAHardLinkIsServed) {
  Keltod daemon(home, log, options({"--allow-unsigned"}));
  const auto req = channel::request(backend, {"click", "linked"}, "studio", std::nullopt);
  // Staged outside the requests folder but under the same home, because link(2) cannot cross file
  // systems. The requests folder thus sees a finished file appear under its final name in one
  // step.
  const std::string staged = home + "/drive/" + req.id + ".staged";
  testing::write_file(staged, channel::to_json(req), 0600);
  ASSERT_EQ(::link(staged.c_str(), (home + "/drive/requests/" + req.id + ".json").c_str()), 0);
  auto answer = channel::await_response(home, req.id, 10s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->out, "ran click linked\n");
}

// keltod's own state holds only what keltod wrote there: anything else is refused with a
// message, never waited on, and never taken for a sign that a request ran.
TEST_F(KeltodTest, WhatKeltodDidNotWriteInItsStateIsRefusedNeverWaitedOn) {
  const std::string state = home + "/drive/keltod";
  // Held by pointer so that the daemon can be ended partway through the test, before its folders
  // are replaced.
  auto daemon = std::make_unique<Keltod>(home, log, options());
  // A normal run first, so that keltod has made its state folders and nonce store before the test
  // tampers with them.
  ASSERT_TRUE(ask(signed_request({"click", "first"})).out == "ran click first\n");
  std::filesystem::remove(state + "/nonces");
  // Opening a FIFO for reading blocks until a writer comes, and none ever does. A daemon that
  // simply opened it would hang, which the 10 s limit on the answer would show.
  ASSERT_EQ(::mkfifo((state + "/nonces").c_str(), 0600), 0);
  const auto fifo = ask(signed_request({"click", "fifo"}), 10s);
  ASSERT_TRUE(fifo.daemon_error);
  EXPECT_EQ(*fifo.daemon_error, "could not remember the nonce: \"" + state + "/nonces\" is a FIFO, not a file keltod wrote");
  // Clears the FIFO away so that the cases below are refused for their marker and not for the
  // nonce store.
  std::filesystem::remove(state + "/nonces");

  // Shaped like a marker line but with the id 1-2-3, which is none of the requests sent below.
  testing::write_file(dir / "junk", "1-2-3 0123456789abcdef\n", 0600);
  const struct {
    const char* name;
    std::string suffix;  // the marker of a run in progress, or of one answered
    std::function<void(const std::string&)> plant;
    std::string says;
  } cases[] = {
      {"another request's marker", ".done", [&](const std::string& m) { std::filesystem::copy_file(dir / "junk", m); },
       "does not hold what keltod writes for this request"},
      {"an empty marker", "", [&](const std::string& m) { testing::write_file(m, "", 0600); },
       "does not hold what keltod writes for this request"},
      {"a FIFO", ".done", [&](const std::string& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); },
       "is a FIFO, not a file keltod wrote"},
      {"a link", ".done", [&](const std::string& m) { std::filesystem::create_symlink(dir / "junk", m); },
       "is a symbolic link, not a file keltod wrote"},
  };
  for (const auto& c : cases) {
    const auto req = signed_request({"click", c.name});
    // The requester chooses the id, so the marker's path is known before the request is submitted.
    // The marker must be in place first, or the daemon would find none and run the request.
    const std::string marker = state + "/taken/" + req.id + c.suffix;
    c.plant(marker);
    const auto answer = ask(req, 10s);
    ASSERT_TRUE(answer.daemon_error) << c.name;
    EXPECT_TRUE(answer.daemon_error->starts_with("refusing to run this request: \"" + marker + "\" " + c.says +
                                                 ", so keltod cannot tell whether it ran before"))
        << c.name << ": " << *answer.daemon_error;
  }
  EXPECT_EQ(runs(), std::vector<std::string>{"click first"});

  // Its folders are its own, never links to elsewhere.
  daemon.reset();
  std::filesystem::remove_all(state + "/taken");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", state + "/taken");
  // The earlier daemon has ended and its folder is now a link. The refusal comes at start, and
  // --once would keep the command from serving on if it did start.
  const RunResult r = keltod({"--home", home, "--allowed-signers", signers, "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "keltod: refusing to serve: \"" + state +
                       "/taken\" is a link, not keltod's own folder; remove the link and keltod makes the folder\n");
}

// What a requester sends (its actor, its verb) and what ssh-keygen says reach the log quoted,
// on the one line of the request: nothing from outside can start a line or drive the terminal.
TEST_F(KeltodTest, OutsideTextInTheLogIsQuotedAndCannotForgeALine) {
  // A stand-in ssh-keygen that reads the claim, as the real one does (keltod refuses a verifier
  // that leaves it unread), then refuses every signature with two lines and an escape sequence.
  testing::write_file(dir / "fake/ssh-keygen",
                      "#!/bin/sh\ncat >/dev/null\nprintf 'Could not verify signature.\\n\\033[31mfor sure\\n' >&2\nexit 255\n",
                      0755);
  auto opts = options();
  opts.env = testing::Env::inherit().set("PATH", dir / "fake" + ":" + testing::Env::inherit().vars["PATH"]);
  Keltod daemon(home, log, opts);

  const std::string forged = "keltod: request 1-1-1 actor=\"studio\" verb=\"type\" args=2 signature=verified exit=0";
  // The actor holds a newline followed by a perfect imitation of a success line. Written raw to
  // the log, it would read as a second request that was verified and ran.
  const auto forger = ask(signed_request({"type", "x"}, "ghost\n" + forged));
  ASSERT_TRUE(forger.daemon_error);
  // The actor appears quoted, with its newline escaped. The advice at the end shows a placeholder
  // where an ordinary name such as ghost would be repeated, so this text is not offered as a line
  // to paste into the signers file.
  EXPECT_EQ(*forger.daemon_error, "no allowed signer for actor " + support::quoted_literal("ghost\n" + forged) + " in " +
                                      signers + "; add that machine's key as `<node name> <public key>`");
  EXPECT_TRUE(forger.daemon_error->starts_with("no allowed signer for actor \"ghost\\nkeltod: request 1-1-1 actor=\\\"studio"))
      << *forger.daemon_error;
  // Sent for its traces in the log, so the answer is not looked at. The verb is split after \x07
  // because the c of click is a hex digit and would be taken into the escape.
  ask(signed_request({"\x1b]0;owned\x07" "click"}, "\x1b[2Jstudio"));
  const auto listed = ask(signed_request({"click"}));
  ASSERT_TRUE(listed.daemon_error);
  EXPECT_TRUE(listed.daemon_error->ends_with(
      "did not verify against " + signers +
      " (signed by a key not listed for studio, or the request was changed after signing); ssh-keygen said "
      "\"Could not verify signature. / \\u{1b}[31mfor sure\""))
      << *listed.daemon_error;
  EXPECT_EQ(daemon.stop(), 0);

  const std::string text = daemon.log();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find("\nkeltod: request 1-1-1"), std::string::npos) << text;
  std::size_t requests = 0;
  // Counts matches at the start of a line, so the imitation inside a quoted actor does not count.
  // Three requests were sent, hence three lines.
  for (std::size_t pos = 0; (pos = text.find("\nkeltod: request ", pos)) != std::string::npos; ++pos) ++requests;
  EXPECT_EQ(requests, 3u) << text;
  EXPECT_NE(text.find("actor=\"\\u{1b}[2Jstudio\" verb=\"\\u{1b}]0;owned\\u{7}click\""), std::string::npos) << text;
}

TEST_F(KeltodTest, KilledWhileTheBackendRunsTheRequestIsAnsweredAsInterrupted) {
  auto daemon = std::make_unique<Keltod>(home, log, options());
  const auto req = signed_request({"sleep", "30"});
  ASSERT_TRUE(channel::submit(home, req));
  // The script records its run before it turns into sleep, so a line in `runs` proves that the
  // backend has started. Killing the daemon earlier would test an unstarted request instead.
  for (int i = 0; i < 3000 && runs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runs(), std::vector<std::string>{"sleep 30"});
  daemon->kill();
  // The backend outlives its daemon, as it would after a crash; end it here.
  testing::run({"pkill", "-KILL", "-f", "^sleep 30$"});  // only this test's own backend child matches

  // The new daemon finds the request begun but not finished. It cannot know how much the backend
  // did, so it reports the interruption and does not run the request again.
  Keltod restarted(home, log, options());
  auto answer = channel::await_response(home, req.id, 30s);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->daemon_error);
  EXPECT_TRUE(answer->daemon_error->starts_with("interrupted: keltod stopped while the backend was running")) << *answer->daemon_error;
  EXPECT_EQ(runs(), std::vector<std::string>{"sleep 30"});
}

TEST_F(KeltodTest, ABackendThatNeverEndsIsKilledAtTheRunTimeout) {
  // The limit of 2 s lies far below both the backend's 300 s sleep and the 30 s that ask() waits,
  // so an answer in time can come only from the daemon ending the run.
  Keltod daemon(home, log, options({"--run-timeout", "2"}));
  const auto start = std::chrono::steady_clock::now();
  const auto answer = ask(signed_request({"sleep", "300"}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer.daemon_error);
  EXPECT_EQ(*answer.daemon_error, "the backend ran past the 2 s limit (--run-timeout) and was killed");
  // The lower bound shows that the backend was not killed before its time was up; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);
}

TEST_F(KeltodTest, TwoHundredRequestsAtOnceAreAnsweredInOrderOnce) {
  constexpr int kRequests = 200;
  Keltod daemon(home, log, options({"--allow-unsigned"}));
  const std::string fds = "/proc/" + std::to_string(daemon.pid()) + "/fd";
  // Counted before any request is served, as the measure for the leak check at the end.
  const auto idle_fds = testing::list_dir(fds).size();

  // Keep the daemon busy, then drop all of them in a shuffled order while it is.
  auto busy = channel::request(backend, {"sleep", "1"}, "studio", std::nullopt);
  ASSERT_TRUE(channel::submit(home, busy));
  // Waits until the backend is really running. From then on the daemon is held for a second while
  // the shuffled requests pile up.
  for (int i = 0; i < 3000 && runs().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::vector<DriveRequest> reqs;
  const auto base = channel::now_ms();
  for (int i = 0; i < kRequests; ++i) {
    reqs.push_back(channel::request(backend, {"order", std::to_string(i)}, "studio", std::nullopt));
    // Gives each request its own creation time, so request 7 is stamped base + 7. Requests made
    // within one millisecond would otherwise tie, and the expected order would not be defined.
    reqs.back().created_ms = base + static_cast<std::uint64_t>(i);
  }
  auto shuffled = reqs;
  // The fixed seed gives the same shuffle on each run with a given library. Arrival order then
  // differs from creation order, so serving files as they arrive would fail the test.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(14));
  for (const auto& r : shuffled) ASSERT_TRUE(channel::submit(home, r));
  ASSERT_TRUE(channel::await_response(home, busy.id, 30s));

  for (int i = 0; i < kRequests; ++i) {
    auto answer = channel::await_response(home, reqs[i].id, 120s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->out, "ran order " + std::to_string(i) + "\n");
  }
  std::vector<std::string> expected{"sleep 1"};
  for (int i = 0; i < kRequests; ++i) expected.push_back("order " + std::to_string(i));
  // Comparing the whole list checks order, loss and repetition at once.
  EXPECT_EQ(runs(), expected);
  EXPECT_EQ(testing::list_dir(home + "/drive/requests"), std::vector<std::string>{});
  EXPECT_EQ(testing::list_dir(home + "/drive/responses"), std::vector<std::string>{});
  // Nothing left behind: no descriptor, no child (the children file of every thread is empty).
  EXPECT_EQ(testing::list_dir(fds).size(), idle_fds);
  for (const auto& task : testing::list_dir("/proc/" + std::to_string(daemon.pid()) + "/task")) {
    EXPECT_EQ(testing::read_file("/proc/" + std::to_string(daemon.pid()) + "/task/" + task + "/children"), "");
  }
  EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(KeltodTest, StartRefusesLooseModesAnotherDaemonAndNoHome) {
  std::filesystem::create_directories(home + "/drive/requests");
  ::chmod((home + "/drive/requests").c_str(), 0777);
  // --once makes the command end by itself even if it wrongly agreed to serve. Each bad mode is
  // set with chmod because the umask limits what folder creation gives.
  RunResult r = keltod({"--home", home, "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "keltod: refusing to serve: the drive channel is open to other users: \"" + home +
                       "/drive/requests\" is writable by group or others (mode 0777); `chmod 700 '" + home +
                       "/drive/requests'` fixes it\n");
  ::chmod((home + "/drive/requests").c_str(), 0700);
  ::chmod((home + "/drive").c_str(), 0770);
  // The parent folder matters as well: whoever can write to `drive` can replace `requests` inside
  // it. Group write alone, 0770, is enough to be refused.
  r = keltod({"--home", home, "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("`chmod 700 '" + home + "/drive'` fixes it"), std::string::npos) << r.err;
  ::chmod((home + "/drive").c_str(), 0700);
  // Only root can give a folder to another user, so this part is skipped for other accounts.
  // Ownership is put back afterwards, or the daemon below would not start.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((home + "/drive/requests").c_str(), 65534, 65534), 0);
    r = keltod({"--home", home, "--once"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("belongs to uid 65534, not to uid 0; `chown 0 '"), std::string::npos) << r.err;
    ASSERT_EQ(::chown((home + "/drive/requests").c_str(), 0, 0), 0);
  }

  Keltod first(home, log, options());
  r = keltod({"--home", home});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "keltod: another keltod (pid " + std::to_string(first.pid()) + ") is serving " + home +
                       "; stop it first\n");

  // A clean environment keeps settings of the machine running the tests from supplying a fleet
  // home. HOME points to a folder that was never made.
  r = keltod({}, testing::Env::clean().set("HOME", dir / "nobody").set("PATH", "/usr/bin:/bin"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("keltod: no fleet home on this machine")) << r.err;
  // A bad option value exits with 2, while a refusal to serve exits with 1. A skew of 0 is not
  // accepted.
  r = keltod({"--skew", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("keltod: --skew wants whole seconds")) << r.err;
  r = keltod({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: keltod ")) << r.out;
}

// The allowed signers and every folder from the fleet home down to them must be this user's (or
// root's) and writable by nobody else, as sshd wants authorized_keys: else keltod does not start,
// `keltod check` fails, and a change while it runs refuses every request after it.
TEST_F(KeltodTest, AllowedSignersThatOthersCouldChangeAreNeverBelieved) {
  const bool as_root = ::geteuid() == 0;
  const std::string config = home + "/config";
  const std::string listed = config + "/allowed_signers";  // the default place
  testing::write_allowed_signers(listed, "studio", key);
  ::chmod(home.c_str(), 0700);
  ::chmod(config.c_str(), 0777);
  // The same text is expected from a start, from `keltod check` and in the answer of a running
  // daemon.
  const std::string loose = "the allowed signers cannot be trusted: \"" + config +
                            "\" is writable by group or others (mode 0777), so another account could change who may "
                            "drive this desktop; `chmod go-w '" + config + "'` fixes it";
  RunResult r = keltod({"--home", home, "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "keltod: refusing to serve: " + loose + "\n");
  r = keltod({"check", "--home", home});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("FAIL  allowed signers:   " + loose + "\n"), std::string::npos) << r.out;
  ::chmod(config.c_str(), 0700);

  // Starts only now that the folder is closed again; with mode 0777 it would have refused, as
  // above.
  Keltod daemon(home, log, {.backend = backend, .allowed_signers = listed});
  EXPECT_EQ(ask(signed_request({"click", "before"})).out, "ran click before\n");
  // While it runs, the folder is opened to all and another account swaps in its own key.
  ::chmod(config.c_str(), 0777);
  const std::string stranger = testing::make_ed25519_key(dir / "keys", "stranger");
  // Written beside the real file and renamed over it, so the list changes in one step while the
  // daemon runs. The daemon must look at the file and its folders again for each request, not just
  // at start.
  testing::write_allowed_signers(config + "/swapped", "studio", stranger);
  if (as_root) {
    ASSERT_EQ(::chown((config + "/swapped").c_str(), 65534, 65534), 0);
  }
  std::filesystem::rename(config + "/swapped", listed);
  // The stranger's key is listed in the swapped file, so its signature would verify there. Only
  // the check on who can change that file stands in the way.
  auto answer = ask(signed_request({"type", "pwned"}, "studio", stranger));
  ASSERT_TRUE(answer.daemon_error);
  EXPECT_EQ(*answer.daemon_error, loose);
  // Without root the swapped file still belongs to this user, so closing the folder would make it
  // acceptable again and there would be nothing to refuse.
  if (as_root) {
    // Closing the folder again does not make the other account's file this user's.
    ::chmod(config.c_str(), 0700);
    answer = ask(signed_request({"type", "pwned"}, "studio", stranger));
    ASSERT_TRUE(answer.daemon_error);
    EXPECT_EQ(*answer.daemon_error, "the allowed signers cannot be trusted: \"" + listed +
                                        "\" belongs to uid 65534, neither this user (uid 0) nor root, so another "
                                        "account could change who may drive this desktop; `chown 0 '" + listed +
                                        "'` as root fixes it");
  }
  EXPECT_EQ(runs(), (std::vector<std::string>{"check", "click before"}));  // `check` came from `keltod check`
}

TEST_F(KeltodTest, OnceServesWhatIsPendingAndCleansWhatNobodyCollected) {
  const auto req = channel::request(backend, {"click", "queued"}, "studio", std::nullopt);
  // No daemon is running yet, so the request waits in its folder for the --once run.
  ASSERT_TRUE(channel::submit(home, req));
  const std::string abandoned = home + "/drive/responses/1-1-1.json";
  testing::write_file(abandoned, "{}", 0600);
  // utimes takes the access time and then the modification time. Both are set 7200 s back so that
  // the answer looks long abandoned.
  const timeval two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(abandoned.c_str(), two_hours_ago), 0);

  const RunResult r = keltod({"--home", home, "--allowed-signers", signers, "--allow-unsigned", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testing::exists(abandoned));
  // keltod has already exited, so the answer must be on disk and 1 s is ample.
  auto answer = channel::await_response(home, req.id, 1s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->out, "ran click queued\n");
}

TEST_F(KeltodTest, CheckReportsAGoodSetUpAndEachBrokenPieceWithItsFix) {
  std::filesystem::create_directories(home);
  const std::string sock_dir = dir / "run";
  // DISPLAY is removed so that the session check depends on Wayland alone, whatever the machine
  // running the tests has set.
  testing::Env good = testing::Env::inherit().set("WAYLAND_DISPLAY", "wl-test").set("XDG_RUNTIME_DIR", sock_dir).unset("DISPLAY");
  std::filesystem::create_directories(sock_dir);
  // The socket's path is XDG_RUNTIME_DIR joined with WAYLAND_DISPLAY, which is how a Wayland
  // client finds its compositor.
  testing::DisplayStandIn display(sock_dir + "/wl-test");
  RunResult r = keltod({"check", "--home", home, "--allowed-signers", signers}, good);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"ok    fleet home:", "ok    allowed signers:   " , "(1 principal)", "backend ok",
                           "ok    graphical session: WAYLAND_DISPLAY=wl-test", "ok    sleep policy:      remote_drive allowed"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  std::filesystem::create_directories(home + "/drive/requests");
  ::chmod((home + "/drive/requests").c_str(), 0777);
  // A sleep file that cannot be parsed counts as asleep, so damage to it turns remote driving off
  // instead of on.
  testing::write_file(home + "/config/sleep.json", "not json");
  testing::Env broken = testing::Env::inherit().unset("DISPLAY").unset("WAYLAND_DISPLAY");
  r = keltod({"check", "--home", home, "--allowed-signers", dir / "missing"}, broken);
  EXPECT_EQ(r.status, 4);
  // Several pieces are broken together and all must appear in one report, so `check` may not stop
  // at the first failure.
  for (const std::string& line : std::vector<std::string>{"FAIL  drive/requests:    the drive channel is open to other users: \"" + home +
                                     "/drive/requests\" is writable by group or others",
                                 "`chmod 700 '" + home + "/drive/requests'` fixes it",
                                 "FAIL  allowed signers:   cannot read " + dir / "missing",
                                 std::string("FAIL  graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set"),
                                 std::string("FAIL  sleep policy:      remote_drive refused: this machine is asleep")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

}  // namespace
}  // namespace kelto::keltod
