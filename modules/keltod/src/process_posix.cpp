#include <time.h>
#include <unistd.h>

#include "checks.hpp"

namespace kelto::keltod {

namespace {

std::uint64_t clock_ms(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace

std::optional<std::uint64_t> process_start_ms(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto st = proc_stat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  const std::uint64_t ticks = st->start;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t started_after_boot_ms = ticks * 1000 / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
  const std::uint64_t boot_now_ms = clock_ms(CLOCK_BOOTTIME);
  const std::uint64_t age_ms = boot_now_ms > started_after_boot_ms ? boot_now_ms - started_after_boot_ms : 0;
  const std::uint64_t wall_ms = clock_ms(CLOCK_REALTIME);
  return wall_ms > age_ms ? wall_ms - age_ms : 0;
}

}  // namespace kelto::keltod
