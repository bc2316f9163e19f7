// keltod.exe under Wine, run as a user runs it: a request placed in the channel by the
// serve-local side's own code is run by the stand-in backend and answered; a second keltod is
// refused; a stale request and one that was answered before are refused and nothing runs; and
// keltod killed while the backend runs leaves no backend (its job ended it), and the restarted
// keltod answers the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "exec/daemon_state.hpp"
#include "exec/drive_auth.hpp"
#include "exec/drive_channel.hpp"
#include "fixture.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::keltod {
namespace {

using namespace std::chrono_literals;
namespace channel = exec::drive_channel;
using exec::daemon_state::Serving;
using testing::TempFolder;

std::string beside_me(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return support::utf8_lossy(dir + name);
}

std::string slurp(const std::string& path) { return support::read_file(path, 1 << 20).value_or(""); }

// One keltod.exe serving `home`, its standard error in a file, ended by its handle.
class Keltod {
 public:
  // `program` beside this test (keltod.exe, or keltodw.exe that starts it), with extra
  // creation flags.
  Keltod(const std::string& home, const std::string& runs, std::vector<std::string> extra = {},
         const wchar_t* program = KELTOD_EXE, DWORD flags = 0)
      : log_(home + "/keltod-" + std::to_string(++count_) + ".log") {
    std::vector<std::string> args = {"--home", home};
    if (std::find(extra.begin(), extra.end(), "--signed-only") == extra.end()) {
      args.push_back("--allow-unsigned");
    } else {
      extra.erase(std::find(extra.begin(), extra.end(), "--signed-only"));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE log = ::CreateFileW(support::utf16(log_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    support::win32::SpawnOptions options;
    options.env = {{"KELTO_DRIVE_BACKEND", backend()}, {"KELTOD_TEST_RUNS", runs}};
    options.job = false;  // killed alone, as when it crashes: what ends its backend is its own job
    options.flags = flags;
    auto null_in = support::win32::null_device(false);
    auto child = support::win32::spawn(beside_me(program), args, null_in->get(), log, log, options);
    ::CloseHandle(log);
    EXPECT_TRUE(child) << "keltod.exe did not start: " << (child ? 0 : child.error());
    if (child) child_ = std::move(*child);
  }
  ~Keltod() { kill(); }

  static std::string backend() { return beside_me(KELTOD_STANDIN_BACKEND); }

  void kill() {
    if (!child_.process) return;
    ::TerminateProcess(child_.process.get(), 9);
    ::WaitForSingleObject(child_.process.get(), 30'000);
    child_.process.reset();
  }
  // Its exit status once it has ended by itself within `limit`, else none.
  std::optional<DWORD> exited(std::chrono::milliseconds limit) {
    if (::WaitForSingleObject(child_.process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(child_.process.get(), &code);
    return code;
  }
  DWORD pid() const { return child_.pid; }
  std::string log() const { return slurp(log_); }

 private:
  static inline int count_ = 0;
  std::string log_;
  support::win32::Child child_;
};

// Waits until keltod holds the lock of `home`.
bool serving(const std::string& home) {
  for (int i = 0; i < 600; ++i) {
    if (exec::daemon_state::serving_daemon(home).state == Serving::State::Serving) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Whether the process `pid` is gone within `limit`.
bool ends_within(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class KeltodExe : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    ASSERT_TRUE(::CreateDirectoryW(support::utf16(home_).c_str(), nullptr));
    runs_ = dir_.path() + "/runs";
  }
  channel::DriveRequest ask(std::vector<std::string> args) {
    return channel::request(Keltod::backend(), std::move(args), std::string("studio"), std::nullopt);
  }
  std::expected<channel::DriveResponse, std::string> send(const channel::DriveRequest& req) {
    if (auto s = channel::submit(home_, req); !s) return std::unexpected(s.error());
    return channel::await_response(home_, req.id, 60s);
  }

  TempFolder dir_;
  std::string home_;
  std::string runs_;
};

TEST_F(KeltodExe, RunsTheBackendForARequestAndAnswers) {
  Keltod keltod(home_, runs_);
  ASSERT_TRUE(serving(home_)) << keltod.log();
  const auto served = exec::daemon_state::serving_daemon(home_);
  EXPECT_EQ(served.pid, static_cast<pid_t>(keltod.pid()));
  // The record that a program outside the desktop session (win-quorl check over SSH) reads.
  const auto session = exec::daemon_state::served_session(home_);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->pid, static_cast<pid_t>(keltod.pid()));

  auto resp = send(ask({"echo", "héllo & ß", "日本 🙂", "a \"q\" \\"}));
  ASSERT_TRUE(resp) << resp.error() << "\n" << keltod.log();
  EXPECT_FALSE(resp->daemon_error) << *resp->daemon_error;
  EXPECT_EQ(resp->out, "héllo & ß\n日本 🙂\na \"q\" \\\n");
  EXPECT_EQ(resp->err, "to stderr\n");
  EXPECT_EQ(resp->exit_code, 7);
  EXPECT_EQ(slurp(runs_), "echo\n");
  EXPECT_NE(keltod.log().find("signature=unsigned exit=7"), std::string::npos) << keltod.log();
}

// Waiting on the channel's change notification, an idle keltod takes no processor time at all.
TEST_F(KeltodExe, IdleItUsesNoProcessorTime) {
  Keltod keltod(home_, runs_);
  ASSERT_TRUE(serving(home_)) << keltod.log();
  auto answered = send(ask({"echo", "warm"}));  // past its start-up, and its first request
  ASSERT_TRUE(answered) << answered.error();
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, keltod.pid());
  ASSERT_NE(h, nullptr);
  auto cpu = [&] {
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(h, &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return ticks(kernel) + ticks(user);
  };
  // A keltod that polled would be charged processor time in every window. One stray tick of
  // Wine's own (another process of the prefix starting, the notice of the answer's collection)
  // may fall in one window; never in most of them.
  int quiet = 0;
  std::string seen;
  for (int window = 0; window < 3; ++window) {
    const auto before = cpu();
    std::this_thread::sleep_for(2s);
    const auto used = cpu() - before;
    if (used == 0) ++quiet;
    seen += " " + std::to_string(used / 10'000) + " ms";
  }
  EXPECT_GT(cpu(), 0u) << "no processor time reported at all";
  EXPECT_GE(quiet, 2) << "keltod used processor time while nothing came, in 2 s windows:" << seen;
  ::CloseHandle(h);
}

TEST_F(KeltodExe, ASecondKeltodIsRefusedWithTheHoldersPid) {
  Keltod first(home_, runs_);
  ASSERT_TRUE(serving(home_)) << first.log();
  Keltod second(home_, runs_);
  const auto code = second.exited(60s);
  ASSERT_TRUE(code) << "the second keltod still runs: " << second.log();
  EXPECT_EQ(*code, 1u);
  EXPECT_NE(second.log().find("another keltod (pid " + std::to_string(first.pid()) + ") is serving"), std::string::npos)
      << second.log();
  // The first one still serves.
  auto resp = send(ask({"echo", "still"}));
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->out, "still\n");
}

TEST_F(KeltodExe, AStaleRequestAndOneAnsweredBeforeAreRefusedAndNothingRuns) {
  Keltod keltod(home_, runs_, {"--skew", "300"});
  ASSERT_TRUE(serving(home_)) << keltod.log();
  auto stale = ask({"echo", "late"});
  stale.created_ms -= 400'000;
  auto refused = send(stale);
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(refused->daemon_error);
  EXPECT_NE(refused->daemon_error->find("past the 300 s window"), std::string::npos) << *refused->daemon_error;

  // Run once, answered and collected; the same request placed again never runs again.
  const auto once = ask({"echo", "once"});
  auto first = send(once);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->out, "once\n");
  auto again = send(once);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->daemon_error);
  EXPECT_NE(again->daemon_error->find("already answered"), std::string::npos) << *again->daemon_error;
  EXPECT_EQ(slurp(runs_), "echo\n");  // the one run of "once"
}

TEST_F(KeltodExe, KilledMidRunLeavesNoBackendAndTheRestartedKeltodAnswers) {
  const std::string marks = dir_.path() + "/marks";
  ASSERT_TRUE(::CreateDirectoryW(support::utf16(marks).c_str(), nullptr));
  auto keltod = std::make_unique<Keltod>(home_, runs_);
  ASSERT_TRUE(serving(home_)) << keltod->log();
  const auto held = ask({"hold", marks});
  ASSERT_TRUE(channel::submit(home_, held));
  std::string backend_pid, child_pid;
  for (int i = 0; i < 600 && (backend_pid.empty() || child_pid.empty()); ++i) {
    std::this_thread::sleep_for(50ms);
    backend_pid = slurp(marks + "/backend.pid");
    child_pid = slurp(marks + "/child.pid");
  }
  ASSERT_FALSE(backend_pid.empty()) << keltod->log();
  ASSERT_FALSE(child_pid.empty()) << keltod->log();
  EXPECT_FALSE(ends_within(std::stoul(backend_pid), 200ms));  // running, until keltod goes

  keltod->kill();
  EXPECT_TRUE(ends_within(std::stoul(backend_pid), 20s)) << "the backend outlived keltod";
  EXPECT_TRUE(ends_within(std::stoul(child_pid), 20s)) << "the backend's child outlived keltod";

  keltod = std::make_unique<Keltod>(home_, runs_);
  ASSERT_TRUE(serving(home_)) << keltod->log();
  // The interrupted request is answered as such, never run again.
  auto interrupted = channel::await_response(home_, held.id, 60s);
  ASSERT_TRUE(interrupted) << interrupted.error() << "\n" << keltod->log();
  ASSERT_TRUE(interrupted->daemon_error);
  EXPECT_NE(interrupted->daemon_error->find("interrupted"), std::string::npos) << *interrupted->daemon_error;
  auto next = send(ask({"echo", "next"}));
  ASSERT_TRUE(next) << next.error() << "\n" << keltod->log();
  EXPECT_EQ(next->out, "next\n");
  EXPECT_EQ(lines(slurp(runs_)), 3u);  // hold, its child, and next
}

}  // namespace
}  // namespace kelto::keltod

namespace kelto::keltod {
namespace {

// Signed requests, signed and verified by this machine's own ssh-keygen through the stand-in
// ssh-keygen.exe, found where Windows keeps OpenSSH.
class SignedRequests : public KeltodExe {
 protected:
  void SetUp() override {
    KeltodExe::SetUp();
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring openssh = std::wstring(system, n) + L"\\OpenSSH";
    ::CreateDirectoryW(openssh.c_str(), nullptr);
    const std::wstring installed = openssh + L"\\ssh-keygen.exe";
    if (!::CopyFileW(support::utf16(beside_me(KELTOD_SSH_KEYGEN)).c_str(), installed.c_str(), FALSE)) {
      ASSERT_NE(::GetFileAttributesW(installed.c_str()), INVALID_FILE_ATTRIBUTES) << ::GetLastError();
    }
    key_ = dir_.path() + "/key";
    stranger_ = dir_.path() + "/stranger";
    for (const auto* k : {&key_, &stranger_}) {
      auto made = support::run_capture("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", *k},
                                       std::nullopt, 60s);
      ASSERT_TRUE(made && support::exit_code_of(made->wait_status, -1) == 0) << "ssh-keygen -t failed";
    }
    ASSERT_TRUE(::CreateDirectoryW(support::utf16(home_ + "/config").c_str(), nullptr));
    TempFolder::put(home_ + "/config/allowed_signers", "studio " + slurp(key_ + ".pub"));
  }
  channel::DriveRequest signed_by(const std::string& key, std::vector<std::string> args,
                                  std::uint64_t issued_at = exec::drive_auth::now_secs()) {
    const std::string nonce = exec::drive_auth::new_nonce();
    auto sig = exec::drive_auth::sign(key, "studio", issued_at, nonce, args);
    EXPECT_TRUE(sig) << (sig ? "" : sig.error());
    return channel::request(Keltod::backend(), std::move(args), std::string("studio"),
                            exec::drive_auth::SigWire{nonce, sig.value_or(""), issued_at});
  }
  std::string key_, stranger_;
};

TEST_F(SignedRequests, OnlyAFreshRequestSignedByAnAllowedKeyRunsAndOnlyOnce) {
  Keltod keltod(home_, runs_, {"--signed-only", "--skew", "300"});
  ASSERT_TRUE(serving(home_)) << keltod.log();

  const auto good = signed_by(key_, {"echo", "signed"});
  auto ran = send(good);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(ran->daemon_error) << *ran->daemon_error << "\n" << keltod.log();
  EXPECT_EQ(ran->out, "signed\n");
  EXPECT_NE(keltod.log().find("signature=verified exit=7"), std::string::npos) << keltod.log();

  // The same claim again, under a new request id: its nonce was seen.
  auto replay = good;
  replay.id = channel::new_id();
  const std::vector<std::pair<channel::DriveRequest, std::string>> refused = {
      {replay, "nonce already used"},
      {signed_by(stranger_, {"echo", "stranger"}), "did not verify"},
      {signed_by(key_, {"echo", "old"}, exec::drive_auth::now_secs() - 1000), "outside the 300 s window"},
      {channel::request(Keltod::backend(), {"echo", "unsigned"}, std::string("studio"), std::nullopt),
       "unsigned request refused"},
  };
  for (const auto& [req, why] : refused) {
    auto answer = send(req);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->daemon_error) << why;
    EXPECT_NE(answer->daemon_error->find(why), std::string::npos) << *answer->daemon_error;
  }
  EXPECT_EQ(slurp(runs_), "echo\n");  // the one good request, and nothing else
}

// The whole peer side: kelto-drive.exe --serve-local, as a forced SSH command runs it, places the
// signed request, keltod.exe runs the backend, and serve-local hands back its output and status.
TEST_F(SignedRequests, ServeLocalRelaysWhatTheBackendSaid) {
  Keltod keltod(home_, runs_, {"--signed-only"});
  ASSERT_TRUE(serving(home_)) << keltod.log();
  const std::vector<std::string> args = {"echo", "héllo & ß", "日本 🙂"};
  const auto issued = exec::drive_auth::now_secs();
  const std::string nonce = exec::drive_auth::new_nonce();
  auto sig = exec::drive_auth::sign(key_, "studio", issued, nonce, args);
  ASSERT_TRUE(sig) << sig.error();
  std::vector<std::string> line = {"--serve-local", "--actor", "studio", "--issued-at", std::to_string(issued),
                                   "--nonce", nonce, "--sig", exec::drive_auth::armor_encode(*sig), "--"};
  line.insert(line.end(), args.begin(), args.end());
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTO_HOME", support::utf16(home_).c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTO_DRIVE_BACKEND", support::utf16(Keltod::backend()).c_str()));
  auto got = support::run_capture(beside_me(KELTO_DRIVE_EXE), line, std::nullopt, 120s);
  ::SetEnvironmentVariableW(L"KELTO_HOME", nullptr);
  ::SetEnvironmentVariableW(L"KELTO_DRIVE_BACKEND", nullptr);
  ASSERT_TRUE(got) << "kelto-drive.exe did not run";
  EXPECT_EQ(support::exit_code_of(got->wait_status, -1), 7) << got->err << "\n" << keltod.log();
  EXPECT_EQ(got->out, "héllo & ß\n日本 🙂\n");
  EXPECT_EQ(got->err, "to stderr\n");
  EXPECT_NE(keltod.log().find("signature=verified exit=7"), std::string::npos) << keltod.log();
}

// The titles of the visible console windows on this desktop (Windows' class and Wine's) that
// name one of keltod's programs (a console window's title is its program's path).
std::vector<std::string> keltod_console_windows() {
  std::vector<std::string> found;
  ::EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        wchar_t klass[64] = {};
        ::GetClassNameW(h, klass, 64);
        if ((wcscmp(klass, L"ConsoleWindowClass") == 0 || wcscmp(klass, L"WineConsoleClass") == 0) &&
            ::IsWindowVisible(h)) {
          wchar_t title[512] = {};
          ::GetWindowTextW(h, title, 512);
          std::wstring lower(title);
          for (auto& c : lower) c = static_cast<wchar_t>(::towlower(c));
          if (lower.find(L"keltod") != std::wstring::npos) {
            reinterpret_cast<std::vector<std::string>*>(p)->push_back(support::utf8_lossy(title));
          }
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Whether `ask` holds within `limit`, looked at every 50 ms.
template <class F>
bool within(std::chrono::milliseconds limit, F ask) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ask()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ask();
}

// keltodw.exe, which the logon task starts: keltod.exe serves with no console window, neither
// its own nor its backend's, and ends when keltodw.exe is ended (the task stopped).
TEST_F(KeltodExe, TheWindowlessStartServesWithNoConsoleWindowAndKeltodEndsWithIt) {
  // keltod.exe started with a console of its own shows its window, as the Task Scheduler shows it.
  {
    Keltod shown(home_, runs_, {}, KELTOD_EXE, CREATE_NEW_CONSOLE);
    ASSERT_TRUE(serving(home_)) << shown.log();
    EXPECT_TRUE(within(20s, [] { return !keltod_console_windows().empty(); })) << "no console window to be seen";
  }
  ASSERT_TRUE(within(20s, [] { return keltod_console_windows().empty(); }));

  const std::string marks = dir_.path() + "/marks";
  ASSERT_TRUE(::CreateDirectoryW(support::utf16(marks).c_str(), nullptr));
  // Started with no console, as the Task Scheduler starts it.
  Keltod start(home_, runs_, {}, KELTODW_EXE, DETACHED_PROCESS);
  ASSERT_TRUE(serving(home_)) << start.log();
  // The one serving is keltod.exe, started by keltodw.exe.
  const auto served = exec::daemon_state::serving_daemon(home_);
  ASSERT_TRUE(served.pid);
  EXPECT_NE(static_cast<DWORD>(*served.pid), start.pid());
  auto resp = send(ask({"echo", "héllo 🙂"}));
  ASSERT_TRUE(resp) << resp.error() << "\n" << start.log();
  EXPECT_EQ(resp->exit_code, 7);
  EXPECT_EQ(resp->out, "héllo 🙂\n");
  // A backend that keeps running, a console program that keltod started.
  ASSERT_TRUE(channel::submit(home_, ask({"hold", marks})));
  std::string backend_pid;
  ASSERT_TRUE(within(30s, [&] { return !(backend_pid = slurp(marks + "/backend.pid")).empty(); })) << start.log();
  const auto windows = keltod_console_windows();
  EXPECT_TRUE(windows.empty()) << windows.front();

  start.kill();
  EXPECT_TRUE(ends_within(static_cast<DWORD>(*served.pid), 20s)) << "keltod outlived keltodw.exe";
  EXPECT_TRUE(ends_within(std::stoul(backend_pid), 20s)) << "the backend outlived keltodw.exe";
}

namespace outside {

// What win-quorl.exe said and its status.
struct Said {
  DWORD code = 0;
  std::string out;
  std::string err;
};

// win-quorl.exe run with `args` on a window station of its own, as a service or an SSH
// session runs it: outside the interactive desktop, with KELTO_HOME naming `home`.
Said win_quorl_outside(const std::string& home, const std::string& folder, const std::wstring& args) {
  static int count = 0;
  const std::wstring station = L"kelto-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
  HWINSTA ws = ::CreateWindowStationW(station.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
  EXPECT_NE(ws, nullptr) << ::GetLastError();
  HWINSTA mine = ::GetProcessWindowStation();
  ::SetProcessWindowStation(ws);
  HDESK desk = ::CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ::SetProcessWindowStation(mine);
  EXPECT_NE(desk, nullptr) << ::GetLastError();

  const std::string out_path = folder + "/check-" + std::to_string(count) + ".out";
  const std::string err_path = folder + "/check-" + std::to_string(count) + ".err";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = ::CreateFileW(support::utf16(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = ::CreateFileW(support::utf16(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ::SetEnvironmentVariableW(L"KELTO_HOME", support::utf16(home).c_str());
  std::wstring where = station + L"\\Default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = where.data();
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = err;
  const std::wstring program = support::utf16(beside_me(L"..\\..\\backends\\windows\\win-quorl.exe"));
  std::wstring line = L"\"" + program + L"\" " + args;
  PROCESS_INFORMATION pi{};
  Said said;
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 60'000), WAIT_OBJECT_0);
    ::GetExitCodeProcess(pi.hProcess, &said.code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "win-quorl.exe did not start: " << ::GetLastError();
  }
  ::CloseHandle(out);
  ::CloseHandle(err);
  ::SetEnvironmentVariableW(L"KELTO_HOME", nullptr);
  if (desk) ::CloseDesktop(desk);
  if (ws) ::CloseWindowStation(ws);
  said.out = slurp(out_path);
  said.err = slurp(err_path);
  return said;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace outside

// Outside the interactive desktop win-quorl drives nothing itself: its check answers from the
// record of the keltod that serves the user's session, and fails when none does.
TEST_F(KeltodExe, WinQuorlCheckOutsideTheDesktopAnswersFromTheServingKeltodsRecord) {
  using outside::has;
  // The window station is not the interactive one, and no keltod serves yet.
  auto said = outside::win_quorl_outside(home_, dir_.path(), L"check");
  EXPECT_EQ(said.code, 4u) << said.out << said.err;
  EXPECT_TRUE(has(said.out, "fail desktop: kelto-test-")) << said.out;
  EXPECT_TRUE(has(said.out, "not the interactive WinSta0")) << said.out;
  EXPECT_TRUE(has(said.out, "fail keltod: no keltod serves ")) << said.out;
  EXPECT_TRUE(has(said.err, "win-quorl: cannot drive this desktop: ")) << said.err;

  auto keltod = std::make_unique<Keltod>(home_, runs_);
  ASSERT_TRUE(serving(home_)) << keltod->log();
  const std::string pid = std::to_string(keltod->pid());
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(keltod->pid(), &session));
  said = outside::win_quorl_outside(home_, dir_.path(), L"check");
  EXPECT_EQ(said.code, 0u) << said.out << said.err;
  EXPECT_TRUE(has(said.out, "ok keltod: pid " + pid + " serves session " + std::to_string(session) +
                                " (this process is outside it)\n"))
      << said.out;
  EXPECT_TRUE(has(said.out, "warn desktop: kelto-test-")) << said.out;
  EXPECT_TRUE(has(said.out, "warn keyboard commands: not checked from here: type, key run in session ")) << said.out;
  EXPECT_FALSE(has(said.out, "fail ")) << said.out;
  said = outside::win_quorl_outside(home_, dir_.path(), L"check --json");
  EXPECT_EQ(said.code, 0u) << said.out << said.err;
  EXPECT_TRUE(has(said.out, "\"keltod\":{\"pid\":" + pid + ",\"session\":" + std::to_string(session) + "}")) << said.out;
  EXPECT_TRUE(has(said.out, "\"interactive\":false")) << said.out;

  // A record that the serving keltod did not write is no answer.
  auto record = exec::daemon_state::read_session(home_);
  ASSERT_TRUE(record) << record.error();
  record->pid += 4;
  ASSERT_TRUE(exec::daemon_state::write_session(home_, *record));
  said = outside::win_quorl_outside(home_, dir_.path(), L"check");
  EXPECT_EQ(said.code, 4u) << said.out << said.err;
  EXPECT_TRUE(has(said.out, "fail keltod: the session record of ")) << said.out;
  EXPECT_TRUE(has(said.out, "but keltod (pid " + pid + ") serves it (restart keltod)")) << said.out;

  // Once keltod has gone, its lock is free: nobody serves, whatever the record says.
  keltod->kill();
  said = outside::win_quorl_outside(home_, dir_.path(), L"check");
  EXPECT_EQ(said.code, 4u) << said.out << said.err;
  EXPECT_TRUE(has(said.out, "fail keltod: no keltod serves ")) << said.out;
  EXPECT_FALSE(has(said.out, "ok keltod")) << said.out;
}

}  // namespace
}  // namespace kelto::keltod
