// The kelto dispatcher as a user meets it: a copy of the built program in a directory of its
// own, sub-commands beside it and on PATH, and the bytes and status that come back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(binary_dir() + "/kelto", kelto());
    ::chmod(kelto().c_str(), 0755);
  }
  std::string kelto() const { return beside_ / "kelto"; }
  // A sub-command that says where it ran, prints each argument on a line and exits with 7.
  void echo_command(const std::string& path, const std::string& tag) {
    write_file(path, "#!/bin/sh\necho \"" + tag + " $0\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nexit 7\n",
               0755);
  }
  RunResult kelto_run(const std::vector<std::string>& args, const std::string& path_env) {
    std::vector<std::string> argv{kelto()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::clean().set("PATH", path_env);
    return run(argv, o);
  }

  TempDir beside_, on_path_;
};

TEST_F(Dispatch, RunsTheCommandBesideItselfWithTheArgumentsVerbatimAndItsStatus) {
  echo_command(beside_ / "kelto-echo", "beside");
  echo_command(on_path_ / "kelto-echo", "path");
  const auto r = kelto_run({"echo", "--help", "", "two words", "--"}, on_path_.path() + ":/usr/bin:/bin");
  EXPECT_EQ(r.out, "beside " + (beside_ / "kelto-echo") + "\n[--help]\n[]\n[two words]\n[--]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 7);
}

TEST_F(Dispatch, FallsBackToPathAndSkipsEmptyEntries) {
  echo_command(on_path_ / "kelto-echo", "path");
  // An empty entry would mean the working directory; a command there is not run.
  TempDir cwd;
  echo_command(cwd / "kelto-cwd", "cwd");
  RunOptions o;
  o.env = Env::clean().set("PATH", "::" + on_path_.path() + ":/usr/bin:");
  o.cwd = cwd.path();
  auto r = run({kelto(), "echo", "x"}, o);
  EXPECT_EQ(r.out, "path " + (on_path_ / "kelto-echo") + "\n[x]\n");
  EXPECT_EQ(r.status, 7);
  r = run({kelto(), "cwd"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(Dispatch, ThroughASymbolicLinkLooksBesideTheRealProgram) {
  echo_command(beside_ / "kelto-echo", "beside");
  TempDir links;
  std::filesystem::create_symlink(kelto(), links / "kelto");
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/bin:/bin");
  const auto r = run({links / "kelto", "echo"}, o);
  EXPECT_EQ(r.out, "beside " + (beside_ / "kelto-echo") + "\n");
  EXPECT_EQ(r.status, 7);
}

TEST_F(Dispatch, ReplacesItselfAndPassesASignalDeathOn) {
  // Run through exec, the command's parent is the test itself, not a kelto that waits.
  write_file(beside_ / "kelto-parent", "#!/bin/sh\necho $PPID\n", 0755);
  auto r = kelto_run({"parent"}, "/usr/bin:/bin");
  EXPECT_EQ(r.out, std::to_string(::getpid()) + "\n");
  write_file(beside_ / "kelto-die", "#!/bin/sh\nkill -TERM $$\n", 0755);
  r = kelto_run({"die"}, "/usr/bin:/bin");
  EXPECT_TRUE(r.signalled);
  EXPECT_EQ(r.status, 128 + SIGTERM);
}

TEST_F(Dispatch, NamesTheCommandsItKnowsWhenGivenNoneOrAnUnknownOne) {
  echo_command(beside_ / "kelto-drive", "beside");
  echo_command(on_path_ / "kelto-drive", "path");  // listed once
  echo_command(on_path_ / "kelto-sleep", "path");
  write_file(on_path_ / "kelto-notes", "not a program\n", 0644);  // not executable: not listed
  std::filesystem::create_directories(on_path_ / "kelto-dir");     // a directory: not listed
  const std::string listing =
      "usage: kelto <command> [<args>…]\n"
      "runs kelto-<command> with the arguments, found beside kelto first, then on PATH\n\n"
      "commands:\n  drive\n  sleep\n";
  const std::string path = on_path_.path() + ":/usr/bin:/bin";

  auto r = kelto_run({}, path);
  EXPECT_EQ(r.err, listing);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 2);

  for (const auto& help : {"--help", "-h"}) {
    r = kelto_run({help}, path);
    EXPECT_EQ(r.out, listing);
    EXPECT_EQ(r.status, 0);
  }

  const struct {
    std::string word, message;
  } cases[] = {
      {"drvie", "kelto: \"drvie\" is not a kelto command\n"},
      {"", "kelto: \"\" is not a kelto command\n"},
      {"../kelto-drive", "kelto: \"../kelto-drive\" is not a kelto command\n"},
      {"dir", "kelto: \"dir\" is not a kelto command\n"},
      {"--node", "kelto: unknown flag \"--node\" (kelto's only flag is --help; a command's flags go after it)\n"},
  };
  for (const auto& c : cases) {
    r = kelto_run({c.word, "apps"}, path);
    EXPECT_EQ(r.err, c.message + listing) << c.word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
  }

  std::filesystem::remove(beside_ / "kelto-drive");
  TempDir empty;
  r = kelto_run({}, empty.path());
  EXPECT_NE(r.err.find("no commands found"), std::string::npos) << r.err;
}

TEST_F(Dispatch, ACommandThatCannotBeStartedIsReportedWithStatus1) {
  write_file(on_path_ / "kelto-locked", "#!/bin/sh\necho ran\n", 0644);
  auto r = kelto_run({"locked"}, on_path_.path());
  EXPECT_EQ(r.err, "kelto: could not run " + (on_path_ / "kelto-locked") + ": Permission denied (os error 13)\n");
  EXPECT_EQ(r.status, 1);
  // A runnable one later on PATH still wins over the refusal.
  TempDir later;
  echo_command(later / "kelto-locked", "later");
  r = kelto_run({"locked"}, on_path_.path() + ":" + later.path());
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "later " + (later / "kelto-locked") + "\n");
}

}  // namespace
}  // namespace kelto::testing
