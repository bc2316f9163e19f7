#pragma once
// The drive channel: a mailbox of files under the fleet home through which a serve-local
// process hands one request to the desktop daemon (keltod) and waits for its answer.
//
//   <home>/drive/requests/<id>.<random>.part  a request being written
//   <home>/drive/requests/<id>.json           a complete, pending request
//   <home>/drive/responses/<id>.json          the daemon's answer, written whole
//
// The channel is private to its owner: directories are made 0700 and files 0600, and a
// channel that another account owns or may write into is refused before anything is written.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/drive_auth.hpp"
#include "exec/remote/command_runner.hpp"

namespace kelto::exec::drive_channel {

using drive_auth::SigWire;

// One request for the daemon. `sig` holds the unarmored signature text.
struct DriveRequest {
  std::string id;
  std::string driver;  // the backend's path on this machine, as UTF-8 text
  std::vector<std::string> args;
  std::optional<std::string> actor;
  std::uint64_t created_ms = 0;
  std::optional<SigWire> sig;
};

// The daemon's answer.
struct DriveResponse {
  std::string id;
  std::string out;  // the driver's standard output
  std::string err;  // the driver's standard error
  std::int32_t exit_code = 0;
  std::optional<std::string> daemon_error;  // set when the daemon could not run the driver
};

// The largest response file read: both streams at the daemon's capture cap, every byte
// escaped as \u00xx, and room for the rest of the record.
inline constexpr std::size_t kResponseFileLimit = 2 * 6 * remote::kCaptureCap + (std::size_t{1} << 20);

// A fresh request id: <pid>-<nanoseconds>-<SEQ> in decimal.
std::string new_id();

// Milliseconds since the UNIX epoch, 0 when the clock reads before it.
std::uint64_t now_ms();

// A new request with a fresh id and creation time.
DriveRequest request(std::string driver, std::vector<std::string> args, std::optional<std::string> actor,
                     std::optional<SigWire> sig);

// The request as compact JSON, members in the order id, driver, args, actor, created_ms,
// then issued_at, nonce and signature when signed.
std::string to_json(const DriveRequest& req);

// Reads a response strictly: one object, required members present once each, unknown
// members ignored; the error is the reader's description.
std::expected<DriveResponse, std::string> parse_response(std::string_view text);

// The largest request file the daemon reads.
inline constexpr std::size_t kRequestFileLimit = std::size_t{1} << 20;

// Reads a request strictly: one object; "id", "driver", "args", "actor" and "created_ms"
// present once each with the types the writer gives them ("actor" may be null); "issued_at",
// "nonce" and "signature" all present or all absent; unknown members ignored. The error is
// the reader's description.
std::expected<DriveRequest, std::string> parse_request(std::string_view text);

// The response as compact JSON: id, stdout, stderr, exit, daemon_error (null when none). Texts
// that are not valid UTF-8 are written with U+FFFD for each bad sequence, as the channel is text.
std::string to_json(const DriveResponse& resp);

// True for a request file's name: <digits>-<digits>-<digits>.json, and nothing else.
bool is_request_name(std::string_view name);

// Writes <home>/drive/requests/<id>.json atomically.
std::expected<void, std::string> submit(const std::string& home, const DriveRequest& req);

// Replaces `path` with `bytes` so that a reader sees the old file or the whole new one and the
// result is private to its owner: missing parent directories are made with mode 0700, and the
// bytes go to a new file of mode 0600 with an unguessable name beside the target (<stem>.<random>.part,
// created exclusively, never through a symbolic link), which is then renamed onto `path`. On a
// failure the temporary file is removed. The error is errno.
std::expected<void, int> write_atomic(const std::string& path, std::string_view bytes);

// Refuses a channel that another account could read or forge answers in: each of <home>/drive,
// <home>/drive/requests and <home>/drive/responses that exists as a directory must be owned by
// this process's user and not writable by group or others. The error names the path and the
// command that fixes it.
std::expected<void, std::string> check_private(const std::string& home);

// Why the directory at `dir` is not private to this user (another owner, or writable by group
// or others), with the command that fixes it; none when it is, or when it does not exist.
std::optional<std::string> private_dir_fault(const std::string& dir);

// Polls every 50 ms for <home>/drive/responses/<id>.json until `timeout` has passed; on a
// good answer deletes the response and the request and returns the answer.
std::expected<DriveResponse, std::string> await_response(const std::string& home, const std::string& id,
                                                         std::chrono::nanoseconds timeout);

// What a serve-local wait watches besides the response file, and what it reports on giving up.
struct Watch {
  // Requests that were waiting in the channel when this one was placed (`pending_requests`).
  std::size_t ahead = 0;
  // Descriptors that lead back to whoever asked (standard output and error): once one of them
  // reports a hang-up or an error, nobody is left to read the answer.
  std::vector<int> requester_fds = {};
};

// The requests waiting in <home>/drive/requests: complete request files with no answer yet.
std::size_t pending_requests(const std::string& home);

// The message for a channel that no keltod serves (its lock is free or missing), so that a
// request is not placed only to wait for nobody; none when keltod serves it or when its lock
// cannot be looked at.
std::optional<std::string> not_served(const std::string& home);

// As `await_response`, but a request is never left behind for keltod to run after this side has
// given up: the request file is deleted (withdrawn) when keltod is seen gone without having
// taken it (the lock is looked at about once a second), when a requester descriptor hangs up,
// or at the deadline. keltod makes its taken marker before it checks that the request is still
// there, so after the withdrawal the marker tells whether keltod is running the request or
// never will; the error says which, and why this side gave up (the number of requests ahead
// when keltod is alive but busy). An answer that is there by then is still taken.
std::expected<DriveResponse, std::string> await_served(const std::string& home, const std::string& id,
                                                       std::chrono::nanoseconds timeout, const Watch& watch);

}  // namespace kelto::exec::drive_channel
