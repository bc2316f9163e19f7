#pragma once
// Signing drive requests: the canonical claim, ssh-keygen signatures, their Base64 armor,
// nonces, and the wall clock in whole seconds.

#include <cstdint>

namespace kelto::exec::drive_auth {

// Seconds since the UNIX epoch, 0 when the clock reads before it.
std::uint64_t now_secs();

}  // namespace kelto::exec::drive_auth
