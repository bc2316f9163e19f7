#pragma once
// Text forms shared by many modules: JSON string literals, the quoted literal of messages,
// Unicode white-space trimming, lossy UTF-8 decoding and single-quoted shell words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::support {

// One decoded code point and the number of bytes it took; `valid` is false for a bad sequence.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the UTF-8 sequence at `pos`; an invalid one reports the length of its maximal prefix.
Utf8Step utf8_step(std::string_view bytes, std::size_t pos);

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Describes the first invalid UTF-8 sequence and its byte index, or nothing when all is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t code_point);

// The UTF-8 encoding of code points.
std::string encode_utf8(std::u32string_view text);

// True for code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Drops Unicode white space from both ends of UTF-8 text.
std::string_view trim_ws(std::string_view text);

// The compact JSON string literal, quotes included: \" \\ \b \f \n \r \t, \u00xx (lowercase)
// for other control characters, everything else (U+007F and non-ASCII too) as raw bytes.
std::string json_string_literal(std::string_view text);

// Appends json_string_literal(text) to `out`.
void append_json_string(std::string& out, std::string_view text);

// The quoted literal of messages: double quotes, \" \\ \t \n \r \0, and \u{hex} for other
// control or unprintable characters; everything else plain.
std::string quoted_literal(std::string_view text);

// Outside text (a host, a peer name, a path) as a message shows it: unchanged when it is valid
// UTF-8 that quoted_literal would print plainly (quotes and backslashes aside), else its
// quoted literal, so that text read from elsewhere cannot drive the terminal.
std::string message_text(std::string_view text);

// The same for a place where the message itself puts the text between two `quote` characters:
// quote + text + quote, or the quoted literal in their place.
std::string message_quoted(std::string_view text, char quote);

// True for control characters (U+0000-U+001F, U+007F-U+009F).
bool is_control(char32_t c);

// A word quoted for a POSIX shell: 'word', each ' written as '\''.
std::string sh_quote(std::string_view word);

}  // namespace kelto::support
