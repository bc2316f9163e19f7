// The local pass-through as a user meets it: the built kelto-drive with a controlled
// environment, the stand-in backend on PATH, and the exact bytes and status that come back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

// Each test gets its own empty bin, home and temporary directories, so a policy or backend written
// by one test cannot reach another. KELTO_HOME is not set here; a test that needs it, or any other
// change, edits env_ before calling drive().
class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy needs the exact name the PATH search looks for and the execute bit; bin_ comes
    // first on PATH so that it wins over an installed backend of the same name.
    write_file(bin_ / "lin-quorl", read_file(standin("lin-quorl")), 0755);
    env_ = Env::clean()
               .set("PATH", bin_.path() + ":/usr/bin:/bin")
               .set("HOME", home_.path())
               .set("TMPDIR", tmp_.path());
  }
  // Copies env_ at the time of the call, so a later env_.set() affects only the runs after it.
  RunResult drive(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    RunOptions o;
    o.env = env_;
    o.input = std::move(input);
    return run_drive(args, o);
  }
  std::string backend() const { return bin_ / "lin-quorl"; }

  TempDir bin_, home_, tmp_;
  Env env_;
};

TEST_F(LocalRun, FixedTextsAreExact) {
  const std::string help = read_file(source_dir() + "/tests/e2e/golden/help.txt");
  // No peer named x is configured, so the third case also shows that --help wins before the peer
  // is looked up.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--node", "x", "--help"}}) {
    const auto r = drive(args);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // An unknown flag before a command is normally a usage error with status 2; after --describe it
  // is not reached.
  const auto d = drive({"--describe", "--whatever"});
  EXPECT_EQ(d.out, read_file(source_dir() + "/tests/e2e/golden/describe.txt"));
  EXPECT_EQ(d.status, 0);
}

TEST_F(LocalRun, UsageErrorsAndRedirectsGoToStderrWithStatus2) {
  // The expected texts leave out the "kelto-drive: " prefix and the final newline, which the loop
  // adds. 3601 is the first value above the allowed range, and the --timeout=30s case covers the
  // "=" form together with a unit suffix.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "missing command \u2014 e.g. `kelto drive apps`, `kelto drive doctor`; `--help` for kelto's flags, "
           "`mac-quorl help --all` / `lin-quorl help` for the real command surface"},
      {{"--timeout=30s", "apps"}, "--timeout \"30s\" is not a whole number of seconds"},
      {{"--timeout", "3601", "apps"}, "--timeout must be 1-3600 seconds, got 3601"},
      {{"--node"}, "--node needs a peer name"},
      {{"-x", "apps"},
       "unknown flag -x before the command \u2014 kelto's own flags are --node/--timeout/--print-command/--describe/"
       "--help. Backend flags go after the command (`kelto drive click --app Safari`), or use `kelto drive -- -x "
       "\u2026` to pass this straight through."},
      {{"doctor", "--verbose"},
       "unknown option --verbose for `doctor` (--json; --node goes before it). If you meant a backend command called "
       "doctor, use `kelto drive -- doctor \u2026`"},
      {{"wez", "send"},
       "`kelto drive wez` is a redirect, not a failure: WezTerm panes were extracted out of BOTH backends into kelto "
       "itself \u2014 use `kelto wez` (send|list|read|key|spawn|split|focus|kill|title|register|roster, --peer for "
       "another machine), which is native and cross-OS. Both backends still ship `wez`; run `kelto drive -- wez "
       "\u2026` if you specifically want the backend's copy."},
      {{"--serve-local", "check"},
       "--serve-local takes --actor/--issued-at/--nonce/--sig/--timeout then `-- <command\u2026>`, got \"check\""},
  };
  for (const auto& c : cases) {
    const auto r = drive(c.args);
    EXPECT_EQ(r.err, "kelto-drive: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
  }
  // With --node too, and before --print-command: the redirect comes first.
  const auto r = drive({"--print-command", "--node", "studio", "agents"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(LocalRun, BackendGetsTheArgumentsExactly) {
  // Words that a shell, a flag parser or a text conversion would change: an empty word, a --help
  // that belongs to the backend because it follows the command, quotes and a variable, UTF-8,
  // bytes that are not valid UTF-8, and a newline.
  const std::vector<std::string> words = {"", "-", "--help", "a b", "it's", "$HOME", "caf\xC3\xA9", "\xFF\xFE", "line\nbreak"};
  std::vector<std::string> args = {"argv"};
  args.insert(args.end(), words.begin(), words.end());
  const auto r = drive(args);
  std::string want;
  // An argument can never contain a NUL, so ending each word with one keeps empty words and
  // newlines unambiguous. The string is built by count because appending the literal "\0" would
  // add nothing.
  for (const auto& w : words) want += w + std::string(1, '\0');
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.status, 0);
  // After "--" even the module's own words reach the backend.
  EXPECT_EQ(drive({"--", "argv", "doctor", "--node"}).out, std::string("doctor\0--node\0", 14));
  // This 4 is the backend's own status passed through, although kelto-drive also ends with 4 when
  // it finds no backend.
  EXPECT_EQ(drive({"--", "status", "4", "wez-copy"}).status, 4);
}

TEST_F(LocalRun, BackendOwnsStreamsAndStatus) {
  const auto r = drive({"status", "3", "to stdout", "to stderr"});
  EXPECT_EQ(r.out, "to stdout");
  EXPECT_EQ(r.err, "to stderr");
  EXPECT_EQ(r.status, 3);
  // The explicit length 13 counts piped (5), newline (1), input (5), NUL (1) and x (1); without it
  // the string would stop at the NUL and the test would no longer cover binary input.
  EXPECT_EQ(drive({"stdin"}, std::string("piped\ninput\0x", 13)).out, std::string("piped\ninput\0x", 13));
  // kelto-drive ignores SIGPIPE itself; the backend must start with the default (bit 13 clear).
  const auto mask = std::stoull(drive({"sigpipe"}).out, nullptr, 16);
  // Signal n is bit n-1 of the mask, so SIGPIPE (13) is 1 << 12, or 0x1000. An ignored signal
  // stays ignored across exec, so the default has to be restored before the backend starts.
  EXPECT_EQ(mask & (1ull << 12), 0u);
}

TEST_F(LocalRun, TheDispatcherHandsDriveCommandsOver) {
  RunOptions o;
  o.env = env_;
  // Starts the kelto binary itself, which drive() cannot do; the output shows that the word
  // "drive" is consumed and the rest reaches the backend.
  const auto r = run({binary_dir() + "/kelto", "drive", "click", "--app", "Safari"}, o);
  EXPECT_EQ(r.out, "clicked --app Safari\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(LocalRun, PrintCommandShowsThePathAndWordsWithoutRunning) {
  const auto r = drive({"--print-command", "click", "--app", "Safari"});
  EXPECT_EQ(r.out, backend() + " click --app Safari\n");
  EXPECT_EQ(r.status, 0);
  write_file(home_ / ".kelto/config/sleep.json", R"({"version":1,"state":"asleep","policy":{"local_drive":true}})");
  EXPECT_EQ(drive({"--print-command", "apps"}).status, 0);  // the sleep policy is not consulted
}

TEST_F(LocalRun, ResolutionFailures) {
  const std::string not_installed =
      "kelto-drive: `lin-quorl` is not installed (the linux desktop driver): put it on PATH or in ~/.local/bin, or "
      "set KELTO_DRIVE_BACKEND=/abs/path/to/lin-quorl. `kelto drive --node <peer> \u2026` drives a machine that has "
      "one.\n";
  // Takes bin_ off PATH; home_ is empty, so ~/.local/bin offers no backend either. Printing the
  // command needs the same lookup and fails the same way.
  env_.set("PATH", "/usr/bin:/bin");
  for (const auto& args : std::vector<std::vector<std::string>>{{"apps"}, {"--print-command", "apps"}}) {
    const auto r = drive(args);
    EXPECT_EQ(r.err, not_installed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 4);
  }
  // The backend is on PATH again, so this failure shows that a bad override is reported rather
  // than dropped in favour of the PATH search.
  env_.set("PATH", bin_.path()).set("KELTO_DRIVE_BACKEND", "");
  const auto empty = drive({"apps"});
  EXPECT_EQ(empty.err, "kelto-drive: KELTO_DRIVE_BACKEND= is not an executable file\n");
  EXPECT_EQ(empty.status, 4);
}

TEST_F(LocalRun, OverridesMayBeRelativeAndNamedDifferently) {
  write_file(tmp_ / "work/drivers/other-driver", read_file(standin("lin-quorl")), 0755);
  RunOptions o;
  o.env = env_;
  o.env.set("KELTO_DRIVE_BACKEND", "drivers/other-driver");
  // The override is resolved against the working directory, and it is printed as given instead of
  // being made absolute.
  o.cwd = tmp_ / "work";
  const auto r = run_drive({"--print-command", "apps"}, o);
  EXPECT_EQ(r.out, "drivers/other-driver apps\n");
  EXPECT_EQ(run_drive({"apps"}, o).out, "Terminal\nFiles\n");
}

TEST_F(LocalRun, ExecFailureNamesTheSystemError) {
  // The literal is split because a hex escape takes every hex digit after it, and the E would be
  // read as part of \x7f. With the execute bit set the file passes the check for an executable, so
  // the failure comes from exec itself, with status 1 instead of 4.
  write_file(tmp_ / "garbage", "\x7f" "ELF but not really", 0755);
  env_.set("KELTO_DRIVE_BACKEND", tmp_ / "garbage");
  const auto r = drive({"apps"});
  EXPECT_EQ(r.err, "kelto-drive: could not execute " + (tmp_ / "garbage") + ": Exec format error (os error 8)\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(LocalRun, SleepPolicyRefusesLocalDriving) {
  const std::string policy_dir = home_ / ".kelto/config";
  // A true value means the surface is turned off, so local_drive refuses this run.
  write_file(policy_dir + "/sleep.json", R"({"version":1,"state":"asleep","policy":{"local_drive":true}})");
  auto r = drive({"apps"});
  EXPECT_EQ(r.err,
            "kelto-drive: this machine is asleep \u2014 its owner has turned off anything driving this desktop, "
            "including agents here. It will refuse until someone at the keyboard wakes it (`kelto sleep off`)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);

  // A policy that cannot be parsed refuses as well. Column 2 is the "o" right after the brace.
  write_file(policy_dir + "/sleep.json", "{oops");
  r = drive({"apps"});
  EXPECT_EQ(r.err,
            "kelto-drive: this machine is asleep \u2014 the sleep policy could not be read (not JSON: key must be a "
            "string at line 1 column 2). Everything is refused until someone at the keyboard sets the policy again "
            "(`kelto sleep off`)\n");
  EXPECT_EQ(r.status, 1);

  // Deleting the policy does not wake a machine that has had one.
  std::remove((policy_dir + "/sleep.json").c_str());
  // The empty marker file alone is enough to refuse; only with both files gone does the next run
  // go through.
  write_file(policy_dir + "/sleep.configured", "");
  EXPECT_EQ(drive({"apps"}).status, 1);
  std::remove((policy_dir + "/sleep.configured").c_str());
  EXPECT_EQ(drive({"apps"}).status, 0);

  // An asleep policy that turns off only other surfaces lets the run through.
  write_file(policy_dir + "/sleep.json", R"({"version":1,"state":"asleep","policy":{"remote_drive":true}})");
  EXPECT_EQ(drive({"apps"}).out, "Terminal\nFiles\n");
}

TEST_F(LocalRun, WithoutAFleetHomeThePolicyLivesInTheTemporaryDirectory) {
  // Nothing has created .kelto under home_ here, unlike in the test above, so the policy under
  // TMPDIR applies.
  write_file(tmp_ / "kelto-config/sleep.json", R"({"version":1,"state":"asleep","policy":{"local_drive":true}})");
  EXPECT_EQ(drive({"apps"}).status, 1);
  env_.set("KELTO_HOME", home_ / "fleet");  // a fleet home moves the policy there
  EXPECT_EQ(drive({"apps"}).status, 0);
}

// A policy that exists but that its owner may not read refuses everything, marker or not. The
// superuser reads anything, so as root the run is made as `nobody` (with setpriv) on nobody's files.
TEST_F(LocalRun, SleepPolicyThatCannotBeReadRefusesEverything) {
  std::vector<std::string> argv{drive_bin()};
  const std::string fleet = home_ / "fleet";
  // Mode 0 denies even the owner, and the state is awake, so a refusal can only come from the
  // failed read.
  write_file(fleet + "/config/sleep.json", R"({"version":1,"state":"awake"})", 0);
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run as nobody";
    write_file(bin_ / "kelto-drive", read_file(drive_bin()), 0755);
    // The run as uid 65534 has to pass through these directories to reach the program, the backend
    // and the policy.
    for (const std::string& d : {bin_.path(), home_.path(), tmp_.path()}) ::chmod(d.c_str(), 0755);
    // The policy file goes to uid 65534 along with its directories, so that opening it fails on
    // its own mode and not on the path to it.
    for (const std::string& p : {fleet, fleet + "/config", fleet + "/config/sleep.json"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", bin_ / "kelto-drive"};
  }
  argv.push_back("apps");
  env_.set("KELTO_HOME", fleet);
  RunOptions o;
  o.env = env_;
  const auto r = run(argv, o);
  EXPECT_EQ(r.err, "kelto-drive: this machine is asleep \u2014 the sleep policy could not be read (\"" + fleet +
                       "/config/sleep.json\": Permission denied (os error 13)). Everything is refused until someone "
                       "at the keyboard sets the policy again (`kelto sleep off`)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kelto::testing
