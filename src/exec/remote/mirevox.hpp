#pragma once
// The client side of the HTTP exec relay `mirevox` on 127.0.0.1:9877.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "exec/remote/command_runner.hpp"

namespace kelto::exec::remote {

// The relay's fixed base URL.
inline constexpr std::string_view kMirevoxEndpoint = "http://127.0.0.1:9877";
// The path the exchange POSTs to, below the endpoint.
inline constexpr std::string_view kMirevoxExecPath = "/api/remote/exec";
// Largest success body accepted; one byte more fails the run.
inline constexpr std::uint64_t kMirevoxBodyCap = 33'554'432;
// Bytes of an answer beyond its body: the head, the chunk lines with their extensions, and
// the trailers together.
inline constexpr std::uint64_t kMirevoxFramingAllowance = 1'048'576;
// Most bytes read from the connection for one answer, everything included; past it the run
// fails with the cap error.
inline constexpr std::uint64_t kMirevoxReadCap = kMirevoxBodyCap + kMirevoxFramingAllowance;
// Bytes of an error-status body kept in the message (cut back to a character boundary).
inline constexpr std::size_t kMirevoxErrorBodyShown = 512;

// The relay's answer to a finished command. Absent or null texts are empty in RawOutput.
struct MirevoxResponse {
  std::optional<std::string> out;  // "stdout"
  std::optional<std::string> err;  // "stderr"
  std::int32_t exit_code = 0;      // "exit_code", required
};

// Reads the relay's answer strictly: exit_code required and a signed 32-bit integer,
// stdout/stderr a string or null, other keys ignored, no key twice, nothing after the
// object. The error is the reader's message with its line and column.
std::expected<MirevoxResponse, std::string> parse_mirevox_response(std::string_view body);

// The request body: {"code":…,"command":…} and "dir" third when set, compact.
std::string mirevox_request_body(const std::string& code, const std::string& command,
                                 const std::optional<std::string>& dir);

// An error-status body as the message shows it: decoded as UTF-8, when longer than 512 bytes
// cut back to a character boundary, as the quoted literal when it holds control characters,
// then "… (N bytes total)" appended after a cut.
std::string mirevox_error_body(std::string_view body);

// One relay exchange: POSTs {code, command[, dir]} to `endpoint` + "/api/remote/exec" under
// the overall time limit `timeout` (connecting, sending and reading the whole answer), and
// reads the answer into a RawOutput. Blocks the calling thread; starts no threads.
std::expected<RawOutput, RemoteExecError> mirevox_exchange(const std::string& endpoint, const std::string& code,
                                                           const std::string& command,
                                                           const std::optional<std::string>& dir,
                                                           Duration timeout);

}  // namespace kelto::exec::remote
