#pragma once
// UTF-16 (Windows' own text) to and from UTF-8 (everything else's).

#include <expected>
#include <string>
#include <string_view>

namespace kelto::support {

// Strict: a lone surrogate is an error that names its index (in UTF-16 units).
std::expected<std::string, std::string> utf8_strict(std::wstring_view text);

// Lossy: a lone surrogate becomes U+FFFD.
std::string utf8_lossy(std::wstring_view text);

// UTF-8 to UTF-16, invalid sequences as U+FFFD.
std::wstring utf16(std::string_view text);

}  // namespace kelto::support
