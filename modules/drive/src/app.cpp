#include "app.hpp"

#include <cstdint>
#include <type_traits>

#include "backend.hpp"
#include "cli.hpp"
#include "config/home.hpp"
#include "doctor.hpp"
#include "exec/drive_auth.hpp"
#include "probe.hpp"
#include "remote_drive.hpp"
#include "serve_local.hpp"
#include "serve_ssh.hpp"
#include "support/sleep.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::drive {

namespace {

constexpr std::string_view kPrefix = "kelto-drive: ";

// A status as the process ends with it. The system keeps only its low byte, so 256 would end
// as 0, a success: everything outside 0-255 ends as 255, the status -1 already gives.
int process_status(std::int64_t status) { return status >= 0 && status <= 255 ? static_cast<int>(status) : 255; }

int fail(std::string_view message, int status) {
  std::string line;
  line.reserve(kPrefix.size() + message.size() + 1);
  line += kPrefix;
  line += message;
  line += '\n';
  support::write_stderr(line);
  return status;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::int64_t run_local(const Run& run, const std::optional<std::string>& override_path) {
  const PathLocator locator;
  auto resolved = resolve(Os::current(), locator, override_path);
  if (!resolved) return fail(resolved.error().display(), 4);
  if (run.print_command) {
    support::write_stdout(resolved->path + " " + join_words(run.command) + "\n");
    return 0;
  }
  const auto now = static_cast<std::int64_t>(exec::drive_auth::now_secs());
  const auto policy = support::sleep::current(config::home::home_base_live(), now);
  if (auto refusal = policy.blocks(support::sleep::Surface::LocalDrive)) {
    return fail(*refusal + " (`kelto sleep off`)", 1);
  }
  return exec_local(resolved->path, run.command);
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (!parsed) return fail(parsed.error().display(), 2);
  const auto override_path = support::env_var("KELTO_DRIVE_BACKEND");

  return process_status(std::visit(
      [&](const auto& inv) -> std::int64_t {
        using T = std::decay_t<decltype(inv)>;
        if constexpr (std::is_same_v<T, Describe>) {
          support::write_stdout(std::string(kDescription) + "\n");
          return 0;
        } else if constexpr (std::is_same_v<T, Help>) {
          support::write_stdout(std::string(kHelp) + "\n");
          return 0;
        } else if constexpr (std::is_same_v<T, DoctorRequest>) {
          std::optional<std::string> control;
          if (inv.peer) {
            auto c = ssh_control_from_env();
            if (!c) return fail(c.error(), 2);
            control = std::move(*c);
          }
          const std::expected<Doctor, exec::remote::RemoteExecError> report =
              inv.peer ? probe_peer(*inv.peer, inv.timeout, control)
                       : Doctor::local(Os::current(), PathLocator{}, override_path);
          if (!report) {
            return fail("doctor --node " + support::message_text(*inv.peer) + ": " + report.error().display(), 1);
          }
          if (inv.json) {
            // Written in two pieces: a large report is not copied to add its line feed.
            support::write_stdout(pretty_json(*report));
            support::write_stdout("\n");
          } else {
            support::write_stdout(report->render());
          }
          return report->ok() ? 0 : 4;
        } else if constexpr (std::is_same_v<T, Run>) {
          if (auto redirect = pane_redirect(inv)) return fail(redirect->display(), 2);
          if (inv.peer) return remote_run(inv);
          return run_local(inv, override_path);
        } else if constexpr (std::is_same_v<T, ServeSsh>) {
          return serve_ssh(support::env_var("SSH_ORIGINAL_COMMAND"), override_path);
        } else {
          const PathLocator locator;
          return serve_local(Os::current(), locator, override_path, inv.command, inv.actor, inv.issued_at,
                             inv.nonce, inv.sig, inv.timeout);
        }
      },
      *parsed));
}

}  // namespace kelto::drive
