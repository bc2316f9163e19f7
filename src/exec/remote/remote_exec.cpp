#include "exec/remote/remote_exec.hpp"

#include <unistd.h>

#include <algorithm>

#include "exec/remote/mirevox.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::remote {

namespace {

using Clock = std::chrono::steady_clock;

// The remote command line: the command itself, or a change of directory before it.
std::string remote_line(const std::string& command, const std::optional<std::string>& dir) {
  if (!dir) return command;
  return "cd " + support::sh_quote(*dir) + " && " + command;
}

// Whole seconds of the hard timeout, kept between 1 and 10.
std::int64_t connect_timeout_secs(Duration timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return std::clamp<std::int64_t>(secs, 1, 10);
}

// Output as text: taken as it is when it is valid UTF-8, else decoded with U+FFFD.
std::string into_text(std::string& bytes) {
  if (support::is_valid_utf8(bytes)) return std::move(bytes);
  std::string text = support::decode_lossy(bytes);
  std::string().swap(bytes);
  return text;
}

std::string exit_field(const std::expected<RawOutput, RemoteExecError>& result) {
  if (result) return std::to_string(result->exit_code);
  return result.error().is<Timeout>() ? "timeout" : "error";
}

}  // namespace

bool StderrSink::write(std::string_view line) { return support::write_all(STDERR_FILENO, line).has_value(); }

RemoteExec::RemoteExec(PeerConfig config)
    : RemoteExec(std::move(config), std::make_unique<SystemRunner>(), std::make_unique<StderrSink>()) {}

RemoteExec::RemoteExec(PeerConfig config, std::unique_ptr<CommandRunner> runner, std::unique_ptr<LogSink> log)
    : config_(std::move(config)),
      endpoint_(kMirevoxEndpoint),
      runner_(std::move(runner)),
      log_(std::move(log)),
      log_lock_(std::make_unique<std::mutex>()) {}

RemoteExec RemoteExec::with_parts(PeerConfig config, std::unique_ptr<CommandRunner> runner,
                                  std::unique_ptr<LogSink> log) {
  return RemoteExec(std::move(config), std::move(runner), std::move(log));
}

std::expected<ExecOutcome, RemoteExecError> RemoteExec::run_on(const std::string& peer, const std::string& command,
                                                                const ExecOptions& options) {
  if (options.timeout <= Duration::zero()) return std::unexpected(RemoteExecError{ZeroTimeout{}});
  auto host = config_.resolve(peer);
  if (!host) return std::unexpected(host.error());
  const std::string log_host =
      host->transport == TransportKind::Ssh ? host->target : "mirevox:" + endpoint_;

  const auto start = Clock::now();
  std::expected<RawOutput, RemoteExecError> result;
  if (host->transport == TransportKind::Ssh) {
    std::vector<std::string> args{"-o", "BatchMode=yes", "-o", "ControlMaster=no"};
    if (options.control_path) args.insert(args.end(), {"-o", "ControlPath=" + *options.control_path});
    args.insert(args.end(), {"-o", "ConnectTimeout=" + std::to_string(connect_timeout_secs(options.timeout)),
                             host->target, remote_line(command, options.dir)});
    result = runner_->run("ssh", args, options.timeout);
  } else {
    result = mirevox_exchange(endpoint_, host->target, command, options.dir, options.timeout);
  }
  const Duration elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);

  std::string line = "kelto-exec: node=";
  support::append_json_string(line, peer);
  line += " host=";
  support::append_json_string(line, log_host);
  line += " exit=" + exit_field(result);
  line += " duration_ms=" + std::to_string(whole_millis(elapsed));
  line += " command=";
  support::append_json_string(line, command);
  line += '\n';
  if (log_) {
    // One write per line under the lock, so concurrent runs never interleave; a sink that
    // fails changes nothing about the run.
    std::lock_guard guard(*log_lock_);
    (void)log_->write(line);
    (void)log_->flush();
  }

  if (!result) return std::unexpected(std::move(result.error()));
  ExecOutcome outcome;
  outcome.out = into_text(result->out);
  outcome.err = into_text(result->err);
  outcome.duration = elapsed;
  outcome.exit_code = result->exit_code;
  return outcome;
}

}  // namespace kelto::exec::remote
