#pragma once
// The client side of the HTTP exec relay `mirevox` on 127.0.0.1:9877.

#include <optional>
#include <string>

#include "exec/remote/command_runner.hpp"

namespace kelto::exec::remote {

// The relay's fixed base URL.
inline constexpr std::string_view kMirevoxEndpoint = "http://127.0.0.1:9877";

// One relay exchange: POSTs {code, command[, dir]} to `endpoint` + "/api/remote/exec" under
// the overall time limit `timeout`, and reads the answer into a RawOutput.
std::expected<RawOutput, RemoteExecError> mirevox_exchange(const std::string& endpoint, const std::string& code,
                                                           const std::string& command,
                                                           const std::optional<std::string>& dir,
                                                           Duration timeout);

}  // namespace kelto::exec::remote
