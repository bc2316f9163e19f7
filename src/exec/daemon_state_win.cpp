// The Windows side of the daemon's state: the lock that a serving keltod holds is probed with
// LockFileEx, as keltod takes it (modules/keltod/src/daemon_lock_win.cpp).
#include <windows.h>

#include <charconv>
#include <climits>

#include "exec/daemon_state.hpp"
#include "support/text.hpp"
#include "win32/wide.hpp"

namespace kelto::exec::daemon_state {

namespace {

// The byte keltod locks: past the end of the file, so that the pid at its start stays readable.
constexpr DWORD kLockOffsetLow = 0;
constexpr DWORD kLockOffsetHigh = 1;  // 4 GiB

std::optional<pid_t> pid_in(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(v);
}

}  // namespace

Serving serving_daemon(const std::string& home) {
  Serving out;
  const std::string path = lock_path(home);
  // Opened as keltod shares it (read and write, never delete), and a reparse point as itself.
  HANDLE h = ::CreateFileW(win_quorl::win32::utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      out.state = Serving::State::Missing;
    } else {
      out.why = "cannot open " + support::quoted_literal(path) + ": os error " + std::to_string(code);
    }
    return out;
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    out.why = support::quoted_literal(path) + " is not a regular file";
    return out;
  }
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    at = OVERLAPPED{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    (void)::UnlockFileEx(h, 0, 1, 0, &at);
    out.state = Serving::State::Free;
    return out;
  }
  if (const DWORD code = ::GetLastError(); code != ERROR_LOCK_VIOLATION) {
    out.why = "cannot probe the lock " + support::quoted_literal(path) + ": os error " + std::to_string(code);
    return out;
  }
  out.state = Serving::State::Serving;
  char buf[32];
  DWORD n = 0;
  OVERLAPPED from{};
  if (::ReadFile(h, buf, sizeof buf, &n, &from) && n > 0) out.pid = pid_in(std::string_view(buf, n));
  return out;
}

}  // namespace kelto::exec::daemon_state
