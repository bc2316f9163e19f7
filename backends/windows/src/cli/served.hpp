#pragma once
// The interactive session that keltod serves, for `check` started outside it (from a service
// or an SSH session): keltod records itself under the fleet home, and its lock tells whether
// it still serves. win-quorl cannot reach that session's desktop from here; keltod runs the
// drive requests inside it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kelto::win_quorl::cli {

// The keltod serving this user's fleet home.
struct ServedSession {
  std::uint32_t pid = 0;                // the keltod that holds the lock and wrote the record
  std::optional<std::uint32_t> session;  // the Windows session it runs in, when Windows tells
  std::string home;                     // the fleet home it serves
};

// The keltod serving this user's fleet home (%KELTO_HOME%, else %USERPROFILE%\.kelto); the
// error says why there is none (no fleet home, nobody holds the lock, the record is missing,
// unreadable or another pid's).
std::expected<ServedSession, std::string> served_session();

}  // namespace kelto::win_quorl::cli
