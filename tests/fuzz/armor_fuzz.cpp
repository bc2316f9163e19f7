// The armored signature of the serve-local line. Base64 decoding is strict: it accepts exactly
// what armor_encode writes, so every accepted input re-encodes to its trimmed self, and every
// text comes back from its armor unchanged, with white space around it or without.
#include <cstdint>
#include <string>

#include "exec/drive_auth.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto::exec::drive_auth;
  const std::string raw(reinterpret_cast<const char*>(data), size);

  // Strict: an accepted word is the one encoding of what it decodes to.
  if (const auto bytes = base64_decode(raw)) {
    FUZZ_CHECK(armor_encode(*bytes) == raw);
  } else {
    FUZZ_CHECK(!bytes.error().empty());
  }
  // Complete: every byte string's encoding is accepted and decodes back to it.
  const std::string encoded = armor_encode(raw);
  FUZZ_CHECK(encoded.size() == (raw.size() + 2) / 3 * 4);
  FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string::npos);
  const auto decoded = base64_decode(encoded);
  FUZZ_CHECK(decoded && *decoded == raw);

  // armor_decode: an accepted input is UTF-8 text whose armor is the input, trimmed.
  if (const auto text = armor_decode(raw)) {
    FUZZ_CHECK(kelto::support::is_valid_utf8(*text));
    FUZZ_CHECK(armor_encode(*text) == kelto::support::trim_ws(raw));
  } else {
    FUZZ_CHECK(text.error().starts_with("signature is not valid base64: ") ||
               text.error().starts_with("signature is not valid UTF-8: "));
  }

  // Round trip of text, as the signing side produces it (decoded lossily).
  const std::string text = kelto::support::decode_lossy(raw);
  const auto back = armor_decode(armor_encode(text));
  FUZZ_CHECK(back && *back == text);
  const auto padded = armor_decode(" \t\n" + armor_encode(text) + "\r\n\u3000");
  FUZZ_CHECK(padded && *padded == text);
  // Bytes that are not UTF-8 are refused as such, never passed on.
  if (!kelto::support::is_valid_utf8(raw)) {
    const auto refused = armor_decode(encoded);
    FUZZ_CHECK(!refused && refused.error().starts_with("signature is not valid UTF-8: "));
  }
  return 0;
}
