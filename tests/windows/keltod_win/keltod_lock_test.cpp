// One keltod per home on Windows (LockFileEx): a second one is refused with the holder's pid,
// the reader's probe sees Missing, Serving (with the pid) and Free, and a killed holder's lock
// is free again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "daemon_lock.hpp"
#include "exec/daemon_state.hpp"
#include "fixture.hpp"

namespace kelto::keltod {
namespace {

using namespace std::chrono_literals;
using exec::daemon_state::Serving;
using testing::TempFolder;

std::string lock_of(const TempFolder& home) {
  ::CreateDirectoryW(testing::wide(home.path() + "/drive").c_str(), nullptr);
  ::CreateDirectoryW(testing::wide(home.path() + "/drive/keltod").c_str(), nullptr);
  return exec::daemon_state::lock_path(home.path());
}

TEST(DaemonLock, ASecondKeltodIsRefusedWithTheHoldersPid) {
  TempFolder home;
  const std::string path = lock_of(home);
  EXPECT_EQ(exec::daemon_state::serving_daemon(home.path()).state, Serving::State::Missing);

  auto first = DaemonLock::take(path, home.path());
  ASSERT_TRUE(first) << first.error();
  const auto serving = exec::daemon_state::serving_daemon(home.path());
  EXPECT_EQ(serving.state, Serving::State::Serving) << serving.why;
  EXPECT_EQ(serving.pid, static_cast<pid_t>(::GetCurrentProcessId()));

  auto second = DaemonLock::take(path, home.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another keltod (pid " + std::to_string(::GetCurrentProcessId()) + ") is serving " +
                                home.path() + "; stop it first");

  { auto gone = std::move(*first); }
  EXPECT_EQ(exec::daemon_state::serving_daemon(home.path()).state, Serving::State::Free);
  auto again = DaemonLock::take(path, home.path());
  EXPECT_TRUE(again) << again.error();
}

// What the child started by the next test does: takes the lock and waits to be killed.
TEST(DaemonLock, HolderForTheKilledHolderTest) {
  const char* home = std::getenv("KELTOD_TEST_LOCK_HOME");
  if (!home) GTEST_SKIP() << "run by KilledHoldersLockIsFree";
  auto lock = DaemonLock::take(exec::daemon_state::lock_path(home), home);
  ASSERT_TRUE(lock) << lock.error();
  ::Sleep(INFINITE);
}

TEST(DaemonLock, KilledHoldersLockIsFree) {
  TempFolder home;
  const std::string path = lock_of(home);
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTOD_TEST_LOCK_HOME", testing::wide(home.path()).c_str()));
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=DaemonLock.HolderForTheKilledHolderTest";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ::SetEnvironmentVariableW(L"KELTOD_TEST_LOCK_HOME", nullptr);
  // The child holds the lock once the probe says so, with its own pid.
  Serving seen;
  for (int i = 0; i < 600; ++i) {
    seen = exec::daemon_state::serving_daemon(home.path());
    if (seen.state == Serving::State::Serving && seen.pid) break;
    ::Sleep(50);
  }
  EXPECT_EQ(seen.state, Serving::State::Serving);
  EXPECT_EQ(seen.pid, static_cast<pid_t>(pi.dwProcessId));
  auto refused = DaemonLock::take(path, home.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("(pid " + std::to_string(pi.dwProcessId) + ")"), std::string::npos) << refused.error();

  ASSERT_TRUE(::TerminateProcess(pi.hProcess, 9));
  ::WaitForSingleObject(pi.hProcess, 30'000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_EQ(exec::daemon_state::serving_daemon(home.path()).state, Serving::State::Free);
  auto mine = DaemonLock::take(path, home.path());
  EXPECT_TRUE(mine) << mine.error();
}

}  // namespace
}  // namespace kelto::keltod
