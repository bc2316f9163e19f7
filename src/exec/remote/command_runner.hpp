#pragma once
// Runs a local program under a mandatory hard deadline, draining its standard output and
// standard error concurrently into capped buffers. The one place that starts a transport.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "exec/remote/error.hpp"

namespace kelto::exec::remote {

using Duration = std::chrono::nanoseconds;

// Cap on each captured stream.
inline constexpr std::size_t kCaptureCap = 16 * 1024 * 1024;
// Appended once to a stream cut at the cap.
inline constexpr std::string_view kTruncationMarker = "\n[kelto: output truncated at capture cap]";

// What a finished run produced: both streams as bytes, possibly cut, and the exit code
// (0-255 for a normal exit, -1 when the program ended any other way).
struct RawOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  std::int32_t exit_code = 0;
};

// Whole milliseconds of a duration, rounded down.
std::uint64_t whole_millis(Duration d);

// Starts programs for the remote executor; tests script it.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` with `args` under the hard deadline `timeout`.
  virtual std::expected<RawOutput, RemoteExecError> run(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        Duration timeout) = 0;
};

// The runner that starts real processes. Stateless.
class SystemRunner final : public CommandRunner {
 public:
  std::expected<RawOutput, RemoteExecError> run(const std::string& program, const std::vector<std::string>& args,
                                                Duration timeout) override;
};

}  // namespace kelto::exec::remote
