#pragma once
// The requesting side of a remote run: `kelto drive --node <peer> <command…>` signs a claim
// over the command when it can, builds the serve-local line, runs it on the peer and relays
// the peer's output and status.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "exec/drive_auth.hpp"
#include "exec/remote/error.hpp"
#include "exec/remote/remote_exec.hpp"

namespace kelto::drive {

// The signature fields of one request; `signature` is armored on the serve-local line.
using SigWire = exec::drive_auth::SigWire;

// The key to sign with: KELTO_DRIVE_SIGNING_KEY when set (if it names a regular file; the
// default is then not tried), else $HOME/.ssh/id_ed25519 (%USERPROFILE%\.ssh\id_ed25519 on Windows)
// when that is a regular file.
std::optional<std::string> signing_key();

// Signs a claim over `command` for `actor` with the signing key. No key, or a failure to
// sign, writes a warning to standard error and gives no SigWire: the run goes on unsigned.
std::optional<SigWire> sign_request(const std::string& actor, const std::vector<std::string>& command);

// The --timeout for the peer's serve-local in a run whose own hard deadline is `deadline`:
// shorter by a tenth of it, at least 2 s and at most 10 s (never below 1 s), which covers
// the connection made before serve-local starts and the way back of its answer. So serve-local
// gives up first, withdraws the request and says why while the requester still listens.
std::chrono::seconds serve_timeout(std::chrono::nanoseconds deadline);

// The serve-local line the peer's shell runs, every value single-quoted:
// kelto drive --serve-local --actor 'A' [--issued-at N --nonce 'X' --sig 'S'] [--timeout T] -- 'w1' 'w2' …
// Without a timeout the peer waits for its daemon with its own default.
std::string remote_command(const std::vector<std::string>& command, const std::string& actor,
                           const std::optional<SigWire>& sig,
                           std::optional<std::chrono::seconds> timeout = std::nullopt);

// Runs the serve-local line on `peer` under `timeout` (serve-local given `serve_timeout` of it), then writes the peer's standard output
// to `out_fd` and its standard error to `err_fd`, byte for byte; returns the peer's status. With
// `ssh_control`, over the master connection whose socket that is, when one answers there.
std::expected<std::int32_t, exec::remote::RemoteExecError> run_remote(
    exec::remote::RemoteExec& exec, const std::string& peer, const std::vector<std::string>& command,
    const std::string& actor, const std::optional<SigWire>& sig, std::chrono::nanoseconds timeout, int out_fd,
    int err_fd, const std::optional<std::string>& ssh_control = std::nullopt);

// Checks a socket path for ssh's ControlPath: absolute, at most 107 bytes (a socket's address
// limit) of letters, digits and `/._-`, since ssh would read `%`, `~`, quotes and spaces in it
// as syntax of its own. The error names the variable.
std::expected<std::string, std::string> check_ssh_control(std::string_view path);

// The socket that KELTO_DRIVE_SSH_CONTROL names, checked; none when it is unset or empty.
std::expected<std::optional<std::string>, std::string> ssh_control_from_env();

// The front end's branch for a run with a peer: actor, signing, --print-command, the peers
// file, the run. Returns the exit status.
int remote_run(const Run& run);

}  // namespace kelto::drive
