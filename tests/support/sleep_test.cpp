#include "support/sleep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/helpers.hpp"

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
      // An appended copy of a member must not override the first: a duplicate is unreadable.
      {"state twice", R"({"version":1,"state":"asleep","policy":{"local_drive":true},"state":"awake"})",
       invalid("the sleep policy could not be read (duplicate member \"state\" at line 1 column 69)")},
      {"policy twice", R"({"version":1,"state":"asleep","policy":{"local_drive":true},"policy":{}})",
       invalid("the sleep policy could not be read (duplicate member \"policy\" at line 1 column 70)")},
      {"surface key twice", R"({"version":1,"state":"asleep","policy":{"local_drive":true,"local_drive":false}})",
       invalid("the sleep policy could not be read (duplicate member \"local_drive\" at line 1 column 74)")},
      {"version twice", R"({"version":1,"version":1,"state":"awake"})",
       invalid("the sleep policy could not be read (duplicate member \"version\" at line 1 column 24)")},
      {"surface key twice while awake", R"({"version":1,"state":"awake","policy":{"hub":false,"hub":false}})",
       invalid("the sleep policy could not be read (duplicate member \"hub\" at line 1 column 58)")},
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

// The policy file as found on disk: under a fleet home, or in the shared temporary directory.
class SleepPolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> local_now(const std::optional<std::string>& home) const {
    return current(home, kNow).blocks(Surface::LocalDrive);
  }

  testing::TempDir home_, tmp_;
  std::string config_ = home_ / "config";
  std::string shared_ = tmp_ / "kelto-config";
  std::optional<std::string> old_tmpdir_;
};

TEST_F(SleepPolicyFile, OnlyAFileThatDoesNotExistCountsAsNoPolicy) {
  const std::string file = config_ + "/sleep.json";
  const auto unreadable = [&](const std::string& why) {
    return invalid("the sleep policy could not be read (\"" + file + "\": " + why + ")");
  };
  const struct {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> want;
  } cases[] = {
      {"nothing there", [] {}, std::nullopt},
      {"not UTF-8", [&] { testing::write_file(file, "{\"version\":1,\"state\":\"awake\"}\xff"); },
       unreadable("not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 29")},
      {"a directory", [&] { std::filesystem::create_directories(file); }, unreadable("Is a directory (os error 21)")},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, unreadable("not a regular file")},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       unreadable("not a regular file")},
      {"too big",
       [&] { testing::write_file(file, R"({"version":1,"state":"awake"})" + std::string(1 << 20, ' ')); },
       unreadable("larger than the 1 MiB limit")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(config_);
    std::filesystem::create_directories(config_);
    c.make();
    EXPECT_EQ(local_now(home_.path()), c.want) << c.name;
  }
  // A file that the user may not read: the superuser reads anything, so only checked as a user.
  if (::geteuid() != 0) {
    std::filesystem::remove_all(config_);
    testing::write_file(file, R"({"version":1,"state":"awake"})", 0);
    EXPECT_EQ(local_now(home_.path()), unreadable("Permission denied (os error 13)"));
  }
}

TEST_F(SleepPolicyFile, SharedDirectoryCountsOnlyWhenPrivate) {
  const bool as_root = ::geteuid() == 0;
  const std::string asleep = R"({"version":1,"state":"asleep","policy":{"local_drive":true}})";
  const std::string uid = std::to_string(::geteuid());
  const auto foreign = [&](const std::string& path) {
    return invalid("the sleep policy cannot be trusted: \"" + path + "\" belongs to uid 65534, neither this user (uid " +
                   uid + ") nor root");
  };
  const auto loose = [](const std::string& path, const std::string& mode) {
    return invalid("the sleep policy cannot be trusted: \"" + path + "\" is writable by group or others (mode " +
                   mode + ")");
  };
  const struct {
    const char* name;
    bool needs_root;  // to make an entry that another account owns
    std::function<void()> make;
    std::optional<std::string> want;
  } cases[] = {
      {"private directory, asleep", false, [&] { testing::write_file(shared_ + "/sleep.json", asleep); }, kLocalOff},
      {"no directory", false, [] {}, std::nullopt},
      {"directory writable by all", false,
       [&] {
         std::filesystem::create_directories(shared_);
         ::chmod(shared_.c_str(), 0777);
       },
       loose(shared_, "0777")},
      {"sticky directory writable by all", false,
       [&] {
         std::filesystem::create_directories(shared_);
         ::chmod(shared_.c_str(), 01777);
       },
       loose(shared_, "1777")},
      {"group-writable policy", false, [&] { testing::write_file(shared_ + "/sleep.json", asleep, 0664); },
       loose(shared_ + "/sleep.json", "0664")},
      {"directory made by another account", true,
       [&] {
         std::filesystem::create_directories(shared_);
         ASSERT_EQ(::chown(shared_.c_str(), 65534, 65534), 0);
       },
       foreign(shared_)},
      {"policy planted by another account", true,
       [&] {
         testing::write_file(shared_ + "/sleep.json", R"({"version":1,"state":"awake"})");
         ASSERT_EQ(::chown((shared_ + "/sleep.json").c_str(), 65534, 65534), 0);
       },
       foreign(shared_ + "/sleep.json")},
      {"marker planted by another account", true,
       [&] {
         testing::write_file(shared_ + "/sleep.configured", "");
         ASSERT_EQ(::chown((shared_ + "/sleep.configured").c_str(), 65534, 65534), 0);
       },
       foreign(shared_ + "/sleep.configured")},
      {"a link planted by another account to this user's directory", true,
       [&] {
         std::filesystem::create_directories(tmp_ / "mine");
         std::filesystem::create_symlink(tmp_ / "mine", shared_);
         ASSERT_EQ(::lchown(shared_.c_str(), 65534, 65534), 0);
       },
       foreign(shared_)},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !as_root) continue;
    std::filesystem::remove_all(shared_);
    std::filesystem::remove_all(tmp_ / "mine");
    c.make();
    EXPECT_EQ(local_now(std::nullopt), c.want) << c.name;
  }
  // The same loose modes under a fleet home are the owner's own business.
  testing::write_file(config_ + "/sleep.json", asleep, 0666);
  EXPECT_EQ(local_now(home_.path()), kLocalOff);
}

}  // namespace
}  // namespace kelto::support::sleep
