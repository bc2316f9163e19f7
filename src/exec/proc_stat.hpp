#pragma once
// What the programs here read of /proc/<pid>/stat: enough to tell a running process from a
// zombie, and one process from a later one that was given the same pid.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kelto::exec {

// The fields of /proc/<pid>/stat that are used.
struct ProcStat {
  char state = '?';         // field 3: R, S, Z, ...
  pid_t group = 0;          // field 5: the process group
  pid_t session = 0;        // field 6: the session
  std::uint64_t start = 0;  // field 22: the start time, in clock ticks after boot
};

// The fields of /proc/<pid>/stat, or none when there is no such process (or the file does not
// read as one).
std::optional<ProcStat> proc_stat(pid_t pid);

}  // namespace kelto::exec
