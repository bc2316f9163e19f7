#include <windows.h>

#include "daemon_lock.hpp"
#include "exec/daemon_state_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/win32.hpp"
#include "support/win_acl.hpp"
#include "support/wide.hpp"

namespace kelto::keltod {

namespace {

std::string code_text(DWORD code) { return "os error " + std::to_string(code); }

HANDLE handle_of(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// The byte that is locked: far past the end of the file, because Windows' locks keep others
// from reading what they cover and the pid at the start must stay readable. The probe of
// exec::daemon_state::serving_daemon takes the same byte shared.
OVERLAPPED lock_byte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(exec::daemon_state::kWindowsLockOffset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(exec::daemon_state::kWindowsLockOffset >> 32);
  return at;
}

}  // namespace

DaemonLock& DaemonLock::operator=(DaemonLock&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(handle_of(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

DaemonLock::~DaemonLock() {
  if (native_ != -1) ::CloseHandle(handle_of(native_));
}

std::expected<DaemonLock, std::string> DaemonLock::take(const std::string& path, const std::string& home) {
  // Others may open it to read the pid and to probe the lock; a reparse point in its place is
  // opened as itself and refused below, never followed.
  auto security = support::win_acl::private_security(false);
  if (!security) {
    return std::unexpected("cannot make the lock " + path + ": " +
                           support::os_error_text(support::win32::errno_of(static_cast<DWORD>(security.error()))));
  }
  HANDLE h = ::CreateFileW(support::utf16(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, security->get(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) {
      // Only a keltod that took it before the sharing rules were these could hold it so.
      return std::unexpected(held_by_other("", home));
    }
    return std::unexpected("cannot open the lock " + path + ": " + code_text(code));
  }
  DaemonLock lock(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::unexpected("refusing to serve: the lock " + support::quoted_literal(path) + " is not a regular file");
  }
  OVERLAPPED at = lock_byte();
  BOOL locked = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  for (int tries = 0; !locked && ::GetLastError() == ERROR_LOCK_VIOLATION && tries < 50; ++tries) {
    ::Sleep(10);
    at = lock_byte();
    locked = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  }
  if (!locked) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION) return std::unexpected("cannot lock " + path + ": " + code_text(code));
    char buf[32];
    DWORD n = 0;
    OVERLAPPED from{};
    std::string other;
    if (::ReadFile(h, buf, sizeof buf, &n, &from)) other.assign(buf, n);
    return std::unexpected(held_by_other(other, home));
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  LARGE_INTEGER zero{};
  DWORD written = 0;
  if (::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && ::SetEndOfFile(h)) {
    (void)::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  return lock;
}

}  // namespace kelto::keltod
