// The daemon's side of the drive channel records: strict reading of a request, the response
// writer, and which names in the requests directory are requests.

#include <gtest/gtest.h>

#include "exec/drive_channel.hpp"

namespace kelto::exec::drive_channel {
namespace {

TEST(ParseRequest, ReadsWhatTheWriterWrites) {
  DriveRequest req{.id = "12-34-0",
                   .driver = "/usr/bin/lin-quorl",
                   .args = {"click", "", "Zürich \"1\"\n"},
                   .actor = std::nullopt,
                   .created_ms = 1700000000123,
                   .sig = std::nullopt};
  auto back = parse_request(to_json(req));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, req.id);
  EXPECT_EQ(back->driver, req.driver);
  EXPECT_EQ(back->args, req.args);
  EXPECT_FALSE(back->actor);
  EXPECT_EQ(back->created_ms, req.created_ms);
  EXPECT_FALSE(back->sig);

  req.actor = "studio";
  req.sig = SigWire{"3039-1-0", "-----BEGIN SSH SIGNATURE-----\nx\n", 18446744073709551615u};
  back = parse_request(to_json(req));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->actor, "studio");
  ASSERT_TRUE(back->sig);
  EXPECT_EQ(back->sig->nonce, req.sig->nonce);
  EXPECT_EQ(back->sig->signature, req.sig->signature);
  EXPECT_EQ(back->sig->issued_at, req.sig->issued_at);
}

TEST(ParseRequest, RefusesEveryShapeTheWriterNeverMakes) {
  const std::string base = R"("id":"1-2-3","driver":"/d","args":["a"],"actor":"s","created_ms":5)";
  const std::string sig = R"(,"issued_at":7,"nonce":"n","signature":"s")";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"[]", "invalid type: a sequence, expected a drive request object"},
      {"{" + base + "} x", "trailing characters"},
      {"{" + base + R"(,"id":"1-2-4"})", "duplicate field `id`"},
      {"{" + base + sig + R"(,"nonce":"m"})", "duplicate field `nonce`"},
      {R"({"driver":"/d","args":[],"actor":null,"created_ms":1})", "missing field `id`"},
      {R"({"id":"1-2-3","driver":"/d","args":[],"created_ms":1})", "missing field `actor`"},
      {R"({"id":"1-2-3","driver":"/d","actor":null,"created_ms":1})", "missing field `args`"},
      {R"({"id":"1-2-3","driver":"/d","args":[],"actor":null})", "missing field `created_ms`"},
      {R"({"id":1,"driver":"/d","args":[],"actor":null,"created_ms":1})", "expected a string"},
      {R"({"id":"1-2-3","driver":"/d","args":"a","actor":null,"created_ms":1})", "expected a sequence"},
      {R"({"id":"1-2-3","driver":"/d","args":["a",1],"actor":null,"created_ms":1})", "expected a string"},
      {R"({"id":"1-2-3","driver":"/d","args":[],"actor":5,"created_ms":1})", "expected a string or null"},
      {R"({"id":"1-2-3","driver":"/d","args":[],"actor":null,"created_ms":-1})", "expected u64"},
      {R"({"id":"1-2-3","driver":"/d","args":[],"actor":null,"created_ms":1.5})", "expected u64"},
      {R"({"id":"1-2-3","driver":"/d","args":[],"actor":null,"created_ms":18446744073709551616})", "expected u64"},
      {"{" + base + R"(,"issued_at":7,"nonce":"n"})", "`issued_at`, `nonce` and `signature` must be given together"},
      {"{" + base + R"(,"issued_at":"7","nonce":"n","signature":"s"})", "expected u64"},
      {"{" + base + R"(,"issued_at":7,"nonce":"n","signature":null})", "expected a string"},
  };
  for (const auto& c : cases) {
    const auto r = parse_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " gave " << r.error();
  }
  // Members it does not know are ignored, like the response reader does.
  EXPECT_TRUE(parse_request("{" + base + R"(,"later":{"x":[1]}})"));
}

TEST(ResponseWriter, CompactTextThatTheReaderTakesBack) {
  DriveResponse r{.id = "1-2-3", .out = "out \"q\"\n", .err = "", .exit_code = -1, .daemon_error = std::nullopt};
  EXPECT_EQ(to_json(r), R"({"id":"1-2-3","stdout":"out \"q\"\n","stderr":"","exit":-1,"daemon_error":null})");
  r.daemon_error = "refused";
  EXPECT_EQ(to_json(r), R"({"id":"1-2-3","stdout":"out \"q\"\n","stderr":"","exit":-1,"daemon_error":"refused"})");

  // Bytes that are not UTF-8 become U+FFFD: the channel carries text only.
  r.out = std::string("a\xff" "b\xc3", 4);
  r.err = "\x01\x7f";
  const auto back = parse_response(to_json(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(back->err, "\x01\x7f");
  EXPECT_EQ(back->exit_code, -1);
  EXPECT_EQ(back->daemon_error, "refused");
}

TEST(RequestNames, OnlyThreeDecimalNumbersAndJson) {
  for (const char* good : {"1-2-3.json", "12345-1700000000123456789-0.json"}) EXPECT_TRUE(is_request_name(good)) << good;
  for (const char* bad : {"1-2-3.part", "1-2-3.a1b2.part", "1-2.json", "1-2-3-4.json", "a-2-3.json", "-2-3.json",
                          "1--3.json", "1-2-.json", ".json", "1-2-3.json.json", "1-2-3.JSON", " 1-2-3.json"}) {
    EXPECT_FALSE(is_request_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelto::exec::drive_channel
