// A stand-in for win-quorl that keltod's tests run through the drive channel:
//   echo WORD...   writes each word on a line of its own (UTF-8) and "to stderr" on standard
//                  error, and exits with 7
//   hold DIR       starts `child DIR`, writes its own pid to DIR/backend.pid, and waits for ever
//   child DIR      writes its pid to DIR/child.pid and waits for ever
// Every run appends a line to the file that KELTOD_TEST_RUNS names, so that a test can tell
// whether anything ran.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void write(HANDLE h, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void put(const std::wstring& path, const std::string& text, bool append) {
  HANDLE h = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  write(h, text);
  ::CloseHandle(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t runs[MAX_PATH];
  if (const DWORD n = ::GetEnvironmentVariableW(L"KELTOD_TEST_RUNS", runs, MAX_PATH); n > 0 && n < MAX_PATH) {
    put(runs, (argc > 1 ? utf8(argv[1]) : std::string("-")) + "\n", true);
  }
  const std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"echo") {
    std::string out;
    for (int i = 2; i < argc; ++i) out += utf8(argv[i]) + "\n";
    write(::GetStdHandle(STD_OUTPUT_HANDLE), out);
    write(::GetStdHandle(STD_ERROR_HANDLE), "to stderr\n");
    return 7;
  }
  if ((verb == L"hold" || verb == L"child") && argc > 2) {
    const std::wstring dir = argv[2];
    if (verb == L"hold") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\" child \"" + dir + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
    }
    put(dir + (verb == L"hold" ? L"\\backend.pid" : L"\\child.pid"), std::to_string(::GetCurrentProcessId()), false);
    ::Sleep(INFINITE);
  }
  return 2;
}
