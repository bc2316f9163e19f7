#include "win32/files.hpp"

#include <windows.h>

#include <random>

#include "support/text.hpp"
#include "support/win_acl.hpp"
#include "win32/wide.hpp"

namespace kelto::win_quorl::win32 {

namespace {

std::string error_text(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf ? std::wstring(buf, n) : L"unknown error";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
  return utf8_lossy(text) + " (os error " + std::to_string(err) + ")";
}

Failure cannot_write(const std::string& path, DWORD err) {
  return fail("cannot write " + support::message_quoted(path, '"') + ": " + error_text(err));
}

Failure refuse(const std::string& path, const char* kind) {
  return fail("refusing to replace " + support::message_quoted(path, '"') + ": it is " + kind +
              ", and -o replaces regular files only");
}

}  // namespace

Result<void> check_target(const std::string& path) {
  const std::wstring w = utf16(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return std::unexpected(cannot_write(path, err));
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(refuse(path, "a symbolic link or junction"));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(refuse(path, "a directory"));
  // A device (NUL, CON, COM1) has attributes too: only a disk file is a regular file.
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(cannot_write(path, GetLastError()));
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (type != FILE_TYPE_DISK) return std::unexpected(refuse(path, "a device"));
  return {};
}

Result<void> write_whole(const std::string& path, const std::string& data) {
  const auto slash = path.find_last_of("\\/");
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return std::unexpected(usage("-o needs a file name, not a directory"));
  if (auto r = check_target(path); !r) return r;
  // The file is private to its owner from its creation; the move keeps its descriptor.
  auto security = support::win_acl::private_security();
  if (!security) return std::unexpected(cannot_write(path, static_cast<DWORD>(security.error())));
  std::random_device rd;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring tmp;
  for (int tries = 0; tries < 16 && h == INVALID_HANDLE_VALUE; ++tries) {
    char name[32];
    std::snprintf(name, sizeof name, ".%08x%08x.tmp", rd(), rd());
    tmp = utf16((slash == std::string::npos ? "" : dir) + "." + base + name);
    // CREATE_NEW: a name that something else took meanwhile (a link included) is never opened.
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security->get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(cannot_write(path, GetLastError()));
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1U << 24));
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(tmp.c_str());
      return std::unexpected(cannot_write(path, err));
    }
    done += wrote;
  }
  CloseHandle(h);
  // A last look, then one move: a regular file at the name is replaced, nothing else is.
  if (auto r = check_target(path); !r) {
    DeleteFileW(tmp.c_str());
    return r;
  }
  if (!MoveFileExW(tmp.c_str(), utf16(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return std::unexpected(cannot_write(path, err));
  }
  return {};
}

bool stdout_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

namespace {

bool write_handle(HANDLE h, const std::string& bytes) {
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring w = utf16(bytes);
    std::size_t done = 0;
    while (done < w.size()) {
      DWORD wrote = 0;
      if (!WriteConsoleW(h, w.data() + done, static_cast<DWORD>(w.size() - done), &wrote, nullptr) || wrote == 0) {
        return false;
      }
      done += wrote;
    }
    return true;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 24));
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

}  // namespace

bool write_stdout(const std::string& bytes) { return write_handle(GetStdHandle(STD_OUTPUT_HANDLE), bytes); }

void write_stderr(const std::string& text) { (void)write_handle(GetStdHandle(STD_ERROR_HANDLE), text); }

}  // namespace kelto::win_quorl::win32
