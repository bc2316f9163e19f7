// The whole product on a real desktop: `kelto drive` runs the built lin-quorl locally, and
// `kelto drive --node` reaches it over a real sshd on 127.0.0.1 through the real keltod,
// which types into a real xterm and sends a screenshot back as Base64.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backends/linux/x_session.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"
#include "exec/drive_auth.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

bool wait_for_file(const std::string& path, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return exists(path);
}

TEST(DriveLinQuorl, LocalTypeReachesTheFocusedWindow) {
  XSession x(1024, 768);
  ProbeWindow probe(x.display(), "Local Drive Probe", "LocalProbe");
  ASSERT_EQ(x.lin_quorl({"focus", "--title", "Local Drive Probe"}).status, 0);
  TempDir home;
  RunOptions o;
  o.env = x.env().set("KELTO_DRIVE_BACKEND", lin_quorl_bin()).set("KELTO_HOME", home.path()).set("HOME", home.path());
  const RunResult r = run_drive({"type", "héllo", "wörld €"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = "héllo wörld €";
  EXPECT_TRUE(probe.wait_until([&](const auto&) { return probe.typed().size() >= want.size(); }));
  EXPECT_EQ(probe.typed(), want);
}

TEST(DriveLinQuorl, RemoteDriveTypesIntoAnXtermAndBringsBackTheScreen) {
  XSession x(1024, 768);
  TempDir d;
  std::filesystem::create_directories(d / "peer/bin");
  std::filesystem::create_symlink(binary_dir() + "/kelto", d / "peer/bin/kelto");
  std::filesystem::create_symlink(lin_quorl_bin(), d / "peer/bin/lin-quorl");
  const std::string key = make_ed25519_key(d / "keys", "id_ed25519");
  write_allowed_signers(d / "allowed_signers", "studio", key);
  write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");
  SshdOptions options;
  options.session_env = {{"PATH", d / "peer/bin" + ":/usr/bin:/bin"},
                         {"KELTO_HOME", d / "peer/fleet"},
                         {"KELTO_DRIVE_BACKEND", d / "peer/bin/lin-quorl"}};
  auto sshd = LoopbackSshd::start(options);
  if (!sshd) GTEST_SKIP() << "no loopback sshd: " << sshd.error();

  // A real terminal with a shell in the desktop session.
  std::filesystem::create_directories(d / "work");
  x.launch({"env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "xterm", "-class", "DriveTerm", "-T", "drive target", "-e",
            "/bin/sh"},
           d / "work");
  KeltodOptions k;
  k.backend = d / "peer/bin/lin-quorl";
  k.allowed_signers = d / "allowed_signers";
  k.env = x.env();
  Keltod keltod(d / "peer/fleet", d / "keltod.log", k);

  auto drive = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"kelto", "drive", "--node", "peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = Env::clean()
                .set("PATH", (*sshd)->wrapper_dir() + ":" + (d / "peer/bin") + ":/usr/bin:/bin")
                .set("HOME", d / "requester")
                .set("KELTO_NODE", "studio")
                .set("KELTO_PEERS", d / "peers.json")
                .set("KELTO_DRIVE_SIGNING_KEY", key);
    o.timeout_s = 120;
    return run(argv, o);
  };
  ASSERT_EQ(drive({"wait", "--class", "DriveTerm", "--timeout", "30"}).status, 0);
  const RunResult focus = drive({"focus", "--class", "DriveTerm"});
  ASSERT_EQ(focus.status, 0) << focus.err;
  const std::string made = d / "work/made by kelto drive";
  const RunResult typed = drive({"type", "printf '%s\\n' 'héllo ✓' > '" + made + "'"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  ASSERT_EQ(drive({"key", "Return"}).status, 0);
  ASSERT_TRUE(wait_for_file(made, 30s)) << keltod.log();
  EXPECT_EQ(read_file(made), "héllo ✓\n");

  // The screen comes back bit-exact: the same PNG as a local capture of the unchanged screen.
  std::this_thread::sleep_for(500ms);  // let the terminal finish drawing the prompt
  const RunResult shot = drive({"screenshot", "--base64"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  const auto png = exec::drive_auth::base64_decode(shot.out.substr(0, shot.out.find_last_not_of('\n') + 1));
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(*png, x.lin_quorl({"screenshot"}).out);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
}

// The doctor's probe runs `lin-quorl check` in the SSH login, outside the desktop session; the
// session that keltod serves is what it checks, so a peer that drives fine is operable.
TEST(DriveLinQuorl, RemoteDoctorChecksTheSessionThatKeltodServes) {
  XSession x(800, 600);
  TempDir d;
  std::filesystem::create_directories(d / "peer/bin");
  std::filesystem::create_symlink(binary_dir() + "/kelto", d / "peer/bin/kelto");
  std::filesystem::create_symlink(lin_quorl_bin(), d / "peer/bin/lin-quorl");
  const std::string key = make_ed25519_key(d / "keys", "id_ed25519");
  write_allowed_signers(d / "allowed_signers", "studio", key);
  write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");
  SshdOptions options;
  options.session_env = {{"PATH", d / "peer/bin" + ":/usr/bin:/bin"},
                         {"KELTO_HOME", d / "peer/fleet"},
                         {"KELTO_DRIVE_BACKEND", d / "peer/bin/lin-quorl"}};
  auto sshd = LoopbackSshd::start(options);
  if (!sshd) GTEST_SKIP() << "no loopback sshd: " << sshd.error();

  auto doctor = [&] {
    RunOptions o;
    o.env = Env::clean()
                .set("PATH", (*sshd)->wrapper_dir() + ":" + (d / "peer/bin") + ":/usr/bin:/bin")
                .set("HOME", d / "requester")
                .set("KELTO_NODE", "studio")
                .set("KELTO_PEERS", d / "peers.json");
    o.timeout_s = 120;
    return run({"kelto", "drive", "--node", "peer", "--timeout", "60", "doctor"}, o);
  };

  // No keltod yet: the login has no display and nobody serves the channel.
  std::filesystem::create_directories(d / "peer/fleet");
  ::chmod((d / "peer/fleet").c_str(), 0700);
  const RunResult before = doctor();
  EXPECT_EQ(before.status, 4) << before.out << before.err;

  KeltodOptions k;
  k.backend = d / "peer/bin/lin-quorl";
  k.allowed_signers = d / "allowed_signers";
  k.env = x.env();
  Keltod keltod(d / "peer/fleet", d / "keltod.log", k);
  const RunResult served = doctor();
  EXPECT_EQ(served.status, 0) << served.out << served.err << keltod.log();
  EXPECT_NE(served.out.find(std::to_string(keltod.pid())), std::string::npos) << served.out;
}

}  // namespace
}  // namespace kelto::testing
