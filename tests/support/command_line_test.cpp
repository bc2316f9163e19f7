#include "backend/command_line.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kelto::backend {
namespace {

// A stand-in for a desktop's key names: a few keys, each a number.
std::optional<int> lookup(const std::string& name) {
  static const std::map<std::string, int> kKeys{{"ctrl", 1}, {"shift", 2}, {"l", 3}, {"+", 4}, {"+b", 5}};
  const auto it = kKeys.find(name);
  if (it == kKeys.end()) return std::nullopt;
  return it->second;
}

TEST(ComboKeys, SplitsAtPlusWhereAPlusAloneOrLastIsTheKey) {
  const struct {
    std::string combo;
    std::vector<int> keys;
  } ok[] = {
      {"l", {3}}, {"ctrl+shift+l", {1, 2, 3}}, {"ctrl++", {1, 4}}, {"+", {4}}, {"ctrl++b", {1, 5}},
  };
  for (const auto& c : ok) EXPECT_EQ(combo_keys<int>(c.combo, lookup), c.keys) << c.combo;
  const struct {
    std::string combo, unknown;
  } bad[] = {
      {"ctrl+nope", "nope"}, {"ctrl+", ""}, {"", ""}, {"nope+l", "nope"}, {"ctrl+shift+", ""},
  };
  for (const auto& c : bad) {
    const auto r = combo_keys<int>(c.combo, lookup);
    ASSERT_FALSE(r) << c.combo;
    EXPECT_EQ(r.error(), c.unknown) << c.combo;
  }
}

TEST(WindowIds, TakeHexOrDecimalFromOneTo32Bits) {
  EXPECT_EQ(parse_window_id("0x00400007"), 0x400007u);
  EXPECT_EQ(parse_window_id("0XfF"), 0xffu);
  EXPECT_EQ(parse_window_id("4194311"), 4194311u);
  EXPECT_EQ(parse_window_id("0xffffffff"), 0xffffffffu);
  for (const char* no : {"", "0x", "0", "0x0", "0x100000000", "4294967296", "-1", "12a", "0x-1", " 1", "99999999999999999999"}) {
    EXPECT_EQ(parse_window_id(no), std::nullopt) << no;
  }
  EXPECT_EQ(hex_id(0x400007), "0x00400007");
  EXPECT_EQ(hex_id(0x1234567890), "0x1234567890");
  EXPECT_EQ(parse_window_id(hex_id(0xdeadbeef)), 0xdeadbeefu);
}

TEST(TypedText, JoinsWordsBySpacesAndNamesTheFirstBadByteOfTheJoinedText) {
  EXPECT_EQ(typed_text({"h\xC3\xA9", "\xF0\x9F\x98\x80", ""}), std::u32string(U"h\u00e9 \U0001F600 "));
  const auto r = typed_text({"ab", "c\xC3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, Exit::Usage);
  EXPECT_EQ(r.error().text, "TEXT is not valid UTF-8 (byte 4)");
  EXPECT_FALSE(typed_text({"\xED\xA0\x80"}));  // a surrogate
}

TEST(Points, ReadInRangeAndOffScreenPastTheLastPixel) {
  const std::vector<std::string> words{"10", "65536"};
  support::Words a(words);
  const auto p = point(a);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "Y must be between 0 and 65535, not 65536");
  EXPECT_EQ(off_screen(1279, 799, 1280, 800), std::nullopt);
  EXPECT_EQ(off_screen(1280, 0, 1280, 800), "point 1280,0 is outside the 1280x800 screen");
  EXPECT_EQ(off_screen(0, 800, 1280, 800), "point 0,800 is outside the 1280x800 screen");
}

TEST(Output, CountsInFirstOrderAndPadsUsagesToTheLongest) {
  using Counts = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(counted_in_order({"b", "a", "b", "", "b"}), (Counts{{"b", 3}, {"a", 1}, {"", 1}}));
  // A name with a control character shows as its quoted literal, one app a line.
  EXPECT_EQ(app_counts({"x", "a\nb", "x"}, "app", false), "2 x\n1 \"a\\nb\"\n");
  EXPECT_EQ(app_counts({"x", "y", "x"}, "class", true), R"([{"class":"x","windows":2},{"class":"y","windows":1}])" "\n");
  EXPECT_EQ(screen_size(1280, 800, false), "1280x800\n");
  EXPECT_EQ(screen_size(1280, 800, true), R"({"width":1280,"height":800})" "\n");
  EXPECT_EQ(pointer_at(-3, 7, false), "-3 7\n");
  EXPECT_EQ(pointer_at(-3, 7, true), R"({"x":-3,"y":7})" "\n");
  const CommandDoc docs[] = {{"ab", "one"}, {"abcd X", "two"}};
  EXPECT_EQ(usage_table(docs), "ab      one\nabcd X  two\n");
}

}  // namespace
}  // namespace kelto::backend
