#pragma once
// The peer side of a remote run: hand the request to the desktop daemon through the drive
// channel, wait for its answer, and relay it as if the backend had run here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"

namespace kelto::drive {

// Serves one "--serve-local" request and returns the exit status: the driver's own, 4 when
// this machine has no backend, 2 for a request the channel cannot carry (words that are not
// text, or more than keltod's 1 MiB), 1 for any other failure (reported on standard error).
// No request is placed when no keltod serves the channel, and none is left behind when the
// wait ends without an answer.
std::int32_t serve_local(const Os& os, const Locator& locator, const std::optional<std::string>& override_path,
                         const std::vector<std::string>& command, const std::optional<std::string>& actor,
                         std::optional<std::uint64_t> issued_at, const std::optional<std::string>& nonce,
                         const std::optional<std::string>& sig, std::chrono::nanoseconds timeout);

}  // namespace kelto::drive
