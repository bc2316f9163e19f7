#include "probe.hpp"

#include <map>
#include <utility>

#include "support/text.hpp"

namespace kelto::drive {

namespace {

static_assert(kProbeCommand.size() == 228);

bool is_header_key(std::string_view key) { return key == "backend" || key == "path" || key == "uname"; }

std::string platform_of(const std::map<std::string, std::string, std::less<>>& header) {
  const auto it = header.find("uname");
  if (it == header.end()) return "unknown";
  if (it->second == "Darwin") return "macos";
  if (it->second == "Linux") return "linux";
  return it->second;
}

}  // namespace

Doctor doctor_from_probe(const std::string& peer, const exec::remote::ExecOutcome& outcome) {
  // The header runs up to the first line that is not `key=value` with a known key; from there
  // on everything is the backend's, however it looks.
  std::map<std::string, std::string, std::less<>> header;
  std::string answer;
  bool in_header = true;
  for (const auto line : answer_lines(outcome.out)) {
    if (in_header) {
      const auto eq = line.find('=');
      if (eq != std::string_view::npos && is_header_key(line.substr(0, eq))) {
        header[std::string(line.substr(0, eq))] = std::string(support::trim_ws(line.substr(eq + 1)));
        continue;
      }
      in_header = false;
    }
    answer += line;
    answer += '\n';
  }

  Doctor d = Doctor::empty(peer, platform_of(header));
  const auto backend = header.find("backend");
  if (backend == header.end() || backend->second == "none") {
    d.problems.push_back("no mac-quorl, lin-quorl or win-quorl on PATH for peer " + support::message_quoted(peer, '`'));
  } else {
    d.backend = backend->second;
    if (const auto path = header.find("path"); path != header.end()) d.path = path->second;
    d.resolved_via = std::string(kViaPeer);
    const std::string command = backend->second + " check";
    d.asked.push_back(Probe{command, std::move(answer), outcome.exit_code});
    if (outcome.exit_code != 0) {
      d.problems.push_back("`" + command + "` exited " + std::to_string(outcome.exit_code) + " on " + support::message_quoted(peer, '`'));
    }
  }
  const auto err = support::trim_ws(outcome.err);
  if (!err.empty()) d.problems.push_back("peer stderr: " + std::string(err));
  return d;
}

std::expected<Doctor, exec::remote::RemoteExecError> probe_with(exec::remote::RemoteExec& exec,
                                                                const std::string& peer,
                                                                exec::remote::Duration timeout,
                                                                const std::optional<std::string>& ssh_control) {
  exec::remote::ExecOptions options;
  options.dir = std::nullopt;
  options.timeout = timeout;
  options.control_path = ssh_control;
  auto got = exec.run_on(peer, std::string(kProbeCommand), options);
  if (!got) return std::unexpected(std::move(got.error()));
  return doctor_from_probe(peer, *got);
}

std::expected<Doctor, exec::remote::RemoteExecError> probe_peer(const std::string& peer,
                                                                exec::remote::Duration timeout,
                                                                const std::optional<std::string>& ssh_control) {
  auto config = exec::remote::PeerConfig::load_default();
  if (!config) return std::unexpected(std::move(config.error()));
  exec::remote::RemoteExec exec(std::move(*config));
  return probe_with(exec, peer, timeout, ssh_control);
}

}  // namespace kelto::drive
