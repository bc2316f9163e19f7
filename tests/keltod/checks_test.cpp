// The daemon's decisions about one request that need no running daemon: its requester, its
// issue time, the allowed signers, and the nonces remembered on disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "checks.hpp"
#include "common/helpers.hpp"
#include "exec/drive_channel.hpp"

extern char** environ;

namespace kelto::keltod {
namespace {

using exec::drive_channel::DriveRequest;
using exec::drive_channel::now_ms;
using testing::TempDir;

DriveRequest made_by(pid_t pid, std::uint64_t created_ms) {
  DriveRequest r;
  r.id = std::to_string(pid) + "-1-0";
  r.created_ms = created_ms;
  return r;
}

pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(Requester, StartTimeOfThisProcessAndOfNone) {
  const auto mine = process_start_ms(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_LE(*mine, now_ms());
  EXPECT_GT(*mine + 3'600'000, now_ms());  // a test process is younger than an hour
  EXPECT_FALSE(process_start_ms(gone_pid()));
  EXPECT_FALSE(process_start_ms(0));
}

TEST(Requester, WithdrawnWhenStaleGoneOrReplaced) {
  const auto now = now_ms();
  EXPECT_FALSE(withdrawal(made_by(::getpid(), now - 1000), now, 300));

  auto stale = withdrawal(made_by(::getpid(), now - 301'000), now, 300);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, "withdrawn: the request was made 301 s ago, past the 300 s window, so its requester has given up");
  auto future = withdrawal(made_by(::getpid(), now + 400'000), now, 300);
  ASSERT_TRUE(future);
  EXPECT_NE(future->find("400 s from now; check the clocks"), std::string::npos) << *future;

  const pid_t gone = gone_pid();
  auto dead = withdrawal(made_by(gone, now - 1000), now, 300);
  ASSERT_TRUE(dead);
  EXPECT_EQ(*dead, "withdrawn: its requesting process " + std::to_string(gone) +
                       " is gone, so nobody waits for the answer");

  // A process that started after the request was made reuses the id's number; it is not the
  // one that waits.
  pid_t young = -1;
  char sleep_path[] = "/bin/sleep";
  char arg[] = "30";
  char* argv[] = {sleep_path, arg, nullptr};
  ASSERT_EQ(::posix_spawn(&young, sleep_path, nullptr, nullptr, argv, environ), 0);
  auto reused = withdrawal(made_by(young, now - 10'000), now_ms(), 300);
  ::kill(young, SIGKILL);
  int status;
  ::waitpid(young, &status, 0);
  ASSERT_TRUE(reused);
  EXPECT_NE(reused->find("started after the request was made"), std::string::npos) << *reused;

  auto nameless = withdrawal(made_by(1, now), now, 300);
  (void)nameless;
  DriveRequest no_pid = made_by(1, now);
  no_pid.id = "x-1-0";
  nameless = withdrawal(no_pid, now, 300);
  ASSERT_TRUE(nameless);
  EXPECT_NE(nameless->find("names no requesting process"), std::string::npos);
}

TEST(IssueTime, WindowOnBothSides) {
  EXPECT_FALSE(outside_window(1000, 1000, 300));
  EXPECT_FALSE(outside_window(700, 1000, 300));
  EXPECT_FALSE(outside_window(1300, 1000, 300));
  EXPECT_EQ(outside_window(100, 1000, 300), "issued 900 s ago, outside the 300 s window; check the clocks");
  EXPECT_EQ(outside_window(1301, 1000, 300), "issued 301 s in the future, outside the 300 s window; check the clocks");
}

TEST(AllowedSigners, PrincipalsAndPatterns) {
  const std::string text =
      "# the fleet\n"
      "studio ssh-ed25519 AAAA studio\n"
      "  lab-*,!lab-guest ssh-ed25519 BBBB\n"
      "\n"
      "a,b namespaces=\"drive@kelto.dev\" ssh-ed25519 CCCC\n";
  EXPECT_TRUE(names_principal(text, "studio"));
  EXPECT_TRUE(names_principal(text, "lab-1"));
  EXPECT_FALSE(names_principal(text, "lab-guest"));
  EXPECT_TRUE(names_principal(text, "b"));
  EXPECT_FALSE(names_principal(text, "studio2"));
  EXPECT_FALSE(names_principal(text, "#"));
  EXPECT_EQ(principal_count(text), 4u);
  EXPECT_EQ(principal_count("# nothing\n\n"), 0u);
}

TEST(NonceStore, RemembersAcrossRestartsAndForgetsOldOnes) {
  TempDir dir;
  const std::string path = dir / "nonces";
  {
    NonceStore store(path, 1000);
    EXPECT_FALSE(store.damage());
    EXPECT_FALSE(store.seen("studio", "n1"));
    ASSERT_TRUE(store.record("studio", "n1", 1000));
    ASSERT_TRUE(store.record("lab", "odd nonce\n with bytes", 1001));
    EXPECT_TRUE(store.seen("studio", "n1"));
    EXPECT_FALSE(store.seen("lab", "n1"));  // nonces are per actor
  }
  NonceStore again(path, 1002);
  EXPECT_TRUE(again.seen("studio", "n1"));
  EXPECT_TRUE(again.seen("lab", "odd nonce\n with bytes"));
  EXPECT_EQ(again.horizon(), 0u);

  // Old entries go when most of the file is dead; the rest stay, on disk too.
  ASSERT_TRUE(again.record("studio", "n2", 2000));
  ASSERT_TRUE(again.record("studio", "n3", 2001));
  ASSERT_TRUE(again.record("studio", "n4", 2002));
  again.compact(1500);
  EXPECT_TRUE(again.seen("studio", "n1"));  // only 2 of 5 were dead: not worth a rewrite yet
  again.compact(2002);
  EXPECT_FALSE(again.seen("studio", "n1"));
  EXPECT_TRUE(again.seen("studio", "n4"));
  NonceStore reloaded(path, 2003);
  EXPECT_EQ(reloaded.size(), 1u);
  EXPECT_TRUE(reloaded.seen("studio", "n4"));
}

TEST(NonceStore, ADamagedFileRefusesWhatWasIssuedBeforeTheStart) {
  TempDir dir;
  const std::string path = dir / "nonces";
  testing::write_file(path, "horizon 0\n1000 7374 6e31\nnot a line\n", 0600);
  {
    NonceStore store(path, 5000);
    ASSERT_TRUE(store.damage());
    EXPECT_EQ(store.horizon(), 5000u);
    EXPECT_TRUE(testing::exists(path + ".damaged"));
  }
  // However many restarts follow, and however late: the horizon stays where the damage put it.
  for (const std::uint64_t later : {6000u, 90000u}) {
    NonceStore restarted(path, later);
    EXPECT_FALSE(restarted.damage());
    EXPECT_EQ(restarted.horizon(), 5000u) << later;
  }
  // A line cut short by a crash is not damage: it never counted.
  testing::write_file(path, "horizon 7\n1000 7374 6e31\n1001 73", 0600);
  NonceStore cut(path, 5000);
  EXPECT_FALSE(cut.damage());
  EXPECT_TRUE(cut.seen("st", "n1"));
  EXPECT_EQ(cut.horizon(), 7u);
  EXPECT_EQ(testing::read_file(path), "horizon 7\n1000 7374 6e31\n");
}

// A horizon that cannot be written would be gone at the next start: the store says so, and
// keltod does not serve. Files larger than a few bytes cannot be written in the child.
TEST(NonceStore, AHorizonThatCannotBeWrittenIsReported) {
  TempDir dir;
  const std::string path = dir / "nonces";
  for (const std::string content : {"horizon 0\nnot a line\n", "1000 7374 6e31\n"}) {  // damaged; earlier keltod's
    testing::write_file(path, content, 0600);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{8, 8};
      ::setrlimit(RLIMIT_FSIZE, &small);
      NonceStore store(path, 5000);
      ::_exit(store.unsaved() && store.unsaved()->find("cannot write " + path) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << content;
    NonceStore fine(path + ".other", 5000);
    EXPECT_FALSE(fine.unsaved());
  }
}

TEST(NonceStore, DroppingOldNoncesMovesTheHorizonToTheNewestDropped) {
  TempDir dir;
  const std::string path = dir / "nonces";
  {
    NonceStore store(path, 1000);
    ASSERT_TRUE(store.record("studio", "n1", 1200));
    ASSERT_TRUE(store.record("studio", "n2", 1100));  // issue times need not arrive in order
    ASSERT_TRUE(store.record("studio", "n3", 1500));
    store.compact(1300);
    EXPECT_EQ(store.horizon(), 1200u);
    EXPECT_FALSE(store.seen("studio", "n1"));
    EXPECT_TRUE(store.seen("studio", "n3"));
    store.compact(1000);  // nothing older to drop: the horizon never goes back
    EXPECT_EQ(store.horizon(), 1200u);
  }
  NonceStore reloaded(path, 1600);
  EXPECT_EQ(reloaded.horizon(), 1200u);
  EXPECT_TRUE(reloaded.seen("studio", "n3"));
  EXPECT_EQ(reloaded.size(), 1u);
}

TEST(NonceStore, AStoreOfAnEarlierKeltodLoadsWithItsNoncesAndAHorizonAtTheStart) {
  TempDir dir;
  const std::string path = dir / "nonces";
  // The earlier format: entries only; what it had dropped is unknown.
  testing::write_file(path, "1000 7374 6e31\n", 0600);
  {
    NonceStore store(path, 5000);
    EXPECT_FALSE(store.damage());
    EXPECT_TRUE(store.upgraded());
    EXPECT_TRUE(store.seen("st", "n1"));
    EXPECT_EQ(store.horizon(), 5000u);
  }
  NonceStore again(path, 9000);
  EXPECT_FALSE(again.upgraded());
  EXPECT_EQ(again.horizon(), 5000u);
  EXPECT_TRUE(again.seen("st", "n1"));
}

// Only a regular file of this user is the store: anything else in its place is neither
// waited on (a FIFO) nor followed (a link).
TEST(NonceStore, WhatKeltodDidNotWriteIsRefusedNotWaitedOn) {
  TempDir dir;
  const std::string path = dir / "nonces";
  testing::write_file(dir / "elsewhere", "horizon 0\n", 0600);
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string says;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "\"" + path + "\" is a FIFO, not a file keltod wrote"},
      {"a link", [&] { ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0); },
       "\"" + path + "\" is a symbolic link, not a file keltod wrote"},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    ::unlink((path + ".damaged").c_str());
    NonceStore store(path, 1000);  // planted after the start
    c.plant();
    const auto recorded = store.record("studio", "n1", 1000);
    ASSERT_FALSE(recorded) << c.name;
    EXPECT_EQ(recorded.error(), c.says) << c.name;
    // Planted before a start: set aside as damage, and the horizon is the start.
    NonceStore restarted(path, 2000);
    ASSERT_TRUE(restarted.damage()) << c.name;
    EXPECT_EQ(*restarted.damage(), "cannot use the nonce store: " + c.says) << c.name;
    EXPECT_EQ(restarted.horizon(), 2000u) << c.name;
  }
  EXPECT_EQ(testing::read_file(dir / "elsewhere"), "horizon 0\n");
}

TEST(Messages, AProgramsMessageIsFoldedIntoOneLineAndAnActorIsQuotedUnlessPlain) {
  EXPECT_EQ(one_line("Could not verify signature.\n"), "Could not verify signature.");
  EXPECT_EQ(one_line("  first\r\n\n\tsecond \x1b[31m\nthird\xff"), "first / second \x1b[31m / third\uFFFD");
  EXPECT_EQ(one_line(" \n "), "");
  EXPECT_EQ(actor_text("studio-2.lab@home_1"), "studio-2.lab@home_1");
  EXPECT_EQ(actor_text("studio\nkeltod: forged"), "\"studio\\nkeltod: forged\"");
  EXPECT_EQ(actor_text("two words"), "\"two words\"");
  EXPECT_EQ(actor_text("\x1b[2J"), "\"\\u{1b}[2J\"");
  EXPECT_EQ(actor_text(""), "\"\"");
}

}  // namespace
}  // namespace kelto::keltod
