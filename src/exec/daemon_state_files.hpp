#pragma once
// What daemon_state's files on each system (daemon_state_files.cpp for POSIX,
// daemon_state_files_win.cpp for Windows) share with its portable part.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::exec::daemon_state {

// A session record is a handful of short variables; anything larger is not ours.
inline constexpr std::size_t kSessionFileLimit = 64 * 1024;

// On Windows, where a locked range cannot be read by anybody else, the lock that keltod holds
// is one byte at this offset (past the end of any pid text written at the file's start), taken
// with LockFileEx.
inline constexpr std::uint64_t kWindowsLockOffset = std::uint64_t{1} << 32;

// The pid written in the lock file: decimal, trailing newlines or spaces allowed.
std::optional<pid_t> parse_pid(std::string_view text);

}  // namespace kelto::exec::daemon_state
