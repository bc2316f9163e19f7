// ssh-keygen.exe for Wine, which has none: it hands its work to this machine's own
// /usr/bin/ssh-keygen, so that what the tests sign and verify is signed and verified for real.
// Wine starts a Unix program for CreateProcess on its path, but hands it neither the standard
// handles it was given nor gives back its end or its status: /bin/sh runs ssh-keygen with its
// standard streams in files beside a name of this run's own and writes the status to another,
// which this waits for, then passes the streams on. Arguments that are Windows paths (C:\...,
// Z:/...) are given as the Unix paths Wine maps them to.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

using UnixName = char*(CDECL*)(LPCWSTR);

std::string unix_path(const std::wstring& path) {
  static const auto convert =
      reinterpret_cast<UnixName>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return {};
  char* text = convert(path.c_str());
  if (!text) return {};
  std::string out = text;
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

std::string utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The word as the shell reads it back: in single quotes, each ' written as '\''.
std::string sh_word(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void put(const std::wstring& path, const std::string& bytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  ::CloseHandle(h);
}

// Copies the file at `path` to the standard stream `which`, and removes it.
void pass_on(const std::wstring& path, DWORD which) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  char buf[65536];
  DWORD n = 0, written = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) ::WriteFile(::GetStdHandle(which), buf, n, &written, nullptr);
  ::CloseHandle(h);
  ::DeleteFileW(path.c_str());
}

bool windows_path(const std::wstring& a) {
  return a.size() >= 3 && ((a[0] >= L'A' && a[0] <= L'Z') || (a[0] >= L'a' && a[0] <= L'z')) && a[1] == L':' &&
         (a[2] == L'\\' || a[2] == L'/');
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  const std::wstring base = std::wstring(tmp, n) + L"ssh-keygen-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64());
  const std::wstring status = base + L".status";
  const std::string unix_base = unix_path(base);
  if (unix_base.empty()) return 255;
  const std::string status_unix = unix_base + ".status";
  // Standard input, all of it, into a file for ssh-keygen to read.
  std::string input;
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) input.append(buf, got);
  put(base + L".in", input);
  std::string script = "/usr/bin/ssh-keygen";
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    const std::string u = windows_path(a) ? unix_path(a) : utf8(a);
    script += " " + sh_word(u.empty() ? utf8(a) : u);
  }
  script += " <" + sh_word(unix_base + ".in") + " >" + sh_word(unix_base + ".out") + " 2>" + sh_word(unix_base + ".err");
  script += "; echo $? > " + sh_word(status_unix + ".part") + " && mv " + sh_word(status_unix + ".part") + " " +
            sh_word(status_unix);
  // The command line of a Unix program is split by Wine as a Windows one is: the script goes as
  // one quoted word, its own double quotes and backslashes escaped.
  const int wn = ::MultiByteToWideChar(CP_UTF8, 0, script.data(), static_cast<int>(script.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wn), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, script.data(), static_cast<int>(script.size()), wide.data(), wn);
  std::wstring line = L"/bin/sh -c \"";
  for (const wchar_t c : wide) {
    if (c == L'"' || c == L'\\') line += L'\\';
    line += c;
  }
  line += L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 255;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // ssh-keygen takes milliseconds; a minute is far past any run of it.
  for (int i = 0; i < 6000; ++i) {
    HANDLE h = ::CreateFileW(status.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      char code[16] = {};
      ::ReadFile(h, code, sizeof code - 1, &got, nullptr);
      ::CloseHandle(h);
      ::DeleteFileW(status.c_str());
      pass_on(base + L".out", STD_OUTPUT_HANDLE);
      pass_on(base + L".err", STD_ERROR_HANDLE);
      ::DeleteFileW((base + L".in").c_str());
      return std::atoi(code);
    }
    ::Sleep(10);
  }
  return 255;
}
