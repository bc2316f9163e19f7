#include "windows/run.hpp"

#include <windows.h>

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
  std::wstring line = quote(exe);
  for (const auto& a : args) line += L" " + quote(a);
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

}  // namespace kelto::win_quorl::testing
