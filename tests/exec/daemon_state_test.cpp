#include "exec/daemon_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/helpers.hpp"
#include "exec/proc_stat.hpp"

namespace ds = kelto::exec::daemon_state;
using kelto::testing::TempDir;
using kelto::testing::write_file;

TEST(DaemonState, TheLockSaysWhetherAKeltodServes) {
  TempDir home;
  EXPECT_EQ(ds::serving_daemon(home.path()).state, ds::Serving::State::Missing);

  write_file(ds::lock_path(home.path()), "4242\n", 0600);
  EXPECT_EQ(ds::serving_daemon(home.path()).state, ds::Serving::State::Free);

  // Held as keltod holds it: another open file description with an exclusive lock.
  const int held = ::open(ds::lock_path(home.path()).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto s = ds::serving_daemon(home.path());
  EXPECT_EQ(s.state, ds::Serving::State::Serving);
  EXPECT_EQ(s.pid, 4242);
  // The probe released nothing it did not take: the holder still has it.
  EXPECT_EQ(ds::serving_daemon(home.path()).state, ds::Serving::State::Serving);
  ::close(held);
  EXPECT_EQ(ds::serving_daemon(home.path()).state, ds::Serving::State::Free);
}

TEST(DaemonState, ALockThatIsNotAPlainFileCannotBeJudged) {
  TempDir home;
  ::mkdir((home / "drive").c_str(), 0700);
  ::mkdir(ds::state_dir(home.path()).c_str(), 0700);
  ASSERT_EQ(::mkfifo(ds::lock_path(home.path()).c_str(), 0600), 0);
  auto s = ds::serving_daemon(home.path());  // must not block on the FIFO
  EXPECT_EQ(s.state, ds::Serving::State::Unknown);
  EXPECT_NE(s.why.find("not a regular file"), std::string::npos) << s.why;
}

TEST(DaemonState, ASessionRecordRoundTripsPrivately) {
  TempDir home;
  ds::SessionRecord rec;
  rec.pid = 77;
  rec.env = {{"DISPLAY", ":5"}, {"XAUTHORITY", "/tmp/x \"y\"\n"}};
  rec.server = kelto::exec::session_display::Server{812, 987654321012ull, "Xvfb \"x\""};
  ASSERT_TRUE(ds::write_session(home.path(), rec));
  struct stat st{};
  ASSERT_EQ(::stat(ds::session_path(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ds::read_session(home.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->pid, 77);
  EXPECT_EQ(back->get("DISPLAY"), ":5");
  EXPECT_EQ(back->get("XAUTHORITY"), "/tmp/x \"y\"\n");
  EXPECT_FALSE(back->get("WAYLAND_DISPLAY"));
  ASSERT_TRUE(back->server);
  EXPECT_EQ(back->server->pid, 812);
  EXPECT_EQ(back->server->start, 987654321012ull);
  EXPECT_EQ(back->server->name, "Xvfb \"x\"");
}

TEST(DaemonState, ARecordThatIsNotKeltodsIsRefused) {
  const struct {
    const char* text;
    unsigned mode;
    const char* says;
  } cases[] = {
      {R"({"pid":1,"env":{"DISPLAY":":0"}})", 0666, "writable by group or others"},
      {R"({"pid":1,"env":{"LD_PRELOAD":"/x.so"}})", 0600, "not a session variable"},
      {R"({"pid":1,"env":{"DISPLAY":":0","DISPLAY":":1"}})", 0600, "twice"},
      {R"({"pid":0,"env":{}})", 0600, "out of range"},
      {R"({"pid":1,"env":{"DISPLAY":7}})", 0600, "not a string"},
      {R"([1])", 0600, "not a JSON object"},
      {R"({"pid":1,"env":{},"server":{"pid":0,"start":1,"name":""}})", 0600, "server has no pid"},
      {R"({"pid":1,"env":{},"server":{"pid":2,"start":-1,"name":""}})", 0600, "no whole-number `start`"},
      {R"({"pid":1,"env":{},"server":"sway"})", 0600, "`server` is not an object"},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_file(ds::session_path(home.path()), c.text, c.mode);
    ::chmod(ds::session_path(home.path()).c_str(), c.mode);
    auto r = ds::read_session(home.path());
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.text << " -> " << r.error();
  }
}

// A record is trusted while the keltod that holds the lock wrote it and the display server it
// names runs: a server that has exited (or whose pid a later process took) ends it at once,
// before keltod itself has noticed.
TEST(DaemonState, TheServedSessionCountsOnlyWhileItsDisplayServerRuns) {
  const auto self = kelto::exec::proc_stat(::getpid());
  ASSERT_TRUE(self);
  const pid_t exited = ::fork();
  if (exited == 0) ::_exit(0);
  ASSERT_GT(exited, 0);
  ASSERT_EQ(::waitpid(exited, nullptr, 0), exited);
  const struct {
    const char* name;
    std::optional<kelto::exec::session_display::Server> server;
    const char* says;  // none: trusted
  } cases[] = {
      {"a record without a server (an earlier keltod's)", std::nullopt, nullptr},
      {"its server runs", kelto::exec::session_display::Server{::getpid(), self->start, "test"}, nullptr},
      {"its server's pid belongs to a later process", kelto::exec::session_display::Server{::getpid(), self->start + 1, "sway"},
       "has ended: its display server (sway, pid "},
      {"its server has exited", kelto::exec::session_display::Server{exited, 1, ""}, "is no longer running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_file(ds::lock_path(home.path()), std::to_string(::getpid()) + "\n", 0600);
    const int held = ::open(ds::lock_path(home.path()).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ds::SessionRecord rec;
    rec.pid = ::getpid();
    rec.env = {{"WAYLAND_DISPLAY", "wayland-1"}};
    rec.server = c.server;
    ASSERT_TRUE(ds::write_session(home.path(), rec));
    const auto served = ds::served_session(home.path());
    if (c.says == nullptr) {
      ASSERT_TRUE(served) << served.error();
      EXPECT_EQ(served->pid, ::getpid());
      EXPECT_EQ(served->record.get("WAYLAND_DISPLAY"), "wayland-1");
    } else {
      ASSERT_FALSE(served);
      EXPECT_NE(served.error().find(c.says), std::string::npos) << served.error();
    }
    ::close(held);
  }
}
