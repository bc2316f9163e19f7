// The drive channel's files on Windows: folders and files made private to their owner, files
// replaced with MoveFileExW, retried for a while when another process holds the target open
// (Windows refuses the replace then), and the requester's pipes looked at for a hang-up.

#include <io.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "exec/drive_channel.hpp"
#include "exec/drive_channel_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/trust.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"
#include "support/win_acl.hpp"

#include <bcrypt.h>

namespace kelto::exec::drive_channel {

namespace {

using support::win32::last_errno;
using support::win32::UniqueHandle;

// How long a replace is retried while another process holds the target open.
constexpr auto kReplaceRetryBound = std::chrono::seconds(2);

bool is_separator(char c) { return c == '/' || c == '\\'; }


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
    // What the channel creates is private from the start: a protected access list for this
    // user alone (SYSTEM and the Administrators keep theirs), inherited by what goes in it.
    auto security = support::win_acl::private_security(true);
    if (!security) return std::unexpected(support::win32::errno_of(static_cast<DWORD>(security.error())));
    if (!::CreateDirectoryW(support::utf16(prefix).c_str(), security->get())) {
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
  return files::with_part_suffix(path, noise, "/\\");
}

// `path` made absolute, with '\\' separators.
std::wstring full_path(const std::string& path) {
  const std::wstring wide = support::utf16(path);
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring out(n, L'\0');
  const DWORD m = ::GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  out.resize(m < n ? m : 0);
  return out.empty() ? wide : out;
}

// Renames the open file `h` onto `path`, replacing what is there, with POSIX semantics
// (FileRenameInfoEx, Windows 10 1607 and later): a reader that shares delete keeps the old file
// open and does not hold the replace off. False where the system refuses or does not know the
// request (Wine 8 does not).
bool rename_replacing(HANDLE h, const std::wstring& path) {
  constexpr DWORD kReplaceIfExists = 0x1;
  constexpr DWORD kPosixSemantics = 0x2;
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  // The request takes the system's own form of the path.
  const std::wstring name = path.starts_with(L"\\\\") ? L"\\??\\UNC" + path.substr(1) : L"\\??\\" + path;
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // Flags shares its place with ReplaceIfExists, FileRenameInfo's member.
  const DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  return ::SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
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
    return "cannot check the drive channel directory " + fault->display();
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
  auto security = support::win_acl::private_security(false);
  if (!security) return std::unexpected(support::win32::errno_of(static_cast<DWORD>(security.error())));
  for (int attempt = 0; !h; ++attempt) {
    auto name = part_path(path);
    if (!name) return std::unexpected(name.error());
    tmp = std::move(*name);
    h.reset(::CreateFileW(support::utf16(tmp).c_str(), GENERIC_WRITE | DELETE, 0, security->get(), CREATE_NEW,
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
  // POSIX semantics first (Windows 10 1607 and later): the target is replaced even while a
  // reader that shares delete holds it open, and that reader keeps reading the old file.
  if (rename_replacing(h.get(), full_path(path))) return {};
  if (!::CloseHandle(h.release())) return fail(last_errno());
  // Otherwise (an older system, or a reader that does not share delete) MoveFileExW, which a
  // reader without FILE_SHARE_DELETE holds off until it closes the target: retried, with
  // growing pauses, within a bound.
  const std::wstring wpath = support::utf16(path);
  const auto give_up = std::chrono::steady_clock::now() + kReplaceRetryBound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD e = ::GetLastError();
    // A folder at the target is no file held open: it never lets go.
    if (e == ERROR_ACCESS_DENIED && support::is_directory(path)) return fail(EISDIR);
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= give_up) return fail(support::win32::errno_of(e));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace files {

namespace {

// The far end of the pipe `h` has closed: its state, as NtQueryInformationFile's
// FilePipeLocalInformation gives it, is "closing" (or "disconnected").
bool pipe_reader_gone(HANDLE h) {
  struct PipeLocalInformation {
    ULONG type, configuration, max_instances, instances, inbound_quota, read_available, outbound_quota,
        write_available, state, end;
  } info{};
  using Query = LONG(NTAPI*)(HANDLE, void*, void*, ULONG, int);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return false;
  struct {
    LONG status;
    ULONG_PTR information;
  } io{};
  constexpr int kFilePipeLocalInformation = 24;
  if (query(h, &io, &info, sizeof info, kFilePipeLocalInformation) < 0) return false;
  constexpr ULONG kDisconnected = 1, kClosing = 4;
  return info.state == kClosing || info.state == kDisconnected;
}

}  // namespace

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

// A pipe whose reader has gone is in the closing state (the pipe's local information, which
// anonymous pipes have too); a console or a file has no reader to lose. A descriptor that is
// not open is dropped from the watch.
RequesterWatch::RequesterWatch(std::vector<int> fds, const std::string& responses_dir) : fds_(std::move(fds)) {
  const HANDLE h = ::FindFirstChangeNotificationW(support::utf16(responses_dir).c_str(), FALSE,
                                                  FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (h != INVALID_HANDLE_VALUE) changes_ = reinterpret_cast<std::intptr_t>(h);
}

RequesterWatch::~RequesterWatch() {
  if (changes_ != -1) ::FindCloseChangeNotification(reinterpret_cast<HANDLE>(changes_));
}

bool RequesterWatch::hung_up(std::chrono::milliseconds wait) {
  if (changes_ != -1) {
    const auto h = reinterpret_cast<HANDLE>(changes_);
    if (::WaitForSingleObject(h, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0) (void)::FindNextChangeNotification(h);
  } else {
    std::this_thread::sleep_for(wait);
  }
  bool gone = false;
  std::erase_if(fds_, [&](int fd) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return true;
    if (::GetFileType(h) != FILE_TYPE_PIPE) return false;
    if (pipe_reader_gone(h)) gone = true;
    return false;
  });
  return gone;
}

}  // namespace files

}  // namespace kelto::exec::drive_channel
