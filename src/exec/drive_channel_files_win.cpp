// The drive channel's files on Windows: folders and files made private to their owner, files
// replaced with MoveFileExW, retried for a while when another process holds the target open
// (Windows refuses the replace then), and the requester's pipes looked at for a hang-up.

#include <io.h>

#include <cerrno>
#include <thread>

#include "exec/drive_channel.hpp"
#include "exec/drive_channel_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/trust.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

#include <bcrypt.h>

namespace kelto::exec::drive_channel {

namespace {

using support::win32::last_errno;
using support::win32::UniqueHandle;

// How long a replace is retried while another process holds the target open.
constexpr auto kReplaceRetryBound = std::chrono::seconds(2);

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The security for what the channel creates: a protected DACL for this user alone (SYSTEM and
// the Administrators keep theirs). Given by support/win_acl once this build carries it; until
// then what is made inherits its folder's rights, as the fleet home's own are.
SECURITY_ATTRIBUTES* private_security() { return nullptr; }

// Makes the folders of `dir` that are missing; an existing folder is fine, an existing file is ENOTDIR.
std::expected<void, int> make_dirs(const std::string& dir) {
  // After a drive ("C:\") or a share's root there is nothing to make.
  std::size_t from = 0;
  if (dir.size() >= 2 && dir[1] == ':') from = 2;
  for (std::size_t i = from + 1; i <= dir.size(); ++i) {
    if (i != dir.size() && !is_separator(dir[i])) continue;
    if (is_separator(dir[i - 1])) continue;
    const std::string prefix = dir.substr(0, i);
    if (prefix.starts_with("\\\\") && std::count_if(prefix.begin(), prefix.end(), is_separator) < 4) continue;
    if (!::CreateDirectoryW(support::utf16(prefix).c_str(), private_security())) {
      const int e = last_errno();
      if (e != EEXIST && e != EACCES) return std::unexpected(e);
      if (!support::is_directory(prefix)) return std::unexpected(e == EEXIST ? ENOTDIR : e);
    }
  }
  return {};
}

// The path with its last extension replaced by "<random>.part", so that nobody who knows the
// target's name (a request id is guessable) can have a file or a link waiting at the temporary one.
std::expected<std::string, int> part_path(const std::string& path) {
  unsigned char noise[8];
  if (::BCryptGenRandom(nullptr, noise, sizeof noise, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return std::unexpected(EIO);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".";
  for (const unsigned char b : noise) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 0xF];
  }
  suffix += ".part";
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= name_start) return path + suffix;
  return path.substr(0, dot) + suffix;
}

}  // namespace

std::optional<std::string> private_dir_fault(const std::string& dir) {
  if (!support::is_directory(dir)) {
    // Missing, or something else in the way, which the writer reports when it gets there.
    return std::nullopt;
  }
  const auto fault = support::trust::entry_fault(dir);
  if (!fault) return std::nullopt;
  if (fault->kind == support::trust::Fault::Kind::Unchecked) {
    return "cannot check the drive channel directory " + support::quoted_literal(dir) + ": " +
           support::os_error_text(fault->errnum);
  }
  return "the drive channel is open to other users: " + fault->display() + "; " + fault->fix() + " fixes it";
}

std::expected<void, int> write_atomic(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) {
    if (auto made = make_dirs(path.substr(0, slash)); !made) return made;
  }
  // CREATE_NEW: whatever already sits at the name (a planted link above all) is never opened;
  // a clash with another random name is only retried a few times.
  std::string tmp;
  UniqueHandle h;
  for (int attempt = 0; !h; ++attempt) {
    auto name = part_path(path);
    if (!name) return std::unexpected(name.error());
    tmp = std::move(*name);
    h.reset(::CreateFileW(support::utf16(tmp).c_str(), GENERIC_WRITE, 0, private_security(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      const int e = last_errno();
      if (e != EEXIST || attempt == 3) return std::unexpected(e);
    }
  }
  const std::wstring wtmp = support::utf16(tmp);
  auto fail = [&](int errnum) -> std::expected<void, int> {
    h.reset();
    (void)::DeleteFileW(wtmp.c_str());
    return std::unexpected(errnum);
  };
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) return fail(last_errno());
    bytes.remove_prefix(n);
  }
  if (!::CloseHandle(h.release())) return fail(last_errno());
  // A reader that opened the target without FILE_SHARE_DELETE holds the replace off until it
  // closes it: retried, with growing pauses, within a bound.
  const std::wstring wpath = support::utf16(path);
  const auto give_up = std::chrono::steady_clock::now() + kReplaceRetryBound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD e = ::GetLastError();
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= give_up) return fail(support::win32::errno_of(e));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace files {

bool exists(const std::string& path) {
  return ::GetFileAttributesW(support::utf16(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<void, int> remove(const std::string& path) {
  if (!::DeleteFileW(support::utf16(path).c_str())) return std::unexpected(last_errno());
  return {};
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE h = ::FindFirstFileExW(support::utf16(dir + "\\*").c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(support::utf8_lossy(name));
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return names;
}

// A pipe whose reader has gone answers PeekNamedPipe with a broken pipe; a console or a file
// has no reader to lose. A descriptor that is not open is dropped from the watch.
bool RequesterWatch::hung_up(std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  bool gone = false;
  std::erase_if(fds_, [&](int fd) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return true;
    if (::GetFileType(h) != FILE_TYPE_PIPE) return false;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, nullptr, nullptr) && ::GetLastError() == ERROR_BROKEN_PIPE) {
      gone = true;
    }
    return false;
  });
  return gone;
}

}  // namespace files

}  // namespace kelto::exec::drive_channel
