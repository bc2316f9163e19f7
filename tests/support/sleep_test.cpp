#include "support/sleep.hpp"

#include <gtest/gtest.h>

namespace kelto::support::sleep {
namespace {

constexpr std::int64_t kNow = 1700000000;
const std::string kRefuseAll = ". Everything is refused until someone at the keyboard sets the policy again";
const std::string kLocalOff =
    "this machine is asleep \u2014 its owner has turned off anything driving this desktop, including agents "
    "here. It will refuse until someone at the keyboard wakes it";

std::optional<std::string> local(const std::optional<std::string>& text, bool configured = false,
                                 SignatureVerdict verdict = SignatureVerdict::Unchecked, std::int64_t now = kNow) {
  return resolve(text, configured, verdict, now).blocks(Surface::LocalDrive);
}

std::string invalid(const std::string& reason) { return "this machine is asleep \u2014 " + reason + kRefuseAll; }

TEST(SleepPolicy, ResolvesDocumentsToTheRightAnswer) {
  const std::string asleep_local = R"({"version":1,"state":"asleep","policy":{"local_drive":true}})";
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> want;
  } cases[] = {
      {"no policy", std::nullopt, std::nullopt},
      {"asleep, local off", asleep_local, kLocalOff},
      {"asleep, nothing off", R"({"version":1,"state":"asleep"})", std::nullopt},
      {"asleep, other surface off", R"({"version":1,"state":"asleep","policy":{"hub":true}})", std::nullopt},
      {"string instead of true", R"({"version":1,"state":"asleep","policy":{"local_drive":"yes"}})", std::nullopt},
      {"number instead of true", R"({"version":1,"state":"asleep","policy":{"local_drive":1}})", std::nullopt},
      {"policy not an object", R"({"version":1,"state":"asleep","policy":[1]})", std::nullopt},
      {"awake", R"({"version":1,"state":"awake","policy":{"local_drive":true}})", std::nullopt},
      {"until equals now", R"({"version":1,"state":"asleep","policy":{"local_drive":true},"until":1700000000})",
       std::nullopt},
      {"until one second later",
       R"({"version":1,"state":"asleep","policy":{"local_drive":true},"until":1700000001})", kLocalOff},
      {"fractional until is no expiry", R"({"version":1,"state":"asleep","policy":{"local_drive":true},"until":1.5e9})",
       kLocalOff},
      {"until beyond i64 is no expiry",
       R"({"version":1,"state":"asleep","policy":{"local_drive":true},"until":9223372036854775808})", kLocalOff},
      {"since in the future", R"({"version":1,"state":"asleep","since":9999999999,"policy":{"local_drive":true}})",
       kLocalOff},
      {"extra members", R"({"version":1,"state":"asleep","policy":{"local_drive":true},"x":[{}]})", kLocalOff},
      {"version 2", R"({"version":2,"state":"asleep"})",
       invalid("the sleep policy could not be read (version 2, this build understands 1)")},
      {"no version", R"({"state":"asleep"})",
       invalid("the sleep policy could not be read (version 0, this build understands 1)")},
      {"version 1.0", R"({"version":1.0,"state":"asleep"})",
       invalid("the sleep policy could not be read (version 0, this build understands 1)")},
      {"version as a string", R"({"version":"1","state":"asleep"})",
       invalid("the sleep policy could not be read (version 0, this build understands 1)")},
      {"an array", "[1]", invalid("the sleep policy could not be read (version 0, this build understands 1)")},
      {"no state", R"({"version":1})",
       invalid("the sleep policy could not be read (state must be asleep or awake, got None)")},
      {"capitalised state", R"({"version":1,"state":"Asleep"})",
       invalid("the sleep policy could not be read (state must be asleep or awake, got Some(\"Asleep\"))")},
      {"unknown surface while awake", R"({"version":1,"state":"awake","policy":{"Local_drive":true}})",
       invalid("the sleep policy could not be read (unknown policy surface \"Local_drive\")")},
      {"empty file", "", invalid("the sleep policy could not be read (not JSON: EOF while parsing a value at line 1 column 0)")},
  };
  for (const auto& c : cases) EXPECT_EQ(local(c.text), c.want) << c.name;
}

TEST(SleepPolicy, MissingFileWithMarkerRefusesEverySurface) {
  const auto r = resolve(std::nullopt, true, SignatureVerdict::Unchecked, kNow);
  const std::string want = invalid(
      "the sleep policy is missing but this machine has one \u2014 treating that as asleep, because deleting the "
      "file must not be a way to wake it");
  for (const Surface s : kSurfaces) EXPECT_EQ(r.blocks(s), want);
}

TEST(SleepPolicy, TamperedVerdictRefusesWithoutParsing) {
  EXPECT_EQ(local("not even json", false, SignatureVerdict::Tampered),
            invalid("the sleep policy's signature did not verify \u2014 it has been changed by something other "
                    "than this machine's gated writer"));
}

TEST(SleepPolicy, AsleepCarriesFlagsUntilAndVerdict) {
  const auto r = resolve(R"({"version":1,"state":"asleep","policy":{"hub":true,"federation":false},"until":1800000000})",
                         false, SignatureVerdict::Verified, kNow);
  ASSERT_EQ(r.kind, Resolved::Kind::Asleep);
  EXPECT_TRUE(r.verified);
  EXPECT_EQ(r.until, 1800000000);
  EXPECT_TRUE(r.blocks(Surface::Hub));
  EXPECT_FALSE(r.blocks(Surface::Federation));
  EXPECT_EQ(*r.blocks(Surface::Hub),
            "this machine is asleep \u2014 its owner has turned off the hub's acting tools. It will refuse until "
            "someone at the keyboard wakes it");
}

TEST(SleepPolicy, SurfaceKeysMatchExactly) {
  EXPECT_EQ(parse_surface("support_tunnel"), Surface::SupportTunnel);
  EXPECT_EQ(parse_surface("LOCAL_DRIVE"), std::nullopt);
  EXPECT_EQ(parse_surface("local_drive "), std::nullopt);
}

}  // namespace
}  // namespace kelto::support::sleep
