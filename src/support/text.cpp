#include "support/text.hpp"

#include <cstdint>
#include <cstring>

namespace kelto::support {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Characters that would be unreadable or invisible in a message.
bool is_unprintable(char32_t c) {
  if (is_control(c)) return true;
  if (c == 0x20) return false;
  if (is_unicode_whitespace(c)) return true;
  switch (c) {
    case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x180E: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + len >= s.size()) return {0xFFFD, len, false};
    const auto b = static_cast<unsigned char>(s[pos + len]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: large outputs are mostly plain text.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) {
      if (i + step.length >= s.size() && step.length > 0 &&
          (step.length > 1 || (static_cast<unsigned char>(s[i]) >= 0xC2 &&
                               static_cast<unsigned char>(s[i]) <= 0xF4))) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
             std::to_string(i);
    }
    i += step.length;
  }
  return std::nullopt;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs of ASCII quickly; decoding large captures is on the remote path.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Step step = utf8_step(s, begin);
    if (!step.valid || !is_unicode_whitespace(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start])))
      --start;
    const Utf8Step step = utf8_step(s, start);
    if (!step.valid || start + step.length != end || !is_unicode_whitespace(step.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    const char32_t c = step.valid ? step.code_point : 0xFFFD;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          out += "\\u{";
          char buf[8];
          int n = 0;
          char32_t v = c;
          do {
            buf[n++] = kHex[v & 0xF];
            v >>= 4;
          } while (v != 0);
          while (n > 0) out.push_back(buf[--n]);
          out += "}";
        } else {
          append_utf8(out, c);
        }
    }
    i += step.length;
  }
  out += "\"";
  return out;
}

namespace {

// True when quoted_literal would write every character of `text` as it is, quotes and
// backslashes aside.
bool prints_plainly(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (!step.valid || is_unprintable(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

}  // namespace

std::string message_text(std::string_view text) {
  return prints_plainly(text) ? std::string(text) : quoted_literal(text);
}

std::string message_quoted(std::string_view text, char quote) {
  if (!prints_plainly(text)) return quoted_literal(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  out += text;
  out.push_back(quote);
  return out;
}

std::string sh_quote(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace kelto::support
