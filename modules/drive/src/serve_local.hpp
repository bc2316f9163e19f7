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
// this machine has no backend, 1 for any other failure (reported on standard error).
std::int32_t serve_local(const Os& os, const Locator& locator, const std::optional<std::string>& override_path,
                         const std::vector<std::string>& command, const std::optional<std::string>& actor,
                         std::optional<std::uint64_t> issued_at, const std::optional<std::string>& nonce,
                         const std::optional<std::string>& sig, std::chrono::nanoseconds timeout);

}  // namespace kelto::drive
