// The doctor record and its two reports: the text layout byte for byte, the JSON document
// (member order, nulls, embedded answers, string escaping), and the local doctor's handling
// of a backend file that resolves but cannot be started.
#include "doctor.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "common/helpers.hpp"
#include "exec/remote/command_runner.hpp"

namespace kelto::drive {
namespace {

Doctor resolved_record(std::vector<Probe> asked, std::vector<std::string> problems) {
  Doctor d = Doctor::empty("local", "macos");
  d.backend = "mac-quorl";
  d.path = "/usr/local/bin/mac-quorl";
  d.resolved_via = std::string(kViaSearch);
  d.asked = std::move(asked);
  d.problems = std::move(problems);
  return d;
}

TEST(DoctorRender, ReportsComeOutByteForByte) {
  const struct {
    const char* name;
    Doctor record;
    std::string text;
  } cases[] = {
      {"everything works",
       resolved_record({{"mac-quorl about", "mac-quorl 2.1\nscreen recording: granted\n", 0},
                        {"mac-quorl check", "ok\n", 0}},
                       {}),
       "target    local (macos)\n"
       "backend   mac-quorl\n"
       "          /usr/local/bin/mac-quorl\n"
       "resolved  PATH + standard install dirs\n"
       "asked     (kelto relays these verbatim; it interprets nothing)\n"
       "\n"
       "  $ mac-quorl about \u2192 exit 0\n"
       "  mac-quorl 2.1\n"
       "  screen recording: granted\n"
       "\n"
       "  $ mac-quorl check \u2192 exit 0\n"
       "  ok\n"
       "\n"
       "problems  none\n"},
      {"no backend",
       [] {
         Doctor d = Doctor::empty("local", "macos");
         d.problems = {"`mac-quorl` is not installed"};
         return d;
       }(),
       "target    local (macos)\n"
       "backend   NONE RESOLVED\n"
       "asked     nothing \u2014 no backend to ask\n"
       "problems\n"
       "  ! `mac-quorl` is not installed\n"},
      {"answer lines: CRLF, inner empty line, no final LF, lone CR kept, empty answer",
       resolved_record({{"mac-quorl about", "one\r\n\r\n\nthree\rx\nlast", 3}, {"mac-quorl check", "", -7}},
                       {"first", "second"}),
       "target    local (macos)\n"
       "backend   mac-quorl\n"
       "          /usr/local/bin/mac-quorl\n"
       "resolved  PATH + standard install dirs\n"
       "asked     (kelto relays these verbatim; it interprets nothing)\n"
       "\n"
       "  $ mac-quorl about \u2192 exit 3\n"
       "  one\n"
       "  \n"
       "  \n"
       "  three\rx\n"
       "  last\n"
       "\n"
       "  $ mac-quorl check \u2192 exit -7\n"
       "\n"
       "problems\n"
       "  ! first\n"
       "  ! second\n"},
      {"a peer's backend without a path",
       [] {
         Doctor d = Doctor::empty("studio", "linux");
         d.backend = "lin-quorl";
         d.resolved_via = std::string(kViaPeer);
         d.asked = {{"lin-quorl check", "ok\n", 0}};
         return d;
       }(),
       "target    studio (linux)\n"
       "backend   NONE RESOLVED\n"
       "asked     (kelto relays these verbatim; it interprets nothing)\n"
       "\n"
       "  $ lin-quorl check \u2192 exit 0\n"
       "  ok\n"
       "\n"
       "problems  none\n"},
      {"unknown way of resolution",
       [] {
         Doctor d = resolved_record({}, {"could not run"});
         d.resolved_via.reset();
         return d;
       }(),
       "target    local (macos)\n"
       "backend   mac-quorl\n"
       "          /usr/local/bin/mac-quorl\n"
       "resolved  ?\n"
       "asked     nothing \u2014 no backend to ask\n"
       "problems\n"
       "  ! could not run\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.render(), c.text) << c.name;
}

TEST(DoctorJson, ReportComesOutByteForByte) {
  const Doctor d = resolved_record({{"mac-quorl about", "mac-quorl 2.1\n", 0}, {"mac-quorl check", "gate\n", 3}},
                                   {"`mac-quorl check` exited 3"});
  EXPECT_EQ(pretty_json(d), R"({
  "ok": false,
  "target": "local",
  "platform": "macos",
  "backend": "mac-quorl",
  "path": "/usr/local/bin/mac-quorl",
  "resolved_via": "PATH + standard install dirs",
  "asked": [
    {
      "command": "mac-quorl about",
      "exit_code": 0,
      "answer": "mac-quorl 2.1\n"
    },
    {
      "command": "mac-quorl check",
      "exit_code": 3,
      "answer": "gate\n"
    }
  ],
  "problems": [
    "`mac-quorl check` exited 3"
  ]
})");
  EXPECT_EQ(pretty_json(Doctor::empty("studio", "linux")), R"({
  "ok": true,
  "target": "studio",
  "platform": "linux",
  "backend": null,
  "path": null,
  "resolved_via": null,
  "asked": [],
  "problems": []
})");
}

TEST(DoctorJson, AnswersThatAreOneJsonValueAreEmbedded) {
  const struct {
    std::string answer;
    std::string json;  // the answer member as written in the compact form
  } cases[] = {
      {"{\"b\": 1, \"a\": [true, null], \"c\": {}}\n", R"({"b":1,"a":[true,null],"c":{}})"},
      {"\n[1,\n 2]\r\n\n", "[1,2]"},
      {"42", "42"},
      {"-7\n", "-7"},
      {"true", "true"},
      {" \"quoted\" ", R"("quoted")"},
      {"ok", R"("ok")"},
      {"ok\n", R"("ok\n")"},
      {"", R"("")"},
      {"{\"a\": 1} trailing", R"("{\"a\": 1} trailing")"},
      {"[1, 2", R"("[1, 2")"},
      {"1 2", R"("1 2")"},
      {"[1, 1e400]\n", R"("[1, 1e400]\n")"},  // not writable back as a number: kept as text
  };
  for (const auto& c : cases) {
    Doctor d = Doctor::empty("local", "linux");
    d.asked = {{"lin-quorl about", c.answer, 0}};
    EXPECT_EQ(d.to_json()["asked"][0]["answer"].dump(), c.json) << c.answer;
  }
}

TEST(DoctorJson, StringsAreEscapedLikeTheCompactLiteralAndInvalidUtf8CannotThrow) {
  Doctor d = Doctor::empty("\xff peer", "linux");
  d.problems = {std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9 \xe2\x86\x92 \xf0\x9f\x99\x82") + '\0' + "/"};
  const std::string text = pretty_json(d);
  EXPECT_NE(text.find("\"target\": \"\xef\xbf\xbd peer\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("q\" b\\ \b\f\n\r\t \u0001\u001f)" "\x7f \xc3\xa9 \xe2\x86\x92 \xf0\x9f\x99\x82\\u0000/\""),
            std::string::npos)
      << text;
}

// The report is written straight from the reader's values; it must be byte for byte the
// pretty form of the JSON document, whatever the answer holds.
TEST(DoctorJson, PrettyFormIsTheDocumentsPrettyDump) {
  const std::string answers[] = {
      R"({"b": 1, "a": [true, null, {}], "c": {"d": [[], [1.50, -0, 1e5, 1E-3]]}})",
      R"({"a": 1, "b": 2, "a": {"x": "last wins, first place"}, "b": 3})",
      R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 0.1])",
      "\"\\u00e9\\ud83d\\ude00 \\u0001 \\\" \\/ \x7f\"",
      R"([1, 1e400])",
      R"({"k\u0065y": 1, "key": 2})",
      "plain text",
      "",
  };
  for (const auto& answer : answers) {
    Doctor d = resolved_record({{"mac-quorl about", answer, 0}, {"mac-quorl check", "ok\n", 3}}, {"x"});
    EXPECT_EQ(pretty_json(d), d.to_json().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << answer;
  }
}

// An ordered object searches its keys on every insert; the report must not.
TEST(DoctorJson, AnAnswerWithManyKeysIsWrittenInLinearTime) {
  std::string answer = "{";
  for (int i = 0; i < 160000; ++i) answer += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  answer += "}";
  Doctor d = Doctor::empty("local", "linux");
  d.asked = {{"lin-quorl check", answer, 0}};
  const auto start = std::chrono::steady_clock::now();
  const std::string text = pretty_json(d);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(8));  // quadratic insertion took 21 s
  EXPECT_NE(text.find("\n        \"159999\": 159999\n      }"), std::string::npos);
}

// Resolution finds whatever the locator says; the file it names may still refuse to start.
class FixedLocator final : public Locator {
 public:
  explicit FixedLocator(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> locate(const std::vector<std::string>&) const override { return path_; }

 private:
  std::string path_;
};

TEST(DoctorLocal, ABackendThatCannotStartIsAProblemPerQuestionAndNoProbe) {
  testing::TempDir dir;
  const struct {
    const char* name;
    std::string content;
    unsigned mode;
    std::string error;
  } cases[] = {
      {"execute bit removed after resolution", "#!/bin/sh\necho ok\n", 0644, "Permission denied (os error 13)"},
      {"not a format the system runs", std::string("\x7f" "ELF\x01\x02 garbage", 14), 0755,
       "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "lin-quorl";
    testing::write_file(path, c.content, c.mode);
    const Doctor d = Doctor::local(Os{Os::Kind::Linux, {}}, FixedLocator(path), std::nullopt);
    EXPECT_EQ(d.render(), "target    local (linux)\n"
                          "backend   lin-quorl\n"
                          "          " + path + "\n"
                          "resolved  PATH + standard install dirs\n"
                          "asked     nothing \u2014 no backend to ask\n"
                          "problems\n"
                          "  ! could not run `lin-quorl about`: " + c.error + "\n"
                          "  ! could not run `lin-quorl check`: " + c.error + "\n")
        << c.name;
  }
}

TEST(DoctorLocal, AnOsWithoutABackendAsksNothing) {
  const Doctor d = Doctor::local(Os{Os::Kind::Other, "plan9"}, FixedLocator("/bin/true"), std::nullopt);
  EXPECT_EQ(d.platform, "plan9");
  EXPECT_FALSE(d.backend.has_value());
  EXPECT_TRUE(d.asked.empty());
  ASSERT_EQ(d.problems.size(), 1u);
  EXPECT_TRUE(d.problems[0].starts_with("there is no desktop-automation backend for plan9:")) << d.problems[0];
}

// A backend that prints without end cannot exhaust memory: each stream is cut at the capture
// cap with the command runner's marker, and the rest is drained so that the backend finishes.
TEST(DoctorLocal, EachStreamIsCappedWithTheRunnersMarker) {
  testing::TempDir dir;
  const std::string path = dir / "lin-quorl";
  testing::write_file(path,
                      "#!/bin/sh\n"
                      "if [ \"$1\" = about ]; then head -c 40000000 /dev/zero | tr '\\000' a; exit 0; fi\n"
                      "head -c 40000000 /dev/zero | tr '\\000' b >&2; exit 2\n",
                      0755);
  const Doctor d = Doctor::local(Os{Os::Kind::Linux, {}}, FixedLocator(path), std::nullopt);
  ASSERT_EQ(d.asked.size(), 2u);
  const std::string marker(exec::remote::kTruncationMarker);
  EXPECT_EQ(d.asked[0].answer, std::string(exec::remote::kCaptureCap, 'a') + marker);
  EXPECT_EQ(d.asked[1].answer, std::string(exec::remote::kCaptureCap, 'b') + marker);
  EXPECT_EQ(d.asked[1].exit_code, 2);
}

}  // namespace
}  // namespace kelto::drive
