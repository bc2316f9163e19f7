#pragma once
// Runs a local program under a mandatory hard deadline, draining its standard output and
// standard error concurrently into capped buffers. The one place that starts a transport.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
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

// What a SystemRunner does beyond running the program in a process group of its own under
// the deadline. The defaults suit ssh; the desktop daemon asks for all of it for its backend.
struct RunnerOptions {
  // Variables set in the program's environment, over this process's own.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Once the program has exited, its process group is ended and its pipes are closed after
  // taking what they already hold, rather than waiting a while for whatever it left behind to
  // let go of them (and leaving a draining thread per pipe until it does). Not for ssh, whose
  // persistent master connection may rightly outlive it.
  bool end_group_at_exit = false;
  // The program is killed when the thread that started it ends (PR_SET_PDEATHSIG): with the
  // whole process, for a caller that runs programs from its main thread.
  bool die_with_thread = false;
  // Called with the program's pid, which is also its process group, once the process exists
  // and before it runs the program, which waits until this returns. An errno ends the run as a
  // Spawn error, the program never run.
  std::function<std::expected<void, int>(pid_t)> started = {};
};

// The runner that starts real processes. Holds only its options.
class SystemRunner final : public CommandRunner {
 public:
  SystemRunner() = default;
  explicit SystemRunner(RunnerOptions options) : options_(std::move(options)) {}
  std::expected<RawOutput, RemoteExecError> run(const std::string& program, const std::vector<std::string>& args,
                                                Duration timeout) override;

 private:
  RunnerOptions options_;
};

}  // namespace kelto::exec::remote
