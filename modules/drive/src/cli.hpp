#pragma once
// The command line of kelto-drive: its own few flags, `doctor`, the pane redirect, and the
// serve-local line that one machine runs on another, and the forced command of a restricted key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelto::drive {

using Seconds = std::chrono::seconds;

inline constexpr Seconds kDefaultTimeout{120};

struct Describe {};
struct Help {};
struct DoctorRequest {
  std::optional<std::string> peer;
  Seconds timeout = kDefaultTimeout;
  bool json = false;
};
struct Run {
  std::optional<std::string> peer;
  Seconds timeout = kDefaultTimeout;
  bool print_command = false;
  bool passthrough = false;
  std::vector<std::string> command;  // never empty
};
struct ServeLocal {
  std::optional<std::string> actor;
  std::optional<std::uint64_t> issued_at;
  std::optional<std::string> nonce;
  std::optional<std::string> sig;
  Seconds timeout = kDefaultTimeout;
  std::vector<std::string> command;  // never empty
};
// The forced command of a key restricted to kelto: the client's command is in SSH_ORIGINAL_COMMAND.
struct ServeSsh {};

// The parsed command line.
using Invocation = std::variant<Describe, Help, DoctorRequest, Run, ServeLocal, ServeSsh>;

// A usage error; its display is the message alone.
struct UsageError {
  std::string message;
  const std::string& display() const { return message; }
};

// The redirect of `wez` and `agents` to kelto's own pane commands.
struct PaneRedirect {
  std::string word;
  std::string display() const;
};

// Parses the arguments (without the program name).
std::expected<Invocation, UsageError> parse(const std::vector<std::string>& args);

// Checks a --timeout value: a whole number of seconds from 1 to 3600.
std::expected<Seconds, std::string> parse_timeout(const std::optional<std::string_view>& value);

// The pane redirect for a Run whose first word is exactly "wez" or "agents" (unless after "--").
std::optional<PaneRedirect> pane_redirect(const Run& run);

// The one-line description (no line feed).
extern const std::string_view kDescription;
// The help text (no final line feed).
extern const std::string_view kHelp;

}  // namespace kelto::drive
