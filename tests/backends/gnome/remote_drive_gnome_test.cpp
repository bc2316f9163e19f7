// The whole product on a GNOME desktop: `kelto drive --node` reaches, over a real sshd on
// 127.0.0.1, the real keltod running inside a headless Mutter as the compositor's own user (its
// fleet home and the SSH login are that user's too), types into the tests' GTK window through
// lin-quorl-bus and brings the screen back.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/gnome/gnome_session.hpp"
#include "backends/wayland/remote_peer.hpp"
#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(RemoteDriveOnGnome, TypesIntoTheGtkWindowAndBringsTheScreenBack) {
  if (!have("mutter") || !have("pipewire") || !have("wireplumber") || !have("gdbus"))
    GTEST_SKIP() << "needs mutter, pipewire, wireplumber and gdbus";
  GnomeSession s(1280, 800);
  auto peer = remote_peer(s);
  if (!peer) GTEST_SKIP() << "no loopback sshd: " << peer.error();
  RemotePeer& p = **peer;
  auto drive = [&](const std::vector<std::string>& args) { return p.drive(args); };

  const std::string state = s.out_dir() + "/gtk.json";
  s.hold_devices();  // a desktop's own keyboard and mouse, as the peer's desktop has
  s.launch_gtk(state);
  auto gtk = [&] {
    try {
      return nlohmann::json::parse(read_file(state));
    } catch (...) {
      return nlohmann::json::object();
    }
  };
  ASSERT_TRUE(eventually([&] { return gtk().contains("window"); }, 20s));
  s.start_keltod(p.keltod, p.fleet, p.backend, p.signers, p.requester / "keltod.log");

  const RunResult wait = drive({"wait", "--title", "GNOME probe", "--timeout", "30"});
  ASSERT_EQ(wait.status, 0) << wait.err << read_file(p.requester / "keltod.log");
  const std::string text = "héllo ✓ from afar, 100% <gnome>";
  const RunResult typed = drive({"type", text});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(eventually([&] { return gtk()["entry"] == text; }, 10s)) << gtk()["entry"];

  const RunResult shot = drive({"screenshot", "--base64"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(shot.out.substr(0, 4), "iVBO");
}

}  // namespace
}  // namespace kelto::testing
