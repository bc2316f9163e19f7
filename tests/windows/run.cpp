#include "windows/run.hpp"

#include <windows.h>

#include <chrono>
#include <cwctype>
#include <thread>

#include "win32/wide.hpp"

namespace kelto::win_quorl::testing {

namespace {

// One argument as CommandLineToArgvW reads it back.
std::wstring quote(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  q.append(slashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

std::wstring command_line(const std::wstring& exe, const std::vector<std::wstring>& args) {
  std::wstring line = quote(exe);
  for (const auto& a : args) line += L" " + quote(a);
  return line;
}

std::wstring program() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return dir + WIN_QUORL_EXE;
}

void drain(HANDLE h, std::string* into) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
}

}  // namespace

std::wstring wide(const std::string& utf8) { return win32::utf16(utf8); }
std::string narrow(const std::wstring& text) { return win32::utf8_lossy(text); }

Ran quorl(const std::vector<std::wstring>& args, const wchar_t* desktop) {
  const std::wstring exe = program();
  std::wstring line = command_line(exe, args);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  CreatePipe(&out_r, &out_w, &sa, 0);
  CreatePipe(&err_r, &err_w, &sa, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  std::wstring place = desktop ? desktop : L"";
  if (desktop) si.lpDesktop = place.data();
  PROCESS_INFORMATION pi{};
  Ran r;
  // Wine, just restarted, now and then fails a start with an internal error: a few tries.
  BOOL started = FALSE;
  for (int tries = 0; tries < 5 && !started; ++tries) {
    if (tries > 0) Sleep(200);
    started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi);
  }
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(null_in);
  if (!started) {
    r.err = "cannot start " + narrow(exe) + ": error " + std::to_string(GetLastError());
    CloseHandle(out_r);
    CloseHandle(err_r);
    return r;
  }
  std::thread a(drain, out_r, &r.out), b(drain, err_r, &r.err);
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.status = static_cast<int>(code);
  } else {
    TerminateProcess(pi.hProcess, 255);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  a.join();
  b.join();
  CloseHandle(out_r);
  CloseHandle(err_r);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}

Loaded quorl_modules(const std::vector<std::wstring>& args) {
  const std::wstring exe = program();
  std::wstring line = command_line(exe, args);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null_io = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = null_io;
  PROCESS_INFORMATION pi{};
  Loaded r;
  const BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &si, &pi);
  CloseHandle(null_io);
  if (!started) return r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < end) {
    DEBUG_EVENT ev{};
    if (!WaitForDebugEvent(&ev, 1000)) continue;
    DWORD how = DBG_CONTINUE;
    switch (ev.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (ev.u.CreateProcessInfo.hFile) CloseHandle(ev.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (ev.u.LoadDll.hFile) {
          wchar_t path[MAX_PATH] = {};
          const DWORD n = GetFinalPathNameByHandleW(ev.u.LoadDll.hFile, path, MAX_PATH, 0);
          if (n > 0 && n < MAX_PATH) {
            std::wstring name(path, n);
            name.erase(0, name.find_last_of(L"\\/") + 1);
            for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
            r.modules.push_back(name);
          }
          CloseHandle(ev.u.LoadDll.hFile);
        }
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The loader's breakpoint is the debugger's; any other exception is the program's own.
        if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) how = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        r.status = static_cast<int>(ev.u.ExitProcess.dwExitCode);
        exited = true;
        break;
      default:
        break;
    }
    ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, how);
  }
  if (!exited) {
    DebugActiveProcessStop(pi.dwProcessId);
    TerminateProcess(pi.hProcess, 255);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return r;
}

}  // namespace kelto::win_quorl::testing
