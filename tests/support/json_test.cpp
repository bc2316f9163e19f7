#include "support/json.hpp"

#include <gtest/gtest.h>

namespace kelto::support::json {
namespace {

TEST(JsonReader, KeepsMembersInOrderWithDuplicatesAndNumberLexemes) {
  auto v = parse(R"( {"b": 1, "a": [true, null, "x\u00e9\ud83d\ude00"], "b": -2.50e1} )");
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[2].second.text, "-2.50e1");
  EXPECT_EQ(v->find("b")->text, "-2.50e1");  // the last one
  EXPECT_EQ(v->find("a")->items[2].text, "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(v->find("b")->as_i64());
  EXPECT_EQ(v->members[0].second.as_i64(), 1);
}

TEST(JsonReader, IntegerRangesAreChecked) {
  EXPECT_EQ(parse("9223372036854775807")->as_i64(), INT64_MAX);
  EXPECT_FALSE(parse("9223372036854775808")->as_i64());
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), UINT64_MAX);
  EXPECT_FALSE(parse("-1")->as_u64());
  EXPECT_FALSE(parse("1.0")->as_u64());
}

TEST(JsonReader, ErrorsNameLineAndColumn) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"{\"a\":tru}", "expected value at line 1 column 9"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().display(), c.want) << c.text;
  }
}

TEST(JsonReader, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(JsonReader, DuplicateFieldsOfARecordAreFound) {
  auto v = parse("{\"host\":\"a\",\n\"x\":1,\"x\":2,\"host\":\"b\"}");
  ASSERT_TRUE(v);
  auto e = check_no_duplicates(*v, {"host"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->display(), "duplicate field `host` at line 2 column 22");
  EXPECT_FALSE(check_no_duplicates(*v, {"y"}));
}

TEST(JsonReader, ConvertsToOrderedJsonKeepingOrder) {
  auto v = parse(R"({"z":1,"a":{"k":[1.5,"s",false]},"n":-3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_nlohmann(*v).dump(), R"({"z":1,"a":{"k":[1.5,"s",false]},"n":-3})");
}

}  // namespace
}  // namespace kelto::support::json
