// The whole product on a wlroots desktop: `kelto drive --node` reaches, over a real sshd on
// 127.0.0.1, the real keltod running inside a headless sway as the compositor's own user (its
// fleet home and the SSH login are that user's too), types into foot and brings the screen back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "backends/wayland/sway_session.hpp"
#include "backends/wayland/remote_peer.hpp"
#include "common/helpers.hpp"
#include "exec/drive_auth.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// The width and height in a PNG's header, or {0, 0}.
std::pair<int, int> png_size(const std::string& png) {
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n") || png.substr(12, 4) != "IHDR") return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {be32(16), be32(20)};
}

TEST(RemoteDriveOnSway, TypesIntoFootBringsTheScreenBackAndTheDoctorPasses) {
  if (!have("sway") || !have("foot")) GTEST_SKIP() << "needs sway and foot";
  std::unique_ptr<SwaySession> session;
  try {
    session = std::make_unique<SwaySession>(1024, 768);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no headless sway: " << e.what();
  }
  SwaySession& s = *session;
  auto peer = remote_peer(s);
  if (!peer) GTEST_SKIP() << "no loopback sshd: " << peer.error();
  RemotePeer& p = **peer;
  ASSERT_EQ(p.sshd->user(), s.user_name());
  auto drive = [&](const std::vector<std::string>& args) { return p.drive(args); };

  // No keltod yet: the login has no Wayland session and nobody serves the channel.
  const RunResult before = drive({"--timeout", "60", "doctor"});
  EXPECT_EQ(before.status, 4) << before.out << before.err;

  const std::string typed_file = s.out_dir() + "/typed.txt";
  s.launch_foot(typed_file, "drive target", "kelto-drive-foot");
  s.wait_window("kelto-drive-foot");
  // keltod as a sway user starts it: an `exec` line of the config runs the session script.
  const pid_t keltod_pid =
      s.start_keltod(binary_dir() + "/packaging/session/build/keltod-session", p.keltod, p.fleet, p.backend, p.signers);
  struct stat log_stat{};
  ASSERT_EQ(::stat(s.keltod_log().c_str(), &log_stat), 0);
  EXPECT_EQ(log_stat.st_mode & 0777, 0600u);

  const RunResult wait = drive({"wait", "--class", "kelto-drive-foot", "--timeout", "30"});
  ASSERT_EQ(wait.status, 0) << wait.err << read_file(s.keltod_log());
  const RunResult focus = drive({"focus", "--class", "kelto-drive-foot"});
  ASSERT_EQ(focus.status, 0) << focus.err;
  const std::string text = "héllo ✓ from afar, 100% <sway>";
  const RunResult typed = drive({"type", text});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(eventually([&] { return read_file(typed_file).size() >= text.size(); }, 10s));
  EXPECT_EQ(read_file(typed_file), text);

  const RunResult shot = drive({"screenshot", "--base64"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  const auto png = exec::drive_auth::base64_decode(shot.out.substr(0, shot.out.find_last_not_of('\n') + 1));
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(png_size(*png), std::make_pair(1024, 768));

  // The doctor's probe runs in the SSH login, outside the session, and checks the session that
  // keltod serves and recorded.
  const RunResult served = drive({"--timeout", "60", "doctor"});
  EXPECT_EQ(served.status, 0) << served.out << served.err << read_file(s.keltod_log());
  EXPECT_NE(served.out.find(std::to_string(keltod_pid)), std::string::npos) << served.out;
}

}  // namespace
}  // namespace kelto::testing
