#pragma once
// Base64 encoding, shared by the signed channel and the screenshots of every backend.

#include <string>
#include <string_view>

namespace kelto::support {

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace kelto::support
