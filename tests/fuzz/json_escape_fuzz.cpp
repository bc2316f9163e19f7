// Whatever is written as a JSON string literal parses back to the same text, and the quoted
// literal of messages never leaves a raw control character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/json.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = kelto::support::decode_lossy(raw);  // texts are decoded before they are written
  const std::string literal = kelto::support::json_string_literal(text);
  auto back = kelto::support::json::parse(literal);
  if (!back || !back->is_string() || back->text() != text) std::abort();
  const std::string quoted = kelto::support::quoted_literal(text);
  for (const char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  // The strict reader itself must survive arbitrary bytes.
  (void)kelto::support::json::parse(raw);
  return 0;
}
