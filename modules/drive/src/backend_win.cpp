// Windows has no exec: the backend runs as a child of this process, in the console (and with
// the standard handles, environment and working folder) that this process has, inside a job
// so that it cannot outlive this process; its status is this run's.

#include "backend.hpp"

#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/win32.hpp"

namespace kelto::drive {

namespace {

// Ctrl+C and Ctrl+Break go to every process of the console: the backend takes them (and ends,
// or not, as it decides), while this process waits on for its status. A handler routine, not
// SetConsoleCtrlHandler(NULL, TRUE), whose "ignore" the child would inherit.
BOOL WINAPI wait_through_interrupts(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

int could_not(const std::string& program, int err) {
  support::write_stderr("kelto-drive: could not execute " + support::message_text(support::decode_lossy(program)) +
                        ": " + support::os_error_text(err) + "\n");
  return 1;
}

}  // namespace

std::int64_t exec_local(const std::string& program, const std::vector<std::string>& args) {
  (void)::SetConsoleCtrlHandler(wait_through_interrupts, TRUE);
  auto child = support::win32::spawn(program, args, ::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                     ::GetStdHandle(STD_ERROR_HANDLE));
  if (!child) return could_not(program, child.error());
  auto code = support::win32::wait_child(*child, std::nullopt);
  if (!code || !*code) {
    child->terminate(1);
    return could_not(program, code ? ETIMEDOUT : code.error());
  }
  return static_cast<std::int64_t>(**code);
}

}  // namespace kelto::drive
