// keltod on a real X session (Xvfb and openbox): `keltod check` from a shell outside the
// session judges the session keltod serves, keltod ends soon after its X server does, and the
// next session's keltod starts at once and types into that session's window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "backends/linux/x_session.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "exec/daemon_state.hpp"
#include "exec/drive_channel.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace channel = exec::drive_channel;

class KeltodOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    write_allowed_signers(home + "/config/allowed_signers", "studio", make_ed25519_key(dir / "keys", "studio"));
  }

  // keltod serving `home` inside `session`, unsigned requests allowed.
  std::unique_ptr<Keltod> keltod_in(const XSession& session) const {
    KeltodOptions k;
    k.backend = lin_quorl_bin();
    k.env = session.env().unset("XDG_RUNTIME_DIR");
    return std::make_unique<Keltod>(home, log, k);
  }

  // A request through keltod, as serve-local hands it over; its status, and why it failed.
  std::pair<int, std::string> drive(const std::vector<std::string>& args) const {
    const auto req = channel::request(lin_quorl_bin(), args, "studio", std::nullopt);
    if (!channel::submit(home, req)) return {-1, "not submitted"};
    auto answer = channel::await_response(home, req.id, 60s);
    if (!answer) return {-1, answer.error()};
    if (answer->daemon_error) return {-1, *answer->daemon_error};
    return {answer->exit_code, answer->err};
  }

  // A program run in a shell over SSH: no display, this fleet home.
  RunResult outside(const std::vector<std::string>& argv) const {
    RunOptions o;
    o.env = Env::inherit()
                .unset("DISPLAY")
                .unset("WAYLAND_DISPLAY")
                .unset("XAUTHORITY")
                .unset("XDG_SESSION_TYPE")
                .set("KELTO_HOME", home)
                .set("KELTO_DRIVE_BACKEND", lin_quorl_bin());
    o.timeout_s = 60;
    return run(argv, o);
  }

  TempDir dir;
  const std::string home = dir / "fleet";
  const std::string log = dir / "keltod.log";
};

TEST_F(KeltodOnX, CheckOutsideTheSessionPassesForTheSessionKeltodServes) {
  XSession x(800, 600);
  auto keltod = keltod_in(x);
  const RunResult check = outside({keltod_bin(), "check"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("ok    backend:           " + lin_quorl_bin() + " check: exit 0, ok keltod: pid " +
                           std::to_string(keltod->pid()) + " serves the session on " + x.display()),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("ok    graphical session: DISPLAY=" + x.display() + " (Xvfb, pid "), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("the session that keltod (pid " + std::to_string(keltod->pid()) + ") serves"),
            std::string::npos)
      << check.out;
}

TEST_F(KeltodOnX, KeltodEndsWithItsXServerAndTheNextSessionIsDrivenAtOnce) {
  auto first = std::make_unique<XSession>(800, 600);
  const std::string display = first->display();
  auto keltod = keltod_in(*first);
  {
    ProbeWindow probe(display, "First Session Probe", "FirstProbe");
    ASSERT_EQ(drive({"focus", "--title", "First Session Probe"}).first, 0);
    ASSERT_EQ(drive({"type", "one"}).first, 0);
    EXPECT_TRUE(probe.wait_until([&](const auto&) { return probe.typed() == "one"; })) << probe.typed();
  }

  first.reset();  // Xvfb and openbox end, as at a log-out
  const auto status = keltod->wait_exit(5s);
  ASSERT_TRUE(status) << "keltod still serves a session that has ended\n" << keltod->log();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(keltod->log().find("keltod: the desktop session has ended: the display server of DISPLAY=" + display +
                               " (Xvfb, pid "),
            std::string::npos)
      << keltod->log();
  EXPECT_FALSE(exists(exec::daemon_state::session_path(home)));
  // Outside the session, nothing passes for a session that runs.
  const RunResult check = outside({lin_quorl_bin(), "check"});
  EXPECT_EQ(check.status, 4) << check.out;
  EXPECT_NE(check.out.find("fail keltod: no keltod serves " + home), std::string::npos) << check.out;

  XSession second(800, 600);
  auto next = keltod_in(second);
  ProbeWindow probe(second.display(), "Second Session Probe", "SecondProbe");
  const auto focused = drive({"focus", "--title", "Second Session Probe"});
  ASSERT_EQ(focused.first, 0) << focused.second << next->log();
  ASSERT_EQ(drive({"type", "two"}).first, 0);
  EXPECT_TRUE(probe.wait_until([&](const auto&) { return probe.typed() == "two"; })) << probe.typed();
}

}  // namespace
}  // namespace kelto::testing
