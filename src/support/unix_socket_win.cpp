// Windows: no display server listens on a Unix socket, so there is nobody to connect to; a
// process's name is its image's file name.

#include <cerrno>

#include "support/unix_socket.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::support {

std::expected<UnixConnection, UnixConnectError> connect_unix(const std::string&) {
  return std::unexpected(UnixConnectError{UnixConnectError::Step::Socket, ENOSYS});
}

std::string process_name(pid_t pid) {
  if (pid <= 0) return {};
  win32::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return {};
  wchar_t buf[MAX_PATH];
  DWORD n = MAX_PATH;
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf, &n)) return {};
  std::wstring_view path(buf, n);
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) path.remove_prefix(slash + 1);
  return utf8_lossy(path);
}

}  // namespace kelto::support
