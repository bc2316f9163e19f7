// The lock that stands in for a serving keltod, on Windows: the LockFileEx range that keltod.exe
// holds (exec::daemon_state::kWindowsLockOffset), this process's pid at the file's start. keltod
// started for a test (the Keltod fixture) is the keltod suite's own, and is not here.

#include <io.h>

#include <filesystem>
#include <stdexcept>

#include "common/drive_fixtures.hpp"
#include "exec/daemon_state_files.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::testing {

DaemonLock::DaemonLock(const std::string& home, std::optional<uid_t> owner) {
  if (owner) throw std::runtime_error("no other accounts' locks on Windows");
  const std::string dir = home + "\\drive\\keltod";
  std::filesystem::create_directories(std::filesystem::path(support::utf16(dir)));
  const std::string path = dir + "\\lock";
  const HANDLE h = ::CreateFileW(support::utf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd_ < 0) {
    ::CloseHandle(h);
    throw std::runtime_error("cannot keep " + path);
  }
  auto fail = [this](const std::string& why) {
    release();
    throw std::runtime_error(why);
  };
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(exec::daemon_state::kWindowsLockOffset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(exec::daemon_state::kWindowsLockOffset >> 32);
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) fail(path + " is held already");
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD n = 0;
  if (!::SetEndOfFile(h) || !::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr) || n != pid.size()) {
    fail("cannot write the pid into " + path);
  }
}

DaemonLock::~DaemonLock() { release(); }

void DaemonLock::release() {
  if (fd_ < 0) return;
  ::_close(fd_);  // closing the handle lets go of its lock
  fd_ = -1;
}

}  // namespace kelto::testing
