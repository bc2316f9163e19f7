#include "remote_drive.hpp"

#include <unistd.h>

#include <algorithm>

#include "support/paths.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"
#include "wire/envelope.hpp"

namespace kelto::drive {

namespace {

constexpr std::string_view kPrefix = "kelto-drive: ";

void report(std::string_view message) {
  std::string line(kPrefix);
  line += message;
  line += '\n';
  support::write_stderr(line);
}

using support::is_regular_file;

}  // namespace

std::optional<std::string> signing_key() {
  // An explicit choice is final: a bad KELTO_DRIVE_SIGNING_KEY does not fall back to the default.
  if (auto chosen = support::env_var("KELTO_DRIVE_SIGNING_KEY")) {
    if (is_regular_file(*chosen)) return chosen;
    return std::nullopt;
  }
  // The user's own folder: $HOME, or %USERPROFILE% on Windows, where ssh-keygen.exe keeps the key too.
  if (auto home = support::env_var(support::kUserHomeVariable)) {
    std::string path = support::join_path(support::join_path(*home, ".ssh"), "id_ed25519");
    if (is_regular_file(path)) return path;
  }
  return std::nullopt;
}

std::optional<SigWire> sign_request(const std::string& actor, const std::vector<std::string>& command) {
  const auto key = signing_key();
  if (!key) {
    report("no drive signing key (~/.ssh/id_ed25519 or $KELTO_DRIVE_SIGNING_KEY); sending this request UNSIGNED — a "
         "peer that requires signatures will refuse it.");
    return std::nullopt;
  }
  const std::uint64_t issued_at = exec::drive_auth::now_secs();
  std::string nonce = exec::drive_auth::new_nonce();
  auto signature = exec::drive_auth::sign(*key, actor, issued_at, nonce, command);
  if (!signature) {
    report("could not sign the request (" + signature.error() + "); sending unsigned");
    return std::nullopt;
  }
  return SigWire{std::move(nonce), exec::drive_auth::armor_encode(*signature), issued_at};
}

std::chrono::seconds serve_timeout(std::chrono::nanoseconds deadline) {
  using std::chrono::seconds;
  const seconds whole = std::chrono::duration_cast<seconds>(deadline);
  const seconds margin = std::clamp(whole / 10, seconds(2), seconds(10));
  return std::max(seconds(1), whole - margin);
}

std::string remote_command(const std::vector<std::string>& command, const std::string& actor,
                           const std::optional<SigWire>& sig, std::optional<std::chrono::seconds> timeout) {
  std::string line = "kelto drive --serve-local --actor " + support::sh_quote(actor);
  if (sig) {
    line += " --issued-at " + std::to_string(sig->issued_at);
    line += " --nonce " + support::sh_quote(sig->nonce);
    line += " --sig " + support::sh_quote(sig->signature);
  }
  if (timeout) line += " --timeout " + std::to_string(timeout->count());
  line += " --";
  for (const auto& word : command) {
    line += ' ';
    line += support::sh_quote(word);
  }
  return line;
}

std::expected<std::int32_t, exec::remote::RemoteExecError> run_remote(
    exec::remote::RemoteExec& exec, const std::string& peer, const std::vector<std::string>& command,
    const std::string& actor, const std::optional<SigWire>& sig, std::chrono::nanoseconds timeout, int out_fd,
    int err_fd, const std::optional<std::string>& ssh_control) {
  const std::string line = remote_command(command, actor, sig, serve_timeout(timeout));
  auto outcome = exec.run_on(peer, line, exec::remote::ExecOptions{std::nullopt, timeout, ssh_control});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A closed stream on our side is the reader's business; the status still comes back.
  (void)support::write_all(out_fd, outcome->out);
  (void)support::write_all(err_fd, outcome->err);
  return outcome->exit_code;
}

std::expected<std::string, std::string> check_ssh_control(std::string_view path) {
  constexpr std::size_t kMaxSocketPath = 107;
  const bool plain = std::ranges::all_of(path, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
  if (!path.starts_with('/') || !plain || path.size() > kMaxSocketPath) {
    return std::unexpected(std::string(exec::remote::kSshControlVar) + " takes an absolute path of at most " +
                           std::to_string(kMaxSocketPath) + " letters, digits and /._-, not " +
                           support::quoted_literal(path));
  }
  return std::string(path);
}

std::expected<std::optional<std::string>, std::string> ssh_control_from_env() {
  const auto value = support::env_var(exec::remote::kSshControlVar);
  if (!value || value->empty()) return std::optional<std::string>();
  auto checked = check_ssh_control(*value);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>(std::move(*checked));
}

int remote_run(const Run& run) {
  const std::string& peer = *run.peer;
  const std::string actor = wire::envelope::node_id();
  // Signing comes first, so that a printed command carries a fresh signature.
  const std::optional<SigWire> sig = sign_request(actor, run.command);
  if (run.print_command) {
    const std::string line = remote_command(run.command, actor, sig, serve_timeout(run.timeout));
    support::write_stdout("kelto exec " + peer + " -- " + line + "\n");
    return 0;
  }
  const auto control = ssh_control_from_env();
  if (!control) {
    report(control.error());
    return 2;
  }
  auto config = exec::remote::PeerConfig::load_default();
  if (!config) {
    report(config.error().display());
    return 1;
  }
  exec::remote::RemoteExec exec(std::move(*config));
  auto status =
      run_remote(exec, peer, run.command, actor, sig, run.timeout, STDOUT_FILENO, STDERR_FILENO, *control);
  if (!status) {
    report(status.error().display());
    return 1;
  }
  return *status;
}

}  // namespace kelto::drive
