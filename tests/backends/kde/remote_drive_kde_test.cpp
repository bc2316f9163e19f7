// The whole product on a KDE Plasma desktop: `kelto drive --node` reaches, over a real sshd on
// 127.0.0.1, the real keltod running inside a headless KWin as the compositor's own user (its
// fleet home and the SSH login are that user's too), clicks and types into the tests' Qt editor
// through lin-quorl-bus, authorised by the user's desktop file, and brings the screen back.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "backends/kde/kde_session.hpp"
#include "backends/wayland/remote_peer.hpp"
#include "backends/wayland/sway_session.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

TEST(RemoteDriveOnKde, TypesIntoTheQtEditorAndBringsTheScreenBack) {
  if (!have("kwin_wayland") || !have("gdbus") || !have("xdotool") ||
      run({"/usr/bin/python3", "-c", "import PyQt5.QtWidgets"}).status != 0)
    GTEST_SKIP() << "needs kwin_wayland, gdbus, xdotool and python3-pyqt5";
  KdeSession s(1280, 800);
  auto peer = remote_peer(s);
  if (!peer) GTEST_SKIP() << "no loopback sshd: " << peer.error();
  RemotePeer& p = **peer;
  auto drive = [&](const std::vector<std::string>& args) { return p.drive(args); };

  const std::string state = s.out_dir() + "/qt.json";
  s.launch_probe("qt", state, "kelto Qt editor");
  auto qt = [&] {
    try {
      return nlohmann::json::parse(read_file(state));
    } catch (...) {
      return nlohmann::json::object();
    }
  };
  ASSERT_TRUE(eventually([&] { return qt()["widgets"].contains("area"); }, 20s));
  s.start_keltod(p.keltod, p.fleet, p.backend, p.signers, p.requester / "keltod.log");

  const RunResult wait = drive({"wait", "--title", "Qt editor", "--timeout", "30"});
  ASSERT_EQ(wait.status, 0) << wait.err << read_file(p.requester / "keltod.log");
  ASSERT_EQ(drive({"focus", "--title", "Qt editor"}).status, 0);
  const std::string text = "hello from afar, 100% <kde>";
  const RunResult typed = drive({"type", text});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(eventually([&] { return qt()["text"] == text; }, 10s)) << qt()["text"];

  const RunResult shot = drive({"screenshot", "--base64"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(shot.out.substr(0, 4), "iVBO");
}

}  // namespace
}  // namespace kelto::testing
