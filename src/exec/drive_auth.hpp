#pragma once
// Signing drive requests: the canonical claim, ssh-keygen signatures, their Base64 armor,
// nonces, and the wall clock in whole seconds.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::exec::drive_auth {

// The ssh-keygen signature namespace of drive claims. Whoever verifies a drive request
// (the desktop daemon) must use this same string.
inline constexpr std::string_view kSignatureNamespace = "drive@kelto.dev";

// The signature fields of one request: present only when signing succeeded. On the wire
// (the serve-local line) `signature` is armored; in the drive channel it is the plain text.
struct SigWire {
  std::string nonce;
  std::string signature;
  std::uint64_t issued_at = 0;
};

// The claim a signature covers, as compact JSON bytes:
// {"v":1,"identity":…,"issued_at":…,"nonce":…,"args":[…]}.
std::string canonical(std::string_view actor, std::uint64_t issued_at, std::string_view nonce,
                      const std::vector<std::string>& args);

// Signs the claim with `ssh-keygen -Y sign` and the key at `key_path`; the result is
// ssh-keygen's whole standard output (the armored SSH signature), decoded lossily as UTF-8.
std::expected<std::string, std::string> sign(const std::string& key_path, std::string_view actor,
                                             std::uint64_t issued_at, std::string_view nonce,
                                             const std::vector<std::string>& args);

// Standard Base64 with padding and no line breaks.
std::string armor_encode(std::string_view bytes);

// Strict inverse of armor_encode after trimming white space at both ends; the result must
// be UTF-8 text.
std::expected<std::string, std::string> armor_decode(std::string_view armored);

// Strict standard Base64 decoding; the error describes the fault (symbol and offset, length,
// last symbol, padding).
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Seconds since the UNIX epoch, 0 when the clock reads before it.
std::uint64_t now_secs();

// Nanoseconds since the UNIX epoch in 128-bit arithmetic, 0 when the clock reads before it.
unsigned __int128 now_nanos();

// A fresh nonce: <pid>-<nanoseconds>-<SEQ> in lowercase hexadecimal.
std::string new_nonce();

// The nonce text for the given parts.
std::string format_nonce(std::uint32_t pid, unsigned __int128 nanos, std::uint64_t seq);

// A 128-bit number in decimal or lowercase hexadecimal, without leading zeros.
std::string u128_decimal(unsigned __int128 v);
std::string u128_hex(unsigned __int128 v);

}  // namespace kelto::exec::drive_auth
