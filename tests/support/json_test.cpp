#include "support/json.hpp"

#include <gtest/gtest.h>

namespace kelto::support::json {
namespace {

TEST(JsonReader, KeepsMembersInOrderWithDuplicatesAndNumberLexemes) {
  auto v = parse(R"( {"b": 1, "a": [true, null, "x\u00e9\ud83d\ude00"], "b": -2.50e1} )");
  ASSERT_TRUE(v) << v.error().display();
  const std::vector<Member> members(v->members().begin(), v->members().end());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[2].second.text(), "-2.50e1");
  EXPECT_EQ(v->find("b")->text(), "-2.50e1");  // the last one
  const std::vector<Value> items(v->find("a")->items().begin(), v->find("a")->items().end());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].boolean());
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(items[2].text(), "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_FALSE(v->find("b")->as_i64());
  EXPECT_EQ(members[0].second.as_i64(), 1);
  EXPECT_EQ(v->find("a")->raw(), R"([true, null, "x\u00e9\ud83d\ude00"])");
  EXPECT_FALSE(v->find("zz"));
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
  EXPECT_EQ(v.error().message, "recursion limit exceeded: more than 128 levels of nesting");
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
  // A repeated key keeps its first place and its last value, as the ordered map's insert does.
  EXPECT_EQ(to_nlohmann(*parse(R"({"a":1,"b":2,"a":{"c":3}})")).dump(), R"({"a":{"c":3},"b":2})");
}

TEST(JsonReader, ValuesKnowWhereTheyStandAndKeysMayBeEscaped) {
  auto v = parse("{\n  \"k\\u0065y\": [1,\n    \"two\"]\n}");
  ASSERT_TRUE(v) << v.error().display();
  const auto key = v->find("key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->begin_pos().line, 2u);
  EXPECT_EQ(key->begin_pos().column, 15u);
  EXPECT_EQ(key->end_pos().line, 3u);
  EXPECT_EQ(key->end_pos().column, 10u);
  EXPECT_EQ(v->end_pos().line, 4u);
  EXPECT_EQ(v->end_pos().column, 1u);
  EXPECT_EQ((*v->members().begin()).first, "key");
}

Options bounded(std::size_t values, std::size_t depth, std::vector<std::string_view> keep = {}) {
  Options o;
  o.max_values = values;
  o.max_depth = depth;
  o.keep = std::move(keep);
  return o;
}

// Each bound is exact: a document at the limit reads, one value or level more is an error
// that names the limit.
TEST(JsonReader, LimitsOnValuesAndDepthAreErrorsNamingTheLimit) {
  const struct {
    std::string text;
    Options options;
    std::string want;  // empty: reads
  } cases[] = {
      {"[1,2,3]", bounded(4, 128), ""},
      {"[1,2,3,4]", bounded(4, 128), "value limit exceeded: more than 4 values at line 1 column 8"},
      {R"({"a":1,"b":2})", bounded(4, 128), "value limit exceeded: more than 4 values at line 1 column 12"},
      {"[[]]", bounded(100, 2), ""},
      {"[[[]]]", bounded(100, 2), "recursion limit exceeded: more than 2 levels of nesting at line 1 column 3"},
      // A member that is not kept counts once, however large, and its depth still counts.
      {R"({"x":[0,0,0,0,0,0,0,0,0],"e":1})", bounded(5, 128, {"e"}), ""},
      {R"({"x":[[[0]]],"e":1})", bounded(100, 3, {"e"}),
       "recursion limit exceeded: more than 3 levels of nesting at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << c.text << ": " << v.error().display();
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().display(), c.want) << c.text;
    }
  }
}

// Members a reader does not name are checked in full (a fault in one is the same error at the
// same place) but kept as their raw text, and still count for duplicates.
TEST(JsonReader, MembersNotKeptAreCheckedAndKeptRaw) {
  const Options keep_e = bounded(kDefaultMaxValues, kDefaultMaxDepth, {"e"});
  auto v = parse(R"({"x":[0,{"a":"\u00e9"}],"e":[7],"x":"s"})", keep_e);
  ASSERT_TRUE(v) << v.error().display();
  const std::vector<Member> members(v->members().begin(), v->members().end());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_TRUE(members[0].second.is_raw());
  EXPECT_EQ(members[0].second.kind(), Value::Kind::Array);
  EXPECT_TRUE(members[0].second.items().empty());
  EXPECT_EQ(members[0].second.raw(), R"([0,{"a":"\u00e9"}])");
  EXPECT_FALSE(members[1].second.is_raw());
  EXPECT_EQ((*members[1].second.items().begin()).raw(), "7");
  EXPECT_EQ(members[2].second.text(), "s");  // a raw string still decodes
  ASSERT_TRUE(check_no_duplicates(*v, {"x"}));
  EXPECT_EQ(check_no_duplicates(*v, {"x"})->display(), "duplicate field `x` at line 1 column 39");

  for (const std::string bad : {R"({"x":[0,,1],"e":1})", R"({"x":{"a" 1},"e":1})", R"({"x":"\q","e":1})",
                                "{\"x\":\"\xff\",\"e\":1}", R"({"x":[1,2)"}) {
    auto whole = parse(bad);
    auto kept = parse(bad, keep_e);
    ASSERT_FALSE(whole) << bad;
    ASSERT_FALSE(kept) << bad;
    EXPECT_EQ(kept.error().display(), whole.error().display()) << bad;
  }
}

// A document keeps its text once and one node of three offsets per value kept, so a large
// array inside a member nobody reads costs nothing beyond the text.
TEST(JsonReader, ADocumentCostsItsTextAndSmallNodes) {
  std::string big = R"({"x":[)";
  for (int i = 0; i < 100000; ++i) big += "0,";
  big += R"(0],"exit_code":7})";
  auto skipped = parse_owned(big, bounded(8, 128, {"exit_code"}));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->find("exit_code")->as_i64(), 7);
  auto whole = parse(big);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->find("x")->items().size(), 100001u);
  static_assert(sizeof(Tape::Node) == 12);
}


}  // namespace
}  // namespace kelto::support::json
