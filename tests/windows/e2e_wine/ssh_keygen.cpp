// ssh-keygen.exe for a Wine prefix, which has none: it hands its arguments, its standard
// streams and its exit status to this machine's own /usr/bin/ssh-keygen, so that what the
// Windows programs sign and verify under Wine is signed and verified for real. The tests put it
// where Windows' OpenSSH puts the real one (%SystemRoot%\System32\OpenSSH).
//
// Wine starts a Unix program that CreateProcessW names, but hands back no process handle
// (nothing can wait for it or read its status) and cannot give it a Windows pipe as a stream.
// So the program runs under /bin/sh in a private folder of this run's own: its input from a
// file that holds what came on our standard input, its output and errors into files, and its
// status written last, under its final name by a rename. The folder's change notification tells
// when the status is there; then both outputs are passed on and the status is ours. Arguments
// that are Windows paths (C:\…, Z:/…) become the Unix paths they name.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/wide.hpp"
#include "support/windows_command_line.hpp"

namespace {

constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
// The most that is passed on either way (ssh-keygen's input is a claim, its answers a few
// lines), and how long the stand-in waits: the real program may run for 60 s (coreutils'
// timeout ends it then, and kills it 5 s later).
constexpr std::size_t kStreamLimit = 1 << 20;
constexpr auto kWaitLimit = std::chrono::seconds(75);
// $0 is the folder, $1 the program, the rest its arguments.
constexpr const char* kScript =
    "umask 077; d=$0; timeout -k 5 60 \"$@\" <\"$d/in\" >\"$d/out\" 2>\"$d/err\"; "
    "echo $? >\"$d/status.part\" && mv \"$d/status.part\" \"$d/status\"";

using ToUnix = char*(CDECL*)(LPCWSTR);
using ToDos = WCHAR*(CDECL*)(LPCSTR);

void say(const std::string& text) {
  const std::string line = "ssh-keygen (Wine stand-in): " + text + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

bool write_all(HANDLE h, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &n, nullptr) || n == 0) return false;
    at += n;
  }
  return true;
}

// Everything from `h` up to its end, or none past `limit` bytes or on an error other than the
// end of a pipe.
std::optional<std::string> read_all(HANDLE h, std::size_t limit) {
  std::string bytes;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return std::nullopt;
    }
    if (n == 0) break;
    if (bytes.size() + n > limit) return std::nullopt;
    bytes.append(buf, n);
  }
  return bytes;
}

std::optional<std::string> read_file(const std::wstring& path, std::size_t limit) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto bytes = read_all(h, limit);
  ::CloseHandle(h);
  return bytes;
}

bool write_new_file(const std::wstring& path, const std::string& bytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = write_all(h, bytes);
  return ::CloseHandle(h) && ok;
}

bool windows_path(const std::wstring& arg) {
  const bool drive = arg.size() >= 3 && ((arg[0] >= L'A' && arg[0] <= L'Z') || (arg[0] >= L'a' && arg[0] <= L'z')) &&
                     arg[1] == L':' && (arg[2] == L'\\' || arg[2] == L'/');
  return drive || arg.starts_with(L"\\\\?\\");
}

// This run's folder under the temporary folder, made new (so that it is nobody else's).
std::optional<std::wstring> make_run_folder() {
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring dir = std::wstring(tmp, n) + L"ssh-keygen-standin-" + std::to_wstring(::GetCurrentProcessId()) +
                             L"-" + std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt);
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

class RunFolder {
 public:
  explicit RunFolder(std::wstring dir) : dir_(std::move(dir)) {}
  ~RunFolder() {
    for (const wchar_t* name : {L"in", L"out", L"err", L"status", L"status.part"}) ::DeleteFileW(file(name).c_str());
    ::RemoveDirectoryW(dir_.c_str());
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::wstring& dir() const { return dir_; }
  std::wstring file(const wchar_t* name) const { return dir_ + L"\\" + name; }

 private:
  std::wstring dir_;
};

// The status the shell wrote, once it is there, waiting on the folder's change notification.
std::optional<int> await_status(const RunFolder& run) {
  HANDLE change = ::FindFirstChangeNotificationW(run.dir().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  if (change == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  std::optional<int> status;
  for (;;) {
    if (auto text = read_file(run.file(L"status"), 16)) {
      const auto end = text->find_first_not_of("0123456789");
      if (end > 0 && end != std::string::npos && (*text)[end] == '\n' && end <= 3) status = std::stoi(text->substr(0, end));
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::WaitForSingleObject(change, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) break;
    if (!::FindNextChangeNotification(change)) break;
  }
  ::FindCloseChangeNotification(change);
  return status;
}

std::optional<std::string> unix_path(ToUnix to_unix, const std::wstring& path) {
  char* p = to_unix(path.c_str());
  if (p == nullptr) return std::nullopt;
  std::string out = p;
  ::HeapFree(::GetProcessHeap(), 0, p);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto to_unix =
      reinterpret_cast<ToUnix>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
  const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (to_unix == nullptr || to_dos == nullptr) {
    say("this is no Windows program: it runs the host's ssh-keygen under Wine only");
    return 255;
  }
  const auto dir = make_run_folder();
  if (!dir) {
    say("no folder of its own under the temporary folder");
    return 255;
  }
  const RunFolder run(*dir);
  const auto unix_dir = unix_path(to_unix, run.dir());
  if (!unix_dir) {
    say("no Unix path for the temporary folder");
    return 255;
  }

  std::vector<std::string> args{"-c", kScript, *unix_dir, kSshKeygen};
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (!windows_path(arg)) {
      args.push_back(kelto::support::utf8_lossy(arg));
      continue;
    }
    auto path = unix_path(to_unix, arg);
    if (!path) {
      say("no Unix path for argument " + std::to_string(i) + ": " + kelto::support::utf8_lossy(arg));
      return 255;
    }
    args.push_back(std::move(*path));
  }
  WCHAR* dos_sh = to_dos("/bin/sh");
  if (dos_sh == nullptr) {
    say("/bin/sh has no path in this prefix");
    return 255;
  }
  const std::wstring shell = dos_sh;
  ::HeapFree(::GetProcessHeap(), 0, dos_sh);
  const auto line = kelto::support::windows_command_line(kelto::support::utf8_lossy(shell), args);
  if (!line) {
    say(line.error());
    return 255;
  }

  // What comes on standard input, whole, before the program starts (none from a console).
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string input;
  if (in != nullptr && in != INVALID_HANDLE_VALUE && ::GetFileType(in) != FILE_TYPE_CHAR) {
    auto got = read_all(in, kStreamLimit);
    if (!got) {
      say("standard input could not be read whole (at most " + std::to_string(kStreamLimit) + " bytes)");
      return 255;
    }
    input = std::move(*got);
  }
  if (!write_new_file(run.file(L"in"), input)) {
    say("could not keep standard input for ssh-keygen");
    return 255;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring wline = kelto::support::utf16(*line);
  if (!::CreateProcessW(shell.c_str(), wline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    say("could not start " + kelto::support::utf8_lossy(shell) + ": error " + std::to_string(::GetLastError()));
    return 255;
  }
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  if (pi.hThread) ::CloseHandle(pi.hThread);

  const auto status = await_status(run);
  if (!status) {
    say("ssh-keygen did not finish within " + std::to_string(kWaitLimit.count()) + " s");
    return 255;
  }
  const auto out = read_file(run.file(L"out"), kStreamLimit);
  const auto err = read_file(run.file(L"err"), kStreamLimit);
  if (!out || !err) {
    say("ssh-keygen's output could not be read back whole");
    return 255;
  }
  const bool passed = write_all(::GetStdHandle(STD_ERROR_HANDLE), *err) && write_all(::GetStdHandle(STD_OUTPUT_HANDLE), *out);
  return passed ? *status : 255;
}
