#include <windows.h>

#include "stop_signal.hpp"
#include "support/sys.hpp"
#include "support/win32.hpp"

namespace kelto::keltod {

namespace {

// The event that the console's handler sets; a handler can reach nothing but a global.
HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  ::SetEvent(g_stop_event);
  // Taken: for Ctrl+C and Ctrl+Break keltod stops by itself; for close, logoff and shutdown
  // Windows ends the process after this returns, and the backend's job ends with it.
  return TRUE;
}

}  // namespace

void prepare_process() {}

std::expected<StopSignal, std::string> StopSignal::install() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return std::unexpected("cannot make the stop event: " + support::os_error_text(support::win32::last_errno()));
  g_stop_event = event;
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return std::unexpected("cannot follow the console's stop events: " +
                           support::os_error_text(support::win32::last_errno()));
  }
  return StopSignal(reinterpret_cast<Waitable>(event), -1);
}

StopSignal::StopSignal(StopSignal&& other) noexcept : read_(other.read_), write_(other.write_) {
  other.read_ = other.write_ = -1;
}

StopSignal::~StopSignal() {
  // The event stays while the handler may still set it: the process is ending.
}

}  // namespace kelto::keltod
