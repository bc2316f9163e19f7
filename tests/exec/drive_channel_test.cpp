// The drive channel: request ids, the request file's exact bytes, the atomic hand-over,
// strict reading of the daemon's answer, the bounded wait, and serve-local's watched wait that
// withdraws its request and says why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "exec/daemon_state.hpp"
#include "exec/drive_channel.hpp"
#include "support/sys.hpp"

namespace kelto::exec::drive_channel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(DriveChannel, IdsAreDecimalPidClockAndTheirOwnSequence) {
  const auto before = now_ms();
  const std::string a = new_id();
  const auto after = now_ms();
  const std::string b = new_id();
  // A nonce in between must not move this counter.
  (void)drive_auth::new_nonce();
  const std::string c = new_id();
  const auto last = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(last(b), last(a) + 1);
  EXPECT_EQ(last(c), last(b) + 1);
  EXPECT_TRUE(a.starts_with(std::to_string(::getpid()) + "-")) << a;
  const std::string mid = a.substr(a.find('-') + 1, a.rfind('-') - a.find('-') - 1);
  EXPECT_GE(std::stoull(mid) / 1000000, before) << mid;
  EXPECT_LE(std::stoull(mid) / 1000000, after) << mid;
}

TEST(DriveChannel, RequestBytesUnsignedAndSigned) {
  DriveRequest req{.id = "12345-1700000000123456789-0",
                   .driver = "/usr/local/bin/mac-quorl",
                   .args = {"apps"},
                   .actor = "studio",
                   .created_ms = 1700000000123,
                   .sig = std::nullopt};
  EXPECT_EQ(to_json(req),
            R"({"id":"12345-1700000000123456789-0","driver":"/usr/local/bin/mac-quorl","args":["apps"],"actor":"studio","created_ms":1700000000123})");

  req.actor.reset();
  req.args = {};
  EXPECT_EQ(to_json(req),
            R"({"id":"12345-1700000000123456789-0","driver":"/usr/local/bin/mac-quorl","args":[],"actor":null,"created_ms":1700000000123})");

  req.actor = "Zürich \"lab\"";
  req.args = {"click", "it's\ta\\b"};
  req.sig = SigWire{.nonce = "3039-17979cfe3d85cd15-0",
                    .signature = "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n",
                    .issued_at = 1700000000};
  EXPECT_EQ(to_json(req),
            R"({"id":"12345-1700000000123456789-0","driver":"/usr/local/bin/mac-quorl","args":["click","it's\ta\\b"],)"
            R"("actor":"Zürich \"lab\"","created_ms":1700000000123,"issued_at":1700000000,"nonce":"3039-17979cfe3d85cd15-0",)"
            R"("signature":"-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n"})");
}

TEST(DriveChannel, RequestStampsIdAndTime) {
  const auto before = now_ms();
  const DriveRequest req = request("/bin/lin-quorl", {"apps"}, std::nullopt, std::nullopt);
  EXPECT_GE(req.created_ms, before);
  EXPECT_LE(req.created_ms, now_ms());
  EXPECT_FALSE(req.id.empty());
  EXPECT_NE(request("d", {}, std::nullopt, std::nullopt).id, req.id);
}

TEST(DriveChannel, SubmitCreatesTheChannelAndLeavesOnlyTheWholeFile) {
  TempDir dir;
  const std::string home = dir / "not/yet/here";
  const DriveRequest req = request("/bin/lin-quorl", {"apps", ""}, "studio", std::nullopt);
  ASSERT_TRUE(submit(home, req));
  EXPECT_EQ(testing::list_dir(home + "/drive/requests"), std::vector<std::string>{req.id + ".json"});
  EXPECT_EQ(testing::read_file(home + "/drive/requests/" + req.id + ".json"), to_json(req));
  EXPECT_FALSE(testing::exists(home + "/drive/responses"));
}

TEST(DriveChannel, SubmitFailsWhenDriveIsAFile) {
  TempDir dir;
  testing::write_file(dir / "drive", "not a directory");
  const DriveRequest req = request("/bin/lin-quorl", {"apps"}, "studio", std::nullopt);
  auto sent = submit(dir.path(), req);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "writing drive request " + req.id + ": Not a directory (os error 20)");
}

TEST(DriveChannel, WriteAtomicReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "a/b/x.json", "one"));
  ASSERT_TRUE(write_atomic(dir / "a/b/x.json", "two"));
  EXPECT_EQ(testing::read_file(dir / "a/b/x.json"), "two");
  EXPECT_EQ(testing::list_dir(dir / "a/b"), std::vector<std::string>{"x.json"});
  // A directory at the target: the rename fails, the error comes back, the temporary is gone.
  std::filesystem::create_directories(dir / "a/b/y.json/inside");
  auto w = write_atomic(dir / "a/b/y.json", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), EISDIR);
  EXPECT_EQ(testing::list_dir(dir / "a/b"), (std::vector<std::string>{"x.json", "y.json"}));
}

// Every file and directory of a new channel is its owner's alone, whatever the umask.
TEST(DriveChannel, NewChannelIsPrivateUnderAnyUmask) {
  TempDir dir;
  const std::string home = dir / "fleet";
  const mode_t old_mask = ::umask(0);
  const DriveRequest req = request("/bin/lin-quorl", {"type", "my passphrase"}, "studio", std::nullopt);
  const auto sent = submit(home, req);
  const auto answered = write_atomic(home + "/drive/responses/" + req.id + ".json", "{}");
  ::umask(old_mask);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(answered);
  const auto mode = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  for (const std::string rel : {"", "/drive", "/drive/requests", "/drive/responses"}) {
    EXPECT_EQ(mode(home + rel), 0700u) << rel;
  }
  EXPECT_EQ(mode(home + "/drive/requests/" + req.id + ".json"), 0600u);
  EXPECT_EQ(mode(home + "/drive/responses/" + req.id + ".json"), 0600u);
}

// Whoever can guess the target's name may plant a link beside it: it is neither followed nor
// truncated, and a link at the target itself is replaced, not written through.
TEST(DriveChannel, WriteAtomicNeverWritesThroughAPlantedLink) {
  TempDir dir;
  testing::write_file(dir / "victim", "precious");
  const struct {
    const char* what;
    std::string link;
  } cases[] = {
      {"the old temporary name", dir / "box/1-2-3.part"},
      {"the target", dir / "box/1-2-3.json"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "box");
    std::filesystem::create_directories(dir / "box");
    std::filesystem::create_symlink(dir / "victim", c.link);
    ASSERT_TRUE(write_atomic(dir / "box/1-2-3.json", "forged")) << c.what;
    EXPECT_EQ(testing::read_file(dir / "victim"), "precious") << c.what;
    EXPECT_EQ(testing::read_file(dir / "box/1-2-3.json"), "forged") << c.what;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "box/1-2-3.json")) << c.what;
  }
}

// A channel that another account owns or may write into is refused, naming the path and the fix.
TEST(DriveChannel, CheckPrivateRefusesALooseOrForeignChannel) {
  const bool as_root = ::geteuid() == 0;
  const struct {
    const char* rel;
    mode_t mode;
    bool foreign;  // owned by nobody (needs root to arrange)
    std::string want;  // empty: accepted; else the message with DIR for the directory
  } cases[] = {
      {"", 0755, false, ""},
      {"/drive", 0700, false, ""},
      {"/drive/requests", 0755, false, ""},
      {"/drive", 0777, false,
       "the drive channel is open to other users: \"DIR\" is writable by group or others (mode 0777); "
       "`chmod 700 'DIR'` fixes it"},
      {"/drive/requests", 0770, false,
       "the drive channel is open to other users: \"DIR\" is writable by group or others (mode 0770); "
       "`chmod 700 'DIR'` fixes it"},
      {"/drive/responses", 01722, false,
       "the drive channel is open to other users: \"DIR\" is writable by group or others (mode 1722); "
       "`chmod 700 'DIR'` fixes it"},
      {"/drive/responses", 0700, true,
       "the drive channel is not this user's: \"DIR\" belongs to uid 65534, not to uid 0; "
       "`chown 0 'DIR' && chmod 700 'DIR'` as root fixes it"},
  };
  for (const auto& c : cases) {
    if (c.foreign && !as_root) continue;
    TempDir dir;
    const std::string home = dir / "fleet";
    std::filesystem::create_directories(home + "/drive/requests");
    std::filesystem::create_directories(home + "/drive/responses");
    const std::string target = home + c.rel;
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    const auto checked = check_private(home);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << c.rel << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.rel;
      EXPECT_EQ(checked.error(), std::regex_replace(c.want, std::regex("DIR"), target)) << c.rel;
    }
  }
  // Nothing there yet, or a file in the way (the writer reports that one): nothing to refuse.
  TempDir dir;
  EXPECT_TRUE(check_private(dir / "nothing"));
  testing::write_file(dir / "drive", "not a directory");
  EXPECT_TRUE(check_private(dir.path()));
}

TEST(DriveResponseReading, AcceptsWhatTheDaemonMayWrite) {
  struct Case {
    std::string text;
    std::int32_t exit_code;
    std::optional<std::string> daemon_error;
  };
  const Case cases[] = {
      {R"({"id":"i","stdout":"o","stderr":"e","exit":0})", 0, std::nullopt},
      {R"({"exit":-2147483648,"stderr":"e","stdout":"o","id":"i","daemon_error":null})", INT32_MIN, std::nullopt},
      {R"({"id":"i","stdout":"o","stderr":"e","exit":2147483647,"daemon_error":"no session","extra":[1,{"x":2}],"extra":3})",
       INT32_MAX, "no session"},
      {" \n{\"id\":\"i\",\"stdout\":\"o\",\"stderr\":\"e\",\"exit\":3}\r\n\t", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->id, "i");
    EXPECT_EQ(r->out, "o");
    EXPECT_EQ(r->err, "e");
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->daemon_error, c.daemon_error);
  }
}

TEST(DriveResponseReading, RefusesWhatIsNotAResponse) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"i","stdout":"o","stderr":"e"})", "missing field `exit` at line 1 column 36"},
      {R"({"id":"i","stdout":"o","stdout":"p","stderr":"e","exit":0})", "duplicate field `stdout` at line 1 column 35"},
      {R"({"id":"i","stdout":"o","stderr":"e","exit":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 44"},
      {R"({"id":"i","stdout":"o","stderr":"e","exit":1.0})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 44"},
      {R"({"id":"i","stdout":"o","stderr":"e","exit":"0"})", "invalid type: string \"0\", expected i32 at line 1 column 44"},
      {R"({"id":"i","stdout":null,"stderr":"e","exit":0})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"id":"i","stdout":"o","stderr":"e","exit":0,"daemon_error":5})",
       "invalid type: integer `5`, expected a string or null at line 1 column 61"},
      {R"({"id":"i","stdout":"o","stderr":"e","exit":0} x)", "trailing characters at line 1 column 47"},
      {R"(["id"])", "invalid type: a sequence, expected a drive response object at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

class Await : public ::testing::Test {
 protected:
  TempDir dir;
  std::string home = dir.path();
  DriveRequest req = request("/bin/lin-quorl", {"apps"}, "studio", std::nullopt);
  std::string request_file() const { return home + "/drive/requests/" + req.id + ".json"; }
  std::string response_file() const { return home + "/drive/responses/" + req.id + ".json"; }
  void SetUp() override { ASSERT_TRUE(submit(home, req)); }
};

TEST_F(Await, AnswerAlreadyThereIsTakenAtOnceEvenWithNoTimeLeft) {
  testing::write_file(response_file(), R"({"id":"other","stdout":"Terminal\n","stderr":"","exit":0})");
  auto r = await_response(home, req.id, 0s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "Terminal\n");
  EXPECT_EQ(r->id, "other");  // the file name ties them together, not the id inside
  EXPECT_FALSE(testing::exists(response_file()));
  EXPECT_FALSE(testing::exists(request_file()));
}

TEST_F(Await, AnswerArrivingLaterIsPickedUpByThePoll) {
  std::thread daemon([&] {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(write_atomic(response_file(), R"({"id":"x","stdout":"","stderr":"late","exit":4})"));
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = await_response(home, req.id, 10s);
  daemon.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->err, "late");
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Await, NoAnswerTimesOutAndLeavesTheRequest) {
  const auto start = std::chrono::steady_clock::now();
  auto r = await_response(home, req.id, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "the desktop daemon did not service this request within 1s. keltod must be running in the interactive "
            "session (session 1) on this machine for `--node` desktop verbs to work — check that its logon task is "
            "up and dispatch is enabled.");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(testing::exists(request_file()));
}

TEST_F(Await, UnreadableAnswerFailsAtOnceAndKeepsBothFiles) {
  testing::write_file(response_file(), R"({"id":"x","stdout":"","stderr":""})");
  const auto start = std::chrono::steady_clock::now();
  auto r = await_response(home, req.id, 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decoding drive response " + req.id + ": missing field `exit` at line 1 column 34");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(testing::exists(request_file()));
  EXPECT_TRUE(testing::exists(response_file()));
}

const std::string kMustRun =
    "keltod must be running in the interactive session (session 1) on this machine for `--node` desktop verbs to "
    "work — check that its logon task is up and dispatch is enabled.";

TEST_F(Await, PendingRequestsAreTheUnansweredOnes) {
  const auto answered = request("/bin/lin-quorl", {"apps"}, "studio", std::nullopt);
  const auto waiting = request("/bin/lin-quorl", {"apps"}, "studio", std::nullopt);
  ASSERT_TRUE(submit(home, answered));
  ASSERT_TRUE(submit(home, waiting));
  ASSERT_TRUE(write_atomic(home + "/drive/responses/" + answered.id + ".json", "{}"));
  testing::write_file(home + "/drive/requests/notes.json", "{}");
  testing::write_file(home + "/drive/requests/1-2-3.abc.part", "{");
  EXPECT_EQ(pending_requests(home), 2u);  // req and waiting
  EXPECT_EQ(pending_requests(dir / "nowhere"), 0u);
}

// No keltod (its lock missing, or there and free) is said before anything is written; a lock
// that cannot be looked at, or a keltod holding it, is no reason to stop.
TEST_F(Await, NotServedWhenTheLockIsMissingOrFree) {
  const std::string lock = daemon_state::lock_path(home);
  const auto shown = [&](const std::string& state) {
    return "keltod is not running for the fleet home \"" + home + "\" (its lock \"" + lock + "\" " + state +
           "), so nothing would service this request and it was not sent. " + kMustRun;
  };
  EXPECT_EQ(not_served(home), shown("does not exist"));
  {
    testing::DaemonLock held(home);
    EXPECT_EQ(not_served(home), std::nullopt);
  }
  EXPECT_EQ(not_served(home), shown("is held by nobody"));
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  EXPECT_EQ(not_served(home), std::nullopt);
}

TEST_F(Await, WatchedWaitTakesTheAnswer) {
  testing::DaemonLock held(home);
  std::thread daemon([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(write_atomic(response_file(), R"({"id":"x","stdout":"Terminal\n","stderr":"","exit":0})"));
  });
  auto r = await_served(home, req.id, 10s, {});
  daemon.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "Terminal\n");
  EXPECT_FALSE(testing::exists(request_file()));
  EXPECT_FALSE(testing::exists(response_file()));
}

// At the deadline the request is withdrawn, and the message tells a busy keltod (with the
// requests that were ahead), one running this very request (its taken marker, or the marker of
// a finished run), and a keltod that cannot be told apart (the channel's old words).
TEST_F(Await, AtTheDeadlineTheRequestIsWithdrawnAndTheMessageSaysWhy) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* what;
    bool lock_held;
    const char* marker;  // made under taken/, or nullptr
    std::size_t ahead;
    std::string error;
  };
  const std::string taken =
      "keltod took this request, and the backend was still running it when the 1s ran out; its answer will not be "
      "relayed. Look at the desktop before sending it again.";
  const Case cases[] = {
      {"busy", true, nullptr, 2,
       "keltod is running (pid " + pid + ") but busy: it did not start this request within 1s, and 2 requests were "
       "ahead of it when it was placed; the request was withdrawn and will not run. Send it again later, or with a "
       "longer --timeout."},
      {"busy, nothing ahead", true, nullptr, 0,
       "keltod is running (pid " + pid + ") but busy: it did not start this request within 1s, and no request was "
       "ahead of it when it was placed; the request was withdrawn and will not run. Send it again later, or with a "
       "longer --timeout."},
      {"taken", true, "", 1, taken},
      {"taken and done", true, ".done", 0, taken},
      {"cannot tell", false, nullptr, 3,
       "the desktop daemon did not service this request within 1s. " + kMustRun},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home + "/drive/keltod");
    std::optional<testing::DaemonLock> held;
    if (c.lock_held) {
      held.emplace(home);
    } else {
      std::filesystem::create_directories(daemon_state::lock_path(home));  // a directory: cannot be probed
    }
    if (c.marker) testing::write_file(daemon_state::taken_path(home, req.id) + c.marker, "", 0600);
    ASSERT_TRUE(submit(home, req));
    const auto start = std::chrono::steady_clock::now();
    auto r = await_served(home, req.id, 1s, {.ahead = c.ahead});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_GE(took, 1s) << c.what;
    EXPECT_LT(took, 2s) << c.what;
    EXPECT_FALSE(testing::exists(request_file())) << c.what;
  }
}

// keltod stops while the request waits: seen within about a second, the request withdrawn, and
// the message says whether the backend had started on it.
TEST_F(Await, KeltodThatStopsEndsTheWaitSoon) {
  for (const bool was_running : {false, true}) {
    std::filesystem::remove_all(home + "/drive/keltod");
    ASSERT_TRUE(submit(home, req));
    testing::DaemonLock held(home);
    if (was_running) testing::write_file(daemon_state::taken_path(home, req.id), "", 0600);
    std::thread stop([&] {
      std::this_thread::sleep_for(300ms);
      held.release();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = await_served(home, req.id, 30s, {.ahead = 4});
    const auto took = std::chrono::steady_clock::now() - start;
    stop.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), was_running ? "keltod stopped while the backend was running this request, so no answer will "
                                       "come; look at the desktop, and send it again if it is still wanted"
                                     : "keltod stopped while this request waited, before it started it; the request "
                                       "was withdrawn and will not run. " + kMustRun);
    EXPECT_LT(took, 2500ms) << was_running;
    EXPECT_FALSE(testing::exists(request_file())) << was_running;
  }
}

// The requester's end of a pipe closes: the request is withdrawn at once.
TEST_F(Await, RequesterThatGoesAwayWithdrawsTheRequestAtOnce) {
  testing::DaemonLock held(home);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  support::UniqueFd reader(fds[0]), writer(fds[1]), null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::thread gone([&] {
    std::this_thread::sleep_for(200ms);
    reader.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = await_served(home, req.id, 30s, {.requester_fds = {null.get(), writer.get()}});
  const auto took = std::chrono::steady_clock::now() - start;
  gone.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "the requester went away (its connection closed) while this request waited; the request was withdrawn "
            "and will not run");
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(testing::exists(request_file()));
}

}  // namespace
}  // namespace kelto::exec::drive_channel
