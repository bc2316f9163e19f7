#include "exec/daemon_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/helpers.hpp"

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
