#include "config/home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/helpers.hpp"

namespace kelto::config::home {
namespace {

using Opt = std::optional<std::string>;

TEST(HomeBase, DecidesFromItsThreeInputs) {
  const struct {
    Opt kelto_home, home;
    bool default_exists;
    Opt want;
  } cases[] = {
      {"/fleet", "/home/u", true, "/fleet"},
      {"/fleet", std::nullopt, false, "/fleet"},          // KELTO_HOME wins without any check
      {"~/not-expanded", std::nullopt, false, "~/not-expanded"},
      {"", "/home/u", true, "/home/u/.kelto"},            // empty counts as unset
      {std::nullopt, "/home/u", true, "/home/u/.kelto"},
      {std::nullopt, "/home/u", false, std::nullopt},
      {"", std::nullopt, false, std::nullopt},
      {std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home_base(c.kelto_home, c.home, c.default_exists), c.want)
        << c.kelto_home.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

class HomeLive : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "KELTO_HOME"}) {
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
    }
  }
  void TearDown() override {
    ::unsetenv("HOME");
    ::unsetenv("KELTO_HOME");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  kelto::testing::TempDir dir_;
};

TEST_F(HomeLive, FollowsTheEnvironmentAndTheFileSystem) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::unsetenv("KELTO_HOME");
  EXPECT_EQ(home_base_live(), std::nullopt);  // no ~/.kelto yet
  kelto::testing::write_file(dir_ / ".kelto", "a regular file");
  EXPECT_EQ(home_base_live(), std::nullopt);
  std::remove((dir_ / ".kelto").c_str());
  kelto::testing::write_file(dir_ / "real/x", "");
  ::symlink((dir_ / "real").c_str(), (dir_ / ".kelto").c_str());  // a link to a directory counts
  EXPECT_EQ(home_base_live(), dir_ / ".kelto");
  ::setenv("KELTO_HOME", "", 1);
  EXPECT_EQ(home_base_live(), dir_ / ".kelto");
  ::setenv("KELTO_HOME", "/does/not/exist", 1);
  EXPECT_EQ(home_base_live(), "/does/not/exist");
}

}  // namespace
}  // namespace kelto::config::home
