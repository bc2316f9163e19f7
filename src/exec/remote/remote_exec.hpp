#pragma once
// The one way the fleet runs a command on a peer: resolve it from the peers file, send the
// command over its transport under a hard deadline, log one line, return output and status.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exec/remote/command_runner.hpp"
#include "exec/remote/error.hpp"
#include "exec/remote/peer_config.hpp"

namespace kelto::exec::remote {

// The variable through which a caller that keeps a connection per peer (kelto mcp) hands a
// kelto-drive --node run the socket of an OpenSSH master connection to go through.
inline constexpr const char* kSshControlVar = "KELTO_DRIVE_SSH_CONTROL";

// The options of one run.
struct ExecOptions {
  std::optional<std::string> dir;  // working directory on the peer; none = where the transport starts
  Duration timeout{0};             // hard deadline of the whole run; must not be zero
  // The socket of an OpenSSH master connection for an SSH run to go through (ControlPath); when
  // no master answers there, ssh connects on its own. Ignored by the relay.
  std::optional<std::string> control_path = std::nullopt;
};

// A run that reached the peer and came back.
struct ExecOutcome {
  std::string out;  // standard output, decoded as UTF-8 (invalid sequences as U+FFFD)
  std::string err;  // standard error, likewise (for SSH also ssh's own messages)
  Duration duration{0};
  std::int32_t exit_code = 0;
};

// Where exec log lines go: any byte writer. Failures are reported but never fail a run.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one whole line; false on failure.
  virtual bool write(std::string_view line) = 0;
  virtual bool flush() = 0;
};

// The process's standard error.
class StderrSink final : public LogSink {
 public:
  bool write(std::string_view line) override;
  bool flush() override { return true; }
};

// The remote executor: owns the peers configuration, a runner and a log sink.
class RemoteExec {
 public:
  // With the real SystemRunner and standard error as the log sink.
  explicit RemoteExec(PeerConfig config);
  // With a caller-supplied runner and log sink.
  static RemoteExec with_parts(PeerConfig config, std::unique_ptr<CommandRunner> runner,
                               std::unique_ptr<LogSink> log);

  // Runs `command` on `peer` (see ExecOptions). Any exit status is an outcome.
  std::expected<ExecOutcome, RemoteExecError> run_on(const std::string& peer, const std::string& command,
                                                     const ExecOptions& options);

  const std::string& endpoint() const { return endpoint_; }

 private:
  RemoteExec(PeerConfig config, std::unique_ptr<CommandRunner> runner, std::unique_ptr<LogSink> log);

  PeerConfig config_;
  std::string endpoint_;
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<LogSink> log_;
  std::unique_ptr<std::mutex> log_lock_;
};

}  // namespace kelto::exec::remote
