// The sleep policy document: any text resolves to an answer, and a refusal is never empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/sleep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace kelto::support::sleep;
  const auto r = resolve(text, true, SignatureVerdict::Unchecked, 1700000000);
  for (const Surface s : kSurfaces) {
    const auto refusal = r.blocks(s);
    if (refusal && refusal->empty()) std::abort();
    if (r.kind == Resolved::Kind::Invalid && !refusal) std::abort();  // fails closed
  }
  return 0;
}
