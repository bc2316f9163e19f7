// The daemon's lock and session record on Windows: the lock is a LockFileEx range
// (kWindowsLockOffset) that a serving keltod holds exclusively and a probe tries to share
// without waiting; the record is read like any small file and judged by the trust rule.

#include <cerrno>

#include "exec/daemon_state.hpp"
#include "exec/daemon_state_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/trust.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::exec::daemon_state {

using support::win32::UniqueHandle;

Serving serving_daemon(const std::string& home) {
  Serving out;
  const std::string path = lock_path(home);
  // Opened as itself (never through a reparse point), sharing everything with the daemon.
  UniqueHandle h(::CreateFileW(support::utf16(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const int e = support::win32::last_errno();
    if (e == ENOENT || e == ENOTDIR) {
      out.state = Serving::State::Missing;
      return out;
    }
    out.why = "cannot open " + support::quoted_literal(path) + ": " + support::os_error_text(e);
    return out;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    out.why = "cannot look at " + support::quoted_literal(path) + ": " + support::os_error_text(support::win32::last_errno());
    return out;
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    out.why = support::quoted_literal(path) + " is not a regular file";
    return out;
  }
  if (auto fault = support::trust::entry_fault(path)) {
    out.why = fault->display();
    return out;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kWindowsLockOffset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(kWindowsLockOffset >> 32);
  if (::LockFileEx(h.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    (void)::UnlockFileEx(h.get(), 0, 1, 0, &at);
    out.state = Serving::State::Free;
    return out;
  }
  const DWORD e = ::GetLastError();
  if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
    out.why = "cannot probe the lock " + support::quoted_literal(path) + ": " +
              support::os_error_text(support::win32::errno_of(e));
    return out;
  }
  out.state = Serving::State::Serving;
  char buf[32];
  DWORD n = 0;
  OVERLAPPED start{};
  if (::ReadFile(h.get(), buf, sizeof buf, &n, &start) && n > 0) out.pid = parse_pid(std::string_view(buf, n));
  return out;
}

std::expected<SessionRecord, std::string> read_session(const std::string& home) {
  const std::string path = session_path(home);
  const std::string shown = support::quoted_literal(path);
  if (auto fault = support::trust::entry_fault(path)) return std::unexpected(fault->display());
  auto text = support::read_file(path, kSessionFileLimit);
  if (!text) {
    if (text.error().kind == support::ReadError::Kind::TooLarge) return std::unexpected(shown + " is larger than 64 KiB");
    if (text.error().kind == support::ReadError::Kind::NotRegular) return std::unexpected(shown + " is not a regular file");
    return std::unexpected("cannot open " + shown + ": " + text.error().display());
  }
  auto rec = parse_session(*text);
  if (!rec) return std::unexpected(shown + ": " + rec.error());
  return rec;
}

}  // namespace kelto::exec::daemon_state
