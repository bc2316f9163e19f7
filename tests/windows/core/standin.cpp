// A stand-in program for the Windows tests of the core (and, copied as win-quorl.exe, for the
// drive module's local run):
//   standin args WORD…            each word back, as "<bytes>:<word>" on standard output
//   standin emit OUT ERR STATUS   the hex bytes OUT and ERR to stdout and stderr, then exit STATUS
//   standin tree FILE             starts "standin sleep" as a child, writes its pid to FILE, sleeps
//   standin sleep                 sleeps for ever
#include <windows.h>

#include <string>
#include <vector>

#include "support/wide.hpp"

namespace {

void put(HANDLE h, const std::string& bytes) {
  DWORD n = 0;
  std::size_t done = 0;
  while (done < bytes.size() && ::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) {
    done += n;
  }
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kelto::support::utf8_lossy(argv[i]));
  if (args.empty()) return 64;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (args[0] == "args") {
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i) text += std::to_string(args[i].size()) + ":" + args[i];
    put(out, text);
    return 0;
  }
  if (args[0] == "emit" && args.size() == 4) {
    put(out, unhex(args[1]));
    put(::GetStdHandle(STD_ERROR_HANDLE), unhex(args[2]));
    return std::stoi(args[3]);
  }
  if (args[0] == "tree" && args.size() == 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 65;
    const std::string pid = std::to_string(pi.dwProcessId);
    const HANDLE f = ::CreateFileW(kelto::support::utf16(args[1]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    put(f, pid);
    ::CloseHandle(f);
    ::Sleep(INFINITE);
  }
  if (args[0] == "sleep") ::Sleep(INFINITE);
  return 64;
}
