// The logon task on Windows, through schtasks.exe: `/Create /XML <definition> /TN <name> /F`
// (Wine's schtasks reads this form too), `/Delete /TN <name> /F` and `/Query /TN <name>`.

#include <windows.h>
#include <sddl.h>

#include <chrono>

#include "checks.hpp"
#include "logon_task.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"
#include "support/windows_command_line.hpp"

namespace kelto::keltod {

namespace {

using support::win32::UniqueHandle;

constexpr std::chrono::milliseconds kSchtasksTimeout{60'000};

std::string last_error_text() { return support::os_error_text(support::win32::last_errno()); }

// This process's user as a SID string (S-1-5-21-...).
std::expected<std::string, std::string> user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return std::unexpected("cannot read this process's token: " + last_error_text());
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return std::unexpected("cannot read this process's user: " + last_error_text());
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return std::unexpected("cannot write this process's user as a SID: " + last_error_text());
  }
  std::string sid = support::utf8_lossy(text);
  ::LocalFree(text);
  return sid;
}

std::string system_program(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return support::utf8_lossy(std::wstring(dir, n > 0 && n < MAX_PATH ? n : 0)) + "\\" + support::utf8_lossy(name);
}

struct Ran {
  int code = -1;
  std::string said;  // what schtasks wrote, on one line
};

std::expected<Ran, std::string> schtasks(const std::vector<std::string>& args) {
  const std::string program = system_program(L"schtasks.exe");
  auto got = support::run_capture(program, args, std::nullopt, kSchtasksTimeout);
  if (!got) {
    return std::unexpected(program + " could not run: " +
                           (got.error().stage == support::CaptureFailure::Stage::Timeout
                                ? std::string("no answer within 60 s")
                                : support::os_error_text(got.error().errnum)));
  }
  return Ran{support::exit_code_of(got->wait_status, -1), one_line(got->err + got->out)};
}

// Writes the definition as the Task Scheduler reads it best: UTF-16 with its byte-order mark,
// in a file of this user's temporary folder that nothing else was at.
std::expected<std::wstring, std::string> write_definition(const std::string& xml) {
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return std::unexpected("cannot find the temporary folder: " + last_error_text());
  const std::wstring path = std::wstring(tmp, n) + L"keltod-task-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L".xml";
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected("cannot write the task's definition: " + last_error_text());
  const std::wstring text = L"\xFEFF" + support::utf16(xml);
  DWORD written = 0;
  const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!::WriteFile(h.get(), text.data(), bytes, &written, nullptr) || written != bytes) {
    const std::string why = last_error_text();
    h.reset();
    ::DeleteFileW(path.c_str());
    return std::unexpected("cannot write the task's definition: " + why);
  }
  return path;
}

}  // namespace

TaskAnswer install_logon_task(const std::vector<std::string>& serve_args) {
  const auto sid = user_sid();
  if (!sid) return {true, false, sid.error()};
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {true, false, "cannot find keltod's own program: " + last_error_text()};
  std::string arguments;
  for (const auto& a : serve_args) {
    if (a.find('\0') != std::string::npos) return {true, false, "an argument holds a NUL character"};
    if (!arguments.empty()) arguments += ' ';
    support::append_windows_argument(arguments, a);
  }
  // keltod.exe is a console program, which the Task Scheduler would give a console window that
  // stops keltod when closed: the task starts it through its windowless start instead.
  const std::string command = windowless_start(support::utf8_lossy(std::wstring(self, n)));
  const DWORD attributes = ::GetFileAttributesW(support::utf16(command).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {true, false, "cannot register the logon task: " + command +
                             " is missing (keltod's windowless start, installed beside keltod.exe)"};
  }
  const auto file = write_definition(task_xml(*sid, command, arguments));
  if (!file) return {true, false, file.error()};
  const std::string name = task_name(*sid);
  const auto ran = schtasks({"/Create", "/XML", support::utf8_lossy(*file), "/TN", name, "/F"});
  ::DeleteFileW(file->c_str());
  if (!ran) return {true, false, ran.error()};
  if (ran->code != 0) {
    return {true, false, "schtasks could not register the task " + name + " (exit " + std::to_string(ran->code) + ")" +
                             (ran->said.empty() ? "" : ": " + ran->said)};
  }
  return {true, true, "registered the task \"" + name + "\": keltod starts at this user's next logon, with limited " +
                         "rights and without a window; `schtasks /Run /TN \"" + name + "\"` starts it now"};
}

TaskAnswer uninstall_logon_task() {
  const auto sid = user_sid();
  if (!sid) return {true, false, sid.error()};
  const std::string name = task_name(*sid);
  const auto there = logon_task_registered();
  if (!there.ok) return {true, true, "no task \"" + name + "\" to remove (" + there.text + ")"};
  const auto ran = schtasks({"/Delete", "/TN", name, "/F"});
  if (!ran) return {true, false, ran.error()};
  if (ran->code != 0) {
    return {true, false, "schtasks could not remove the task " + name + " (exit " + std::to_string(ran->code) + ")" +
                             (ran->said.empty() ? "" : ": " + ran->said)};
  }
  return {true, true, "removed the task \"" + name + "\": keltod no longer starts at logon"};
}

TaskAnswer logon_task_registered() {
  const auto sid = user_sid();
  if (!sid) return {true, false, sid.error()};
  const std::string name = task_name(*sid);
  const auto ran = schtasks({"/Query", "/TN", name});
  if (!ran) return {true, false, ran.error()};
  if (ran->code != 0) {
    return {true, false, "no task \"" + name + "\" is registered (schtasks /Query: exit " + std::to_string(ran->code) +
                             (ran->said.empty() ? "" : ", " + ran->said) + "); `keltod install` registers it"};
  }
  // A listing that does not name the task is no answer (Wine's schtasks takes /Query and says nothing).
  if (ran->said.find(name) == std::string::npos) {
    return {true, false, "cannot tell whether the task \"" + name + "\" is registered: schtasks /Query did not list it" +
                             (ran->said.empty() ? std::string() : " (it said " + ran->said + ")")};
  }
  return {true, true, "\"" + name + "\" starts keltod at this user's logon"};
}

}  // namespace kelto::keltod
