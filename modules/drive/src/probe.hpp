#pragma once
// The peer probe: one POSIX shell command, sent over the remote-exec layer, that finds the
// peer's backend on its PATH, prints a small key=value header and then becomes `<backend>
// check`. What comes back fills the same record as the local doctor.

#include <expected>
#include <string>
#include <string_view>

#include "doctor.hpp"
#include "exec/remote/remote_exec.hpp"

namespace kelto::drive {

// The command sent to the peer, exactly; the \n inside the printf formats are the peer's to expand.
inline constexpr std::string_view kProbeCommand =
    R"sh(for b in mac-quorl lin-quorl win-quorl; do p=$(command -v "$b" 2>/dev/null) && { printf 'backend=%s\npath=%s\nuname=%s\n' "$b" "$p" "$(uname -s)"; exec "$b" check; }; done; printf 'backend=none\nuname=%s\n' "$(uname -s)"; exit 4)sh";

// Fills the record for `peer` from what the probe command gave: the header, the backend's
// answer after it, the exit status and standard error.
Doctor doctor_from_probe(const std::string& peer, const exec::remote::ExecOutcome& outcome);

// Sends the probe command to `peer` through `exec` (no working directory, `timeout` as the hard
// deadline, over the master connection at `ssh_control` when one answers there) and reads what
// came back; an error only when the run itself failed.
std::expected<Doctor, exec::remote::RemoteExecError> probe_with(
    exec::remote::RemoteExec& exec, const std::string& peer, exec::remote::Duration timeout,
    const std::optional<std::string>& ssh_control = std::nullopt);

// Loads the peers file and probes `peer` over the real transport, logging the exec line to
// standard error.
std::expected<Doctor, exec::remote::RemoteExecError> probe_peer(
    const std::string& peer, exec::remote::Duration timeout,
    const std::optional<std::string>& ssh_control = std::nullopt);

}  // namespace kelto::drive
