// A Windows peer under Wine, driven from this machine as from any other: the requester's
// kelto-drive signs and sends `kelto drive --node winpeer …` through a loopback sshd whose key
// is restricted to `wine kelto-drive.exe --serve-ssh`, and keltod.exe, serving the peer's fleet
// home in the same Wine prefix, verifies the signature (ssh-keygen.exe, which hands its work to
// this machine's ssh-keygen) and runs the stand-in backend. Runs when KELTO_WINDOWS_BUILD_DIR
// names the Windows build and WINEPREFIX a booted Wine prefix (scripts/test-windows.sh makes
// one); skipped otherwise.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"

extern char** environ;

namespace kelto::keltod {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A Unix path as the Windows programs under Wine name it: on the Z: drive (with forward
// slashes, which Windows takes too and sshd's SetEnv carries).
std::string dos(const std::string& path) { return "Z:" + path; }

class WindowsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("KELTO_WINDOWS_BUILD_DIR");
    const char* prefix = std::getenv("WINEPREFIX");
    if (!build || !prefix || !std::filesystem::exists(std::string(build) + "/modules/keltod/keltod.exe") ||
        !std::filesystem::exists(std::string(prefix) + "/drive_c/windows/system32")) {
      GTEST_SKIP() << "no Windows build and Wine prefix (KELTO_WINDOWS_BUILD_DIR, WINEPREFIX)";
    }
    build_ = build;
    prefix_ = prefix;
    // ssh-keygen.exe where Windows keeps OpenSSH, for keltod.exe to verify with.
    const std::string openssh = prefix_ + "/drive_c/windows/system32/OpenSSH";
    std::filesystem::create_directories(openssh);
    std::filesystem::copy_file(build_ + "/modules/keltod/openssh/ssh-keygen.exe", openssh + "/ssh-keygen.exe",
                               std::filesystem::copy_options::overwrite_existing);

    key_ = testing::make_ed25519_key(dir_ / "keys", "id_ed25519");
    testing::write_allowed_signers(dir_ / "winhome/config/allowed_signers", "studio", key_);
    testing::write_file(dir_ / "peers.json", R"({"peers":{"winpeer":{"host":"loopback"}}})");
    std::filesystem::permissions(dir_ / "winhome", std::filesystem::perms::owner_all);

    testing::SshdOptions options;
    options.forced_command = "wine " + build_ + "/kelto-drive.exe --serve-ssh";
    options.session_env = wine_env();
    options.session_env["PATH"] = "/usr/bin:/bin";
    auto started = testing::LoopbackSshd::start(options);
    if (!started) GTEST_SKIP() << "no loopback sshd: " << started.error();
    sshd_ = std::move(*started);
  }
  void TearDown() override { stop_keltod(); }

  std::map<std::string, std::string> wine_env() const {
    return {{"WINEPREFIX", prefix_},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"KELTO_HOME", dos(dir_ / "winhome")},
            {"KELTO_DRIVE_BACKEND", dos(build_ + "/modules/keltod/keltod_standin_backend.exe")},
            {"KELTOD_TEST_RUNS", dos(dir_ / "runs")}};
  }

  // keltod.exe in the peer's desktop session (the prefix's), its standard error in a log.
  void start_keltod() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [k, v] : wine_env()) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {"wine", build_ + "/modules/keltod/keltod.exe", "--home", dos(dir_ / "winhome")};
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "keltod.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(::posix_spawnp(&keltod_, "wine", &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 600 && log().find("keltod: serving ") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(log().find("keltod: serving "), std::string::npos) << log();
  }
  void stop_keltod() {
    if (keltod_ <= 0) return;
    ::kill(keltod_, SIGKILL);
    ::waitpid(keltod_, nullptr, 0);
    keltod_ = -1;
  }
  std::string log() const { return testing::exists(dir_ / "keltod.log") ? testing::read_file(dir_ / "keltod.log") : ""; }

  testing::RunResult drive(const std::vector<std::string>& args) const {
    testing::RunOptions options;
    options.env = testing::Env::clean()
                      .set("PATH", sshd_->wrapper_dir() + ":/usr/bin:/bin")
                      .set("HOME", dir_ / "requester")
                      .set("KELTO_NODE", "studio")
                      .set("KELTO_PEERS", dir_ / "peers.json")
                      .set("KELTO_DRIVE_SIGNING_KEY", key_);
    options.timeout_s = 120;
    return testing::run_drive(args, options);
  }

  TempDir dir_;
  std::string build_, prefix_, key_;
  std::unique_ptr<testing::LoopbackSshd> sshd_;
  pid_t keltod_ = -1;
};

TEST_F(WindowsPeer, ASignedDriveThroughSshdIsServedByKeltodExe) {
  start_keltod();
  const auto r = drive({"--node", "winpeer", "echo", "héllo & calc", "ß 日本 🙂", "%PATH%", "it's"});
  EXPECT_EQ(r.status, 7) << r.err << "\n" << log();
  EXPECT_EQ(r.out, "héllo & calc\nß 日本 🙂\n%PATH%\nit's\n");
  EXPECT_NE(r.err.find("to stderr\n"), std::string::npos) << r.err;
  EXPECT_NE(log().find("signature=verified exit=7"), std::string::npos) << log();
  EXPECT_EQ(testing::read_file(dir_ / "runs"), "echo\n");
}

TEST_F(WindowsPeer, WithoutKeltodTheRequesterIsToldAtOnce) {
  const auto r = drive({"--node", "winpeer", "echo", "nobody"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("keltod is not running"), std::string::npos) << r.err;
  EXPECT_FALSE(testing::exists(dir_ / "runs"));
}

}  // namespace
}  // namespace kelto::keltod
