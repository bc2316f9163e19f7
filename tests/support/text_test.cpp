#include "support/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelto::support {
namespace {

TEST(JsonStringLiteral, EscapesExactlyTheShortFormsAndLowercaseControls) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.in), c.want) << c.in;
}

TEST(JsonStringLiteral, AgreesWithTheJsonLibraryCompactWriter) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(json_string_literal(all), nlohmann::json(all).dump());
}

TEST(QuotedLiteral, EscapesControlsAndUnprintablesOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"30s", R"("30s")"},
      {"", R"("")"},
      {"it's \"x\" \\", R"("it's \"x\" \\")"},
      {std::string("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},
      {"\xE2\x80\x8B", R"("\u{200b}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.in), c.want) << c.in;
}

TEST(MessageText, PlainTextStaysAsItIsAndAnythingElseIsQuoted) {
  const struct {
    std::string in, text, quoted;
  } cases[] = {
      {"/home/it's \"x\" \\", "/home/it's \"x\" \\", "'/home/it's \"x\" \\'"},
      {"Z\xC3\xBCrich \xE6\x97\xA5", "Z\xC3\xBCrich \xE6\x97\xA5", "'Z\xC3\xBCrich \xE6\x97\xA5'"},
      {"", "", "''"},
      {"-\x1b]0;t\x07", R"("-\u{1b}]0;t\u{7}")", R"("-\u{1b}]0;t\u{7}")"},
      {"a\nb", R"("a\nb")", R"("a\nb")"},
      {"\xC2\x9B" "2J", R"("\u{9b}2J")", R"("\u{9b}2J")"},
      {"\xE2\x80\xAE" "txt", R"("\u{202e}txt")", R"("\u{202e}txt")"},
      {"bad \xff", "\"bad \xEF\xBF\xBD\"", "\"bad \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_text(c.in), c.text) << c.in;
    EXPECT_EQ(message_quoted(c.in, '\''), c.quoted) << c.in;
  }
}

TEST(TrimWs, RemovesUnicodeWhiteSpaceFromBothEnds) {
  EXPECT_EQ(trim_ws(" \t\r\n user@host \n"), "user@host");
  EXPECT_EQ(trim_ws("\xE3\x80\x80x y\xC2\x85\xE2\x80\xA9"), "x y");  // U+3000, U+0085, U+2029
  EXPECT_EQ(trim_ws("  \n "), "");
  EXPECT_EQ(trim_ws(std::string("\x00x\x00", 3)), std::string("\x00x\x00", 3));  // NUL is not white space
  EXPECT_EQ(trim_ws("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B has no White_Space property
  EXPECT_EQ(trim_ws(" \xFF "), "\xFF");                  // invalid bytes stay, untouched
}

// Every length of encoding, at the edges where one length gives way to the next.
TEST(EncodeUtf8, EachCodePointInTheShortestFormTheDecoderReadsBack) {
  const std::u32string text = U"a\u007f\u0080é\u07ff\u0800€\uffff\U00010000😀\U0010ffff";
  const std::string bytes = encode_utf8(text);
  EXPECT_EQ(bytes, "a\x7f\xc2\x80\xc3\xa9\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf\xf0\x90\x80\x80"
                   "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(is_valid_utf8(bytes));
  EXPECT_EQ(encode_utf8(U""), "");
}

TEST(DecodeLossy, ReplacesEachMaximalInvalidSequence) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.want);
}

TEST(Utf8Error, NamesTheSequenceAndItsIndex) {
  EXPECT_EQ(utf8_error("fine \xC3\xA9"), std::nullopt);
  EXPECT_EQ(utf8_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error("abc\xE2\x82"), "incomplete utf-8 byte sequence from index 3");
  EXPECT_EQ(utf8_error("\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  // Long plain runs are checked eight bytes at a time; the faults around them keep their index.
  EXPECT_EQ(utf8_error("0123456789abcdef\xFF"), "invalid utf-8 sequence of 1 bytes from index 16");
  EXPECT_EQ(utf8_error("0123456\xC3\xA9" "89abcdefgh\xFF" "ijklmnopq"), "invalid utf-8 sequence of 1 bytes from index 19");
  EXPECT_EQ(utf8_error("0123456789abcde\xE2\x82"), "incomplete utf-8 byte sequence from index 15");
  EXPECT_EQ(utf8_error(std::string(1000, 'a') + "\xC3\xA9" + std::string(7, 'b')), std::nullopt);
}

TEST(ShQuote, QuotesEveryWordAndOnlyBreaksOutForSingleQuotes) {
  EXPECT_EQ(sh_quote("apps"), "'apps'");
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(sh_quote("$HOME `x` \\n"), "'$HOME `x` \\n'");
}

}  // namespace
}  // namespace kelto::support
