// The whole product on a GNOME desktop: `kelto drive --node` reaches, over a real sshd on
// 127.0.0.1, the real keltod running inside a headless Mutter as the compositor's own user (its
// fleet home and the SSH login are that user's too), types into the tests' GTK window through
// lin-quorl-bus and brings the screen back.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/gnome/gnome_session.hpp"
#include "backends/linux/programs.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"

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
  TempDir d;  // the requesting side's files

  const std::string kelto = s.share(binary_dir() + "/kelto");
  s.share(KELTO_DRIVE_BIN);  // `kelto drive` runs kelto-drive beside kelto
  const std::string keltod = s.share(keltod_bin());
  // lin-quorl hands a GNOME session to lin-quorl-bus beside it.
  std::vector<std::string> shared;
  for (const auto& program : lin_quorl_programs()) shared.push_back(s.share(program));
  const std::string backend = shared.front();
  const std::string bin = kelto.substr(0, kelto.rfind('/'));
  const std::string fleet = s.user_folder("fleet");
  const std::string key = make_ed25519_key(d / "keys", "id_ed25519");
  const std::string signers = s.out_dir() + "/allowed_signers";
  write_allowed_signers(signers, "studio", key);
  write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");
  SshdOptions options;
  options.login_user = s.user_name();
  options.session_env = {{"PATH", bin + ":/usr/bin:/bin"}, {"KELTO_HOME", fleet}, {"KELTO_DRIVE_BACKEND", backend}};
  auto sshd = LoopbackSshd::start(options);
  if (!sshd) GTEST_SKIP() << "no loopback sshd: " << sshd.error();

  auto drive = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"kelto", "drive", "--node", "peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::clean()
                .set("PATH", (*sshd)->wrapper_dir() + ":" + binary_dir() + ":/usr/bin:/bin")
                .set("HOME", d / "requester")
                .set("KELTO_NODE", "studio")
                .set("KELTO_PEERS", d / "peers.json")
                .set("KELTO_DRIVE_SIGNING_KEY", key);
    o.timeout_s = 120;
    return run(argv, o);
  };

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
  s.start_keltod(keltod, fleet, backend, signers, d / "keltod.log");

  const RunResult wait = drive({"wait", "--title", "GNOME probe", "--timeout", "30"});
  ASSERT_EQ(wait.status, 0) << wait.err << read_file(d / "keltod.log");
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
