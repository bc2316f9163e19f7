#include "support/wide.hpp"

#include "support/text.hpp"

namespace kelto::support {

namespace {

// Decodes text; with `strict`, stops at the first lone surrogate and reports its index.
std::expected<std::string, std::size_t> decode(std::wstring_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = static_cast<char16_t>(text[i]);
    char32_t c = u;
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      c = 0x10000 + ((u - 0xd800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xdc00);
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      if (strict) return std::unexpected(i);
      c = 0xfffd;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> utf8_strict(std::wstring_view text) {
  auto r = decode(text, true);
  if (!r) return std::unexpected("a lone surrogate (UTF-16 unit " + std::to_string(r.error()) + ")");
  return std::move(*r);
}

std::string utf8_lossy(std::wstring_view text) { return *decode(text, false); }

std::wstring utf16(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = utf8_step(text, i);
    const char32_t c = step.valid ? step.code_point : 0xfffd;
    i += step.length == 0 ? 1 : step.length;
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xd800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

}  // namespace kelto::support
