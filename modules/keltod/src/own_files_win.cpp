// keltod's own files on Windows: every open is of the entry itself (FILE_FLAG_OPEN_REPARSE_POINT),
// so that a symbolic link or a junction put in a file's place is refused, never followed, and a
// file counts as keltod's only when its owner is this user (support::trust on its descriptor).

#include <windows.h>

#include "own_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/trust.hpp"
#include "support/wide.hpp"
#include "support/win_acl.hpp"
#include "support/win32.hpp"

namespace kelto::keltod {

namespace {

using support::win32::UniqueHandle;

std::string last_error_text() { return support::os_error_text(support::win32::last_errno()); }

OwnFileError os_fault(const std::string& path, int err) {
  return OwnFileError{err == ENOENT || err == ENOTDIR, false,
                      support::quoted_literal(path) + ": " + support::os_error_text(err)};
}

std::uint64_t epoch_ms(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr std::uint64_t kEpoch = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  return ticks > kEpoch ? (ticks - kEpoch) / 10'000 : 0;
}

// What an open handle is, for a message; none when it is a regular file.
std::optional<std::string> not_a_file(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link (a reparse point)";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  if (::GetFileType(h) != FILE_TYPE_DISK) return "a device or a pipe";
  return std::nullopt;
}

// Why the entry at `path` is not this user's, or none.
std::optional<std::string> foreign_owner(const std::string& path) {
  auto fault = support::trust::entry_fault(path);
  if (fault && fault->kind == support::trust::Fault::Kind::Owner) return fault->display() + ", so keltod did not write it";
  return std::nullopt;
}

// Opens a file of keltod's own state: the entry itself, a regular file of this user.
std::expected<UniqueHandle, OwnFileError> open_own(const std::string& path, DWORD access, DWORD disposition) {
  // Made private to this user when it is made here (the nonce store).
  auto security = support::win_acl::private_security(false);
  if (!security) return std::unexpected(os_fault(path, support::win32::errno_of(static_cast<DWORD>(security.error()))));
  UniqueHandle h(::CreateFileW(support::utf16(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, security->get(),
                               disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(os_fault(path, support::win32::last_errno()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(os_fault(path, support::win32::last_errno()));
  if (auto what = not_a_file(h.get(), info)) {
    return std::unexpected(OwnFileError{false, false, support::quoted_literal(path) + " is " + *what + ", not a file keltod wrote"});
  }
  if (auto foreign = foreign_owner(path)) return std::unexpected(OwnFileError{false, false, *foreign});
  return h;
}

}  // namespace

std::optional<Entry> look(const std::string& path) {
  UniqueHandle h(::CreateFileW(support::utf16(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  Entry e;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    e.kind = Entry::Kind::Link;
    e.what = "a link (a reparse point)";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    e.kind = Entry::Kind::Folder;
    e.what = "a folder";
  } else if (::GetFileType(h.get()) == FILE_TYPE_DISK) {
    e.kind = Entry::Kind::File;
    e.what = "a file";
  } else {
    e.what = "a device or a pipe";
  }
  e.mtime_ms = epoch_ms(info.ftLastWriteTime);
  const auto foreign = foreign_owner(path);
  e.own = !foreign;
  if (foreign) e.what = *foreign;
  return e;
}

std::expected<void, std::string> make_private_dirs(const std::string& dir) {
  // Each missing folder after the drive, private to this user (a protected access list that its
  // contents inherit).
  const std::size_t from = dir.size() >= 2 && dir[1] == ':' ? 3 : 1;
  for (std::size_t i = from; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/' && dir[i] != '\\') continue;
    const std::string prefix = dir.substr(0, i);
    if (prefix.empty() || prefix.back() == '/' || prefix.back() == '\\' || support::is_directory(prefix)) continue;
    auto security = support::win_acl::private_security(true);
    if (!security) {
      return std::unexpected("cannot make " + prefix + ": " +
                             support::os_error_text(support::win32::errno_of(static_cast<DWORD>(security.error()))));
    }
    if (!::CreateDirectoryW(support::utf16(prefix).c_str(), security->get()) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected("cannot make " + prefix + ": " + last_error_text());
    }
  }
  return {};
}

bool rename_file(const std::string& from, const std::string& to) {
  return ::MoveFileExW(support::utf16(from).c_str(), support::utf16(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::expected<void, std::string> create_new(const std::string& path, std::string_view text) {
  auto security = support::win_acl::private_security(false);
  if (!security) return std::unexpected(support::os_error_text(support::win32::errno_of(static_cast<DWORD>(security.error()))));
  UniqueHandle h(::CreateFileW(support::utf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, security->get(),
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(last_error_text());
  DWORD written = 0;
  if (!::WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size()) {
    const std::string why = last_error_text();
    h.reset();
    ::DeleteFileW(support::utf16(path).c_str());
    return std::unexpected(why);
  }
  return {};
}

std::expected<std::string, OwnFileError> read_own(const std::string& path, std::size_t limit) {
  if (auto foreign = foreign_owner(path)) return std::unexpected(OwnFileError{false, false, *foreign});
  auto text = support::read_file(path, limit);
  if (text) return std::move(*text);
  const auto& e = text.error();
  if (e.kind == support::ReadError::Kind::TooLarge) {
    return std::unexpected(OwnFileError{false, true, support::quoted_literal(path) + " is larger than " +
                                                         std::to_string(limit) + " bytes"});
  }
  if (e.kind == support::ReadError::Kind::NotRegular) {
    return std::unexpected(OwnFileError{false, false, support::quoted_literal(path) + " is not a file keltod wrote"});
  }
  return std::unexpected(os_fault(path, e.errnum));
}

std::expected<void, OwnFileError> append_own(const std::string& path, std::string_view text, std::string_view header) {
  auto h = open_own(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!h) return std::unexpected(h.error());
  LARGE_INTEGER size{};
  std::string data(text);
  if (::GetFileSizeEx(h->get(), &size) && size.QuadPart == 0) data = std::string(header) + data;
  DWORD written = 0;
  if (!::WriteFile(h->get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    return std::unexpected(os_fault(path, support::win32::last_errno()));
  }
  return {};
}

std::expected<void, OwnFileError> truncate_own(const std::string& path, std::size_t size) {
  auto h = open_own(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(h->get(), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h->get())) {
    return std::unexpected(os_fault(path, support::win32::last_errno()));
  }
  return {};
}

Followed follow(const std::string& path) {
  UniqueHandle h(::CreateFileW(support::utf16(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return {Followed::Kind::Missing, last_error_text()};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return {Followed::Kind::Missing, last_error_text()};
  const bool file = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(h.get()) == FILE_TYPE_DISK;
  return {file ? Followed::Kind::File : Followed::Kind::NotFile, {}};
}

std::expected<bool, std::string> same_file(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path) -> std::expected<BY_HANDLE_FILE_INFORMATION, std::string> {
    UniqueHandle h(::CreateFileW(support::utf16(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_error_text());
    return info;
  };
  const auto want = identity(a);
  if (!want) return std::unexpected(want.error());
  const auto named = identity(b);
  return named && named->dwVolumeSerialNumber == want->dwVolumeSerialNumber &&
         named->nFileIndexHigh == want->nFileIndexHigh && named->nFileIndexLow == want->nFileIndexLow;
}

}  // namespace kelto::keltod
