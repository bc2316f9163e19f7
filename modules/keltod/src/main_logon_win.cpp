// keltodw.exe: keltod started without a window, for the logon task. keltod.exe is a console
// program: started by the Task Scheduler, Windows gives it a console window of its own, which
// stays on the user's desktop and stops keltod when closed. keltodw.exe is a program of the
// Windows subsystem, which gets no console, and starts keltod.exe beside it with
// CREATE_NO_WINDOW: a console with no window, which keltod and every console program it starts
// (the backend, ssh-keygen.exe, schtasks.exe) share, so that nothing ever shows one.
//
// Its arguments go to keltod.exe as they came. It waits for keltod and exits with keltod's
// status, so that the task's last result is keltod's. keltod runs in a job that ends it when
// keltodw.exe ends (the task stopped, or ended by the Task Scheduler), and its own backends'
// jobs sit inside that one. Standard handles that keltodw.exe was given (over SSH, or
// redirected) are passed on; at logon there are none, and keltod's messages go nowhere:
// `keltod check` says what keltod would refuse.

#include <windows.h>

#include <string>

namespace {

// What follows the program's name in this process's command line, exactly as written: the
// name is a quoted run up to the next double quote or a run up to the first blank (the rule
// for the first word, which has no escapes).
const wchar_t* arguments_of(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

void say(const std::wstring& text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const std::wstring line = L"keltodw: " + text + L"\n";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), n, nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int, wchar_t**) {
  std::wstring self(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0 || n >= self.size()) {
    say(L"cannot find its own program (error " + std::to_wstring(::GetLastError()) + L")");
    return 1;
  }
  self.resize(n);
  const std::wstring keltod = self.substr(0, self.find_last_of(L"\\/") + 1) + L"keltod.exe";
  std::wstring line = L"\"" + keltod + L"\"";
  if (const wchar_t* args = arguments_of(::GetCommandLineW()); *args) line += L" " + std::wstring(args);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  const HANDLE given[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                          ::GetStdHandle(STD_ERROR_HANDLE)};
  bool inherit = false;
  for (HANDLE h : given) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE && ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      inherit = true;
    }
  }
  if (inherit) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = given[0];
    si.hStdOutput = given[1];
    si.hStdError = given[2];
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(keltod.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    say(L"cannot start " + keltod + L" (error " + std::to_wstring(::GetLastError()) + L")");
    return 1;
  }
  // keltod ends with this process. A job that cannot be had leaves keltod serving on its own
  // until the user logs off, which is still a windowless keltod.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !::AssignProcessToJobObject(job, pi.hProcess)) {
      say(L"keltod runs outside a job of its own (error " + std::to_wstring(::GetLastError()) +
          L"): stopping the task leaves it running");
    }
  }
  if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    say(L"cannot start " + keltod + L" (error " + std::to_wstring(::GetLastError()) + L")");
    ::TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  if (job) ::CloseHandle(job);
  return static_cast<int>(code);
}
