// A Windows peer under Wine, driven from this machine as a fleet drives an office PC: the
// Linux `kelto drive --node winpeer …` signs and sends through a real sshd on 127.0.0.1, whose
// key is restricted to `wine kelto-drive.exe --serve-ssh`; keltod.exe under Wine in the same
// prefix and desktop checks the signature (with the prefix's ssh-keygen.exe, which hands the
// work to this machine's ssh-keygen) and runs win-quorl.exe into the tests' own window.
//
// It needs the Windows build and a Wine prefix with a desktop, which scripts/test-windows.sh
// makes: it sets KELTO_WINDOWS_BUILD_DIR, WINEPREFIX and DISPLAY and runs these tests; without
// them they are skipped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"
#include "exec/drive_auth.hpp"
#include "support/text.hpp"

extern char** environ;

namespace kelto::drive {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackSshd;
using testing::RunResult;
using testing::TempDir;

const std::string kTyped = "héllo & ß 日本 🙂";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The Windows path of a file of this machine, through the prefix's Z: drive (the whole file system).
std::string windows_path(const std::string& unix_path) {
  std::string out = "Z:" + unix_path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A Windows program run under Wine, its standard input and output ours through pipes, its
// standard error appended to a log; ended by its pid (the Wine process is the program's own).
class WineProgram {
 public:
  WineProgram(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& vars,
              const std::string& log)
      : log_(log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // Ctrl+C at the terminal is not its
    std::vector<std::string> words{"wine"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, "wine", &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~WineProgram() {
    kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  WineProgram(const WineProgram&) = delete;
  WineProgram& operator=(const WineProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Kills it at once (as a crash ends it) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  bool send(const std::string& line) const {
    const std::string text = line + "\n";
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Its next line of output, waiting at most `limit`; none at its end or past the deadline.
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || buffered_.size() > (1 << 20)) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string log() const { return testing::read_file(log_); }
  // Waits (bounded) until the log holds `text`.
  bool log_contains(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  std::string log_;
};

// The pids of the processes whose command line holds `needle`.
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::read_file("/proc/" + name + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The Windows programs of the build, and the prefix they run in; why not, when they are not there.
struct WineSetUp {
  std::string build;   // build-windows/
  std::string prefix;  // WINEPREFIX
  std::string display;
};

std::expected<WineSetUp, std::string> wine_set_up() {
  const auto build = env("KELTO_WINDOWS_BUILD_DIR");
  const auto prefix = env("WINEPREFIX");
  const auto display = env("DISPLAY");
  if (!build || !prefix || !display) {
    return std::unexpected("no Wine desktop: scripts/test-windows.sh runs these with KELTO_WINDOWS_BUILD_DIR, WINEPREFIX and DISPLAY");
  }
  for (const std::string rel : {"kelto-drive.exe", "modules/keltod/keltod.exe", "backends/windows/win-quorl.exe",
                                "e2e_wine/ssh-keygen.exe", "e2e_wine/e2e-window.exe"}) {
    if (!testing::exists(*build + "/" + rel)) return std::unexpected(*build + "/" + rel + " is not built");
  }
  return WineSetUp{*build, *prefix, *display};
}

// Puts the stand-in where Windows' OpenSSH keeps ssh-keygen.exe, replacing what is there whole.
void install_ssh_keygen(const WineSetUp& wine) {
  const std::string dir = wine.prefix + "/drive_c/windows/system32/OpenSSH";
  std::filesystem::create_directories(dir);
  const std::string part = dir + "/ssh-keygen.exe.part";
  std::filesystem::copy_file(wine.build + "/e2e_wine/ssh-keygen.exe", part,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(part, dir + "/ssh-keygen.exe");
}

// The stand-in alone: what it signs and verifies is the host ssh-keygen's work, its status too.
TEST(WineSshKeygen, SignsAndVerifiesWithTheHostsSshKeygen) {
  const auto wine = wine_set_up();
  if (!wine) GTEST_SKIP() << wine.error();
  install_ssh_keygen(*wine);
  const TempDir d;
  const std::string key = testing::make_ed25519_key(d / "keys", "id_ed25519");
  testing::write_allowed_signers(d / "allowed_signers", "studio", key);
  const std::string exe = "C:\\windows\\system32\\OpenSSH\\ssh-keygen.exe";
  auto keygen = [&](const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{"wine", exe};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.input = input;
    options.timeout_s = 120;
    return testing::run(argv, options);
  };
  const std::string message = "héllo claim\n";
  const RunResult signed_ = keygen({"-Y", "sign", "-n", "drive@kelto.dev", "-f", windows_path(key)}, message);
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  ASSERT_TRUE(signed_.out.starts_with("-----BEGIN SSH SIGNATURE-----\n")) << signed_.out;
  testing::write_file(d / "message.sig", signed_.out);

  // Verified by the host's own ssh-keygen, and by the stand-in, with a Windows path in either form.
  testing::RunOptions host;
  host.input = message;
  const RunResult by_host = testing::run({"ssh-keygen", "-Y", "verify", "-f", d / "allowed_signers", "-I", "studio", "-n",
                                          "drive@kelto.dev", "-s", d / "message.sig"},
                                         host);
  EXPECT_EQ(by_host.status, 0) << by_host.err;
  std::string forward = windows_path(d / "message.sig");
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  for (const std::string& sig : {windows_path(d / "message.sig"), forward}) {
    const RunResult ok = keygen(
        {"-Y", "verify", "-f", windows_path(d / "allowed_signers"), "-I", "studio", "-n", "drive@kelto.dev", "-s", sig},
        message);
    EXPECT_EQ(ok.status, 0) << sig << ": " << ok.err;
    EXPECT_EQ(ok.out, "Good \"drive@kelto.dev\" signature for studio with ED25519 key " +
                          testing::run({"ssh-keygen", "-l", "-f", key + ".pub"}).out.substr(4, 50) + "\n")
        << ok.out;
  }
  // A changed message, and a principal not listed: ssh-keygen's own refusal and status.
  const RunResult changed = keygen({"-Y", "verify", "-f", windows_path(d / "allowed_signers"), "-I", "studio", "-n",
                                    "drive@kelto.dev", "-s", windows_path(d / "message.sig")},
                                   "hello claim\n");
  EXPECT_EQ(changed.status, 255);
  EXPECT_NE(changed.err.find("Signature verification failed"), std::string::npos) << changed.err;
  const RunResult stranger = keygen({"-Y", "verify", "-f", windows_path(d / "allowed_signers"), "-I", "mallory", "-n",
                                     "drive@kelto.dev", "-s", windows_path(d / "message.sig")},
                                    message);
  EXPECT_EQ(stranger.status, 255) << stranger.err;
  // Nothing of its runs is left in the prefix's temporary folder.
  bool leftover = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(wine->prefix + "/drive_c/users", ec)) {
    if (e.path().filename().string().starts_with("ssh-keygen-standin-")) leftover = true;
  }
  EXPECT_FALSE(leftover);
}

// The whole road, once set up for the suite: sshd, the peer's home, keltod.exe, the test window.
class WinePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto wine = wine_set_up();
    if (!wine) {
      skip_ = new std::string(wine.error());
      return;
    }
    wine_ = new WineSetUp(*wine);
    install_ssh_keygen(*wine_);
    files_ = new TempDir();
    const TempDir& d = *files_;
    std::filesystem::create_directories(d / "peer/fleet");
    std::filesystem::create_directories(d / "requester/bin");
    std::filesystem::create_symlink(testing::binary_dir() + "/kelto", d / "requester/bin/kelto");
    key_ = new std::string(testing::make_ed25519_key(d / "keys", "id_ed25519"));
    testing::write_allowed_signers(d / "peer/allowed_signers", "studio", *key_);
    testing::write_file(d / "peers.json", R"({"peers":{"winpeer":{"host":"loopback"}}})");

    // The key's forced command, as the README's authorized_keys line has it for Wine.
    std::string forced = "env";
    for (const auto& [k, v] : peer_env()) forced += " " + k + "=" + support::sh_quote(v);
    forced += " wine " + support::sh_quote(wine_->build + "/kelto-drive.exe") + " --serve-ssh";
    testing::SshdOptions options;
    options.forced_command = forced;
    auto started = LoopbackSshd::start(options);
    if (!started) {
      skip_ = new std::string("no loopback sshd: " + started.error());
      return;
    }
    sshd_ = started->release();
    start_keltod();
    window_ = new WineProgram({wine_->build + "/e2e_wine/e2e-window.exe"}, {}, d / "window.log");
    const auto ready = window_->line(60s);
    if (ready != "ready") skip_ = new std::string("the test window did not start: " + window_->log());
  }
  static void TearDownTestSuite() {
    if (window_ != nullptr) window_->send("quit");
    delete window_;
    delete keltod_;
    delete sshd_;
    delete files_;
    delete key_;
    delete wine_;
    delete skip_;
    window_ = nullptr;
    keltod_ = nullptr;
    sshd_ = nullptr;
    files_ = nullptr;
    key_ = nullptr;
    wine_ = nullptr;
    skip_ = nullptr;
  }
  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
    ASSERT_TRUE(keltod_ != nullptr && keltod_->running());
  }

  // What the peer's programs are told: the prefix, its desktop, the text's encoding, the home.
  static std::vector<std::pair<std::string, std::string>> peer_env() {
    return {{"WINEPREFIX", wine_->prefix},
            {"DISPLAY", wine_->display},
            {"WINEDEBUG", "-all"},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"KELTO_HOME", windows_path(*files_ / "peer/fleet")},
            {"KELTO_DRIVE_BACKEND", windows_path(backend())}};
  }
  static std::string backend() { return wine_->build + "/backends/windows/win-quorl.exe"; }
  static void start_keltod() {
    delete keltod_;
    keltod_ = new WineProgram({wine_->build + "/modules/keltod/keltod.exe", "--home", windows_path(*files_ / "peer/fleet"),
                               "--allowed-signers", windows_path(*files_ / "peer/allowed_signers")},
                              peer_env(), *files_ / "keltod.log");
    const std::size_t served = serving_lines();
    if (!eventually([&] { return serving_lines() > served; }, 60s)) {
      ADD_FAILURE() << "keltod.exe did not serve: " << keltod_->log();
    }
  }
  static std::size_t serving_lines() {
    const std::string log = testing::read_file(*files_ / "keltod.log");
    std::size_t n = 0;
    for (auto at = log.find("keltod: serving "); at != std::string::npos; at = log.find("keltod: serving ", at + 1)) ++n;
    return n;
  }

  testing::Env requester() const {
    return testing::Env::clean()
        .set("PATH", sshd_->wrapper_dir() + ":" + (*files_ / "requester/bin") + ":/usr/bin:/bin")
        .set("HOME", local_.path())
        .set("KELTO_NODE", "studio")
        .set("KELTO_PEERS", *files_ / "peers.json")
        .set("KELTO_DRIVE_SIGNING_KEY", *key_);
  }
  RunResult run(const std::vector<std::string>& argv, std::optional<testing::Env> e = std::nullopt) const {
    testing::RunOptions options;
    options.env = e ? *e : requester();
    options.timeout_s = 120;
    return testing::run(argv, options);
  }
  RunResult drive(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"kelto", "drive", "--node", "winpeer"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // Clicks into the window's edit control and empties it.
  static void focus_window() {
    ASSERT_TRUE(window_->send("focus"));
    ASSERT_EQ(window_->line(), "focused") << window_->log();
  }
  static std::string window_text() {
    if (!window_->send("text")) return "<the window is gone>";
    const auto l = window_->line();
    if (!l || !l->starts_with("text ")) return "<no answer>";
    return unhex(std::string_view(*l).substr(5));
  }
  // Waits until the window shows `want` (keys arrive after win-quorl has sent them).
  static bool window_shows(const std::string& want) {
    return eventually([&] { return window_text() == want; }, 10s);
  }
  // The serve-local line of a signed request, as the requester prints it.
  std::string printed_line(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"kelto", "drive", "--node", "winpeer", "--print-command"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(argv);
    const std::string prefix = "kelto exec winpeer -- ";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
    return r.out.size() > prefix.size() ? r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1) : "";
  }
  static std::size_t keltod_lines_with(const std::string& text) {
    const std::string log = testing::read_file(*files_ / "keltod.log");
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  static inline WineSetUp* wine_ = nullptr;
  static inline TempDir* files_ = nullptr;
  static inline std::string* key_ = nullptr;
  static inline LoopbackSshd* sshd_ = nullptr;
  static inline WineProgram* keltod_ = nullptr;
  static inline WineProgram* window_ = nullptr;
  static inline std::string* skip_ = nullptr;
  TempDir local_;
};

TEST_F(WinePeer, TypedTextArrivesExactly) {
  focus_window();
  const RunResult r = drive({"type", kTyped});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(window_shows(kTyped)) << window_text();
  EXPECT_NE(keltod_->log().find("verb=\"type\" args=2 signature=verified exit=0"), std::string::npos) << keltod_->log();
}

TEST_F(WinePeer, ScreenshotDecodesAsPng) {
  const RunResult r = drive({"screenshot", "--base64"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto png = exec::drive_auth::base64_decode(support::trim_ws(r.out));
  ASSERT_TRUE(png) << png.error();
  // Decoded whole (every chunk's CRC, the image data inflated to its rows) by Python's zlib.
  testing::RunOptions options;
  options.input = *png;
  const RunResult decoded = testing::run(
      {"python3", "-c",
       "import struct,sys,zlib\n"
       "b=sys.stdin.buffer.read(); assert b[:8]==b'\\x89PNG\\r\\n\\x1a\\n'; i=8; data=b''; w=h=0\n"
       "while i<len(b):\n"
       " n,=struct.unpack('>I',b[i:i+4]); t=b[i+4:i+8]; c=b[i+8:i+8+n]\n"
       " assert zlib.crc32(t+c)==struct.unpack('>I',b[i+8+n:i+12+n])[0]; i+=12+n\n"
       " if t==b'IHDR': w,h,depth,colour=struct.unpack('>IIBB',c[:10]); px={2:3,6:4}[colour]*depth//8\n"
       " if t==b'IDAT': data+=c\n"
       " if t==b'IEND': break\n"
       "assert len(zlib.decompress(data))==h*(1+w*px); print(w,h)\n"},
      options);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out, "1024 768\n");  // Wine's virtual desktop, as test-windows.sh sets it
}

TEST_F(WinePeer, DoctorPassesThroughTheRestrictedKey) {
  const RunResult r = drive({"doctor"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("backend   win-quorl\n          " + windows_path(backend()) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  $ win-quorl check \u2192 exit 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problems  none\n"), std::string::npos) << r.out;
}

// A request run once and sent again, one signed by a key the peer does not list, and one issued
// outside the peer's skew: each refused with its reason, and nothing of them typed.
TEST_F(WinePeer, ReplayedStrangersAndStaleRequestsAreRefusedAndNothingRuns) {
  focus_window();
  const std::size_t runs = keltod_lines_with(" exit=");
  const std::string line = printed_line({"type", "once"});
  const RunResult first = run({"ssh", "loopback", line});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(window_shows("once")) << window_text();
  const RunResult replayed = run({"ssh", "loopback", line});
  EXPECT_EQ(replayed.status, 1);
  EXPECT_NE(replayed.err.find("nonce already used: this request was replayed"), std::string::npos) << replayed.err;

  const std::string stranger = testing::make_ed25519_key(local_.path() + "/keys", "stranger");
  const RunResult unknown = run({"kelto", "drive", "--node", "winpeer", "type", "stranger"},
                                requester().set("KELTO_DRIVE_SIGNING_KEY", stranger));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("the signature of studio did not verify against"), std::string::npos) << unknown.err;

  // Signed for real, but issued 20 minutes ago (the peer takes 300 s either way).
  const std::vector<std::string> args{"type", "stale"};
  const std::uint64_t issued = exec::drive_auth::now_secs() - 1200;
  const std::string nonce = exec::drive_auth::new_nonce();
  const auto sig = exec::drive_auth::sign(*key_, "studio", issued, nonce, args);
  ASSERT_TRUE(sig) << sig.error();
  const std::string stale_line = "kelto drive --serve-local --actor 'studio' --issued-at " + std::to_string(issued) +
                                 " --nonce " + support::sh_quote(nonce) + " --sig " +
                                 support::sh_quote(exec::drive_auth::armor_encode(*sig)) + " -- 'type' 'stale'";
  const RunResult stale = run({"ssh", "loopback", stale_line});
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("300 s"), std::string::npos) << stale.err;

  std::this_thread::sleep_for(1s);  // what a refused request would have typed has arrived by now
  EXPECT_EQ(window_text(), "once");
  EXPECT_EQ(keltod_lines_with(" exit="), runs + 1) << keltod_->log();
}

// keltod.exe killed while win-quorl types for it, slowly: its job ends the backend (the typing
// stops where it was), and the keltod started after it answers the next request.
TEST_F(WinePeer, KilledKeltodLeavesNoBackendAndTheRestartedOneAnswers) {
  focus_window();
  const std::string slow = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string backend_run = "win-quorl.exe type --delay 250 -- " + slow;
  RunResult held;
  std::thread requester([&] { held = drive({"type", "--delay", "250", "--", slow}); });
  // Typing, so running in its job (not merely started).
  const bool typing = eventually([&] { return !window_text().empty(); }, 60s);
  const std::vector<pid_t> backends = processes_with(backend_run);
  if (!typing || backends.empty()) {
    requester.join();
    FAIL() << "the backend never typed: " << held.err << keltod_->log();
  }
  keltod_->kill();
  EXPECT_TRUE(eventually([&] { return processes_with(backend_run).empty(); }, 30s)) << "the backend outlived keltod.exe";
  const std::string stopped = window_text();
  std::this_thread::sleep_for(1s);  // four more characters, were it still typing
  EXPECT_EQ(window_text(), stopped);
  EXPECT_LT(stopped.size(), slow.size()) << stopped;
  EXPECT_TRUE(slow.starts_with(stopped)) << stopped;

  start_keltod();
  requester.join();
  EXPECT_EQ(held.status, 1) << held.out;
  EXPECT_NE(held.err.find("keltod stopped while the backend was running this request"), std::string::npos) << held.err;
  focus_window();
  const RunResult next = drive({"type", "next"});
  EXPECT_EQ(next.status, 0) << next.err << keltod_->log();
  EXPECT_TRUE(window_shows("next")) << window_text();
}

}  // namespace
}  // namespace kelto::drive
