// keltod follows the sway session it serves: when sway exits (`swaymsg exit`, as at a log-out),
// the keltod that sway's config started ends within seconds, saying why, and the keltod of the
// next sway session serves the same fleet home at once, driven over the loopback sshd, where
// `keltod check` judges the session that keltod serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>

#include "backends/wayland/remote_peer.hpp"
#include "backends/wayland/sway_session.hpp"
#include "common/helpers.hpp"
#include "exec/daemon_state.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Whether `pid` has ended: gone, or a zombie that its parent (not this process) reaps.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(KeltodOnSway, KeltodEndsWithSwayAndTheNextSessionsKeltodIsDrivenAtOnce) {
  if (!have("sway") || !have("foot")) GTEST_SKIP() << "needs sway and foot";
  std::unique_ptr<SwaySession> first, second;
  try {
    first = std::make_unique<SwaySession>(800, 600);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no headless sway: " << e.what();
  }
  auto peer = remote_peer(*first);
  if (!peer) GTEST_SKIP() << "no loopback sshd: " << peer.error();
  RemotePeer& p = **peer;
  const std::string script = binary_dir() + "/packaging/session/build/keltod-session";

  const pid_t old = first->start_keltod(script, p.keltod, p.fleet, p.backend, p.signers);
  try {
    first->swaymsg({"exit"});
  } catch (const std::exception&) {
    // sway may be gone before it answers; keltod's end below is what counts.
  }
  ASSERT_TRUE(eventually([&] { return ended(old); }, 5s)) << "keltod outlived sway\n" << read_file(first->keltod_log());
  const std::string said = read_file(first->keltod_log());
  EXPECT_NE(said.find("keltod: the desktop session has ended: the display server of WAYLAND_DISPLAY="),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("(sway, pid "), std::string::npos) << said;
  EXPECT_FALSE(exists(exec::daemon_state::session_path(p.fleet)));

  try {
    second = std::make_unique<SwaySession>(800, 600);
  } catch (const std::exception& e) {
    FAIL() << "no second sway: " << e.what();
  }
  const std::string typed_file = second->out_dir() + "/typed.txt";
  second->launch_foot(typed_file, "next session", "kelto-next-foot");
  second->wait_window("kelto-next-foot");
  // Throws when it does not serve, as when the old keltod still held the home.
  const pid_t next = second->start_keltod(script, p.keltod, p.fleet, p.backend, p.signers);
  const RunResult focus = p.drive({"focus", "--class", "kelto-next-foot"});
  ASSERT_EQ(focus.status, 0) << focus.err << read_file(second->keltod_log());
  const RunResult typed = p.drive({"type", "second session"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(eventually([&] { return read_file(typed_file) == "second session"; }, 10s)) << read_file(typed_file);
  // `keltod check` in an SSH login, which has no session of its own, judges the session that
  // keltod serves.
  RunOptions o;
  o.env = Env::clean().set("PATH", p.sshd->wrapper_dir() + ":/usr/bin:/bin");
  o.timeout_s = 60;
  const RunResult check = run({"ssh", "loopback", "keltod check --allowed-signers '" + p.signers + "'"}, o);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("ok    graphical session: WAYLAND_DISPLAY="), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(" (sway, pid "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("the session that keltod (pid " + std::to_string(next) + ") serves (this shell is outside it)"),
            std::string::npos)
      << check.out;
  // The doctor, outside the session over SSH, sees the new keltod's session.
  const RunResult doctor = p.drive({"--timeout", "60", "doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("ok keltod: pid " + std::to_string(next) + " serves the session on "), std::string::npos)
      << doctor.out;
}

}  // namespace
}  // namespace kelto::testing
