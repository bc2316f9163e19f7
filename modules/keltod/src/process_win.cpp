#include <windows.h>

#include "checks.hpp"

namespace kelto::keltod {

std::optional<std::uint64_t> process_start_ms(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE &&
                       ::GetProcessTimes(h, &created, &exited, &kernel, &user);
  ::CloseHandle(h);
  if (!running) return std::nullopt;  // an ended process whose handle somebody still holds is gone
  // 100 ns ticks since 1601; the UNIX epoch is 11644473600 s later.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  constexpr std::uint64_t kEpoch = 116444736000000000ull;
  return ticks > kEpoch ? (ticks - kEpoch) / 10'000 : 0;
}

}  // namespace kelto::keltod
