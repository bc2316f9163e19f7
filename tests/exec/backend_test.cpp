#include "exec/backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/helpers.hpp"

namespace kelto::exec::backend {
namespace {

using kelto::testing::TempDir;
using kelto::testing::write_file;

TEST(SamePath, ComparesComponentWise) {
  EXPECT_TRUE(same_path("/usr/local/bin/", "/usr/local/bin"));
  EXPECT_TRUE(same_path("/usr//local/./bin", "/usr/local/bin"));
  EXPECT_FALSE(same_path("usr/local/bin", "/usr/local/bin"));
  EXPECT_FALSE(same_path("/usr/local/bin/..", "/usr/local"));
  EXPECT_FALSE(same_path("/usr/local", "/usr/local/bin"));
}

// Search order and resolution read PATH and HOME afresh, so each test sets them.
class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PATH", "HOME"}) {
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    ::unsetenv("PATH");
    ::unsetenv("HOME");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  TempDir dir_;
  const Os linux_{Os::Kind::Linux, {}};
};

TEST_F(Resolution, SearchDirectoriesKeepPathAsIsAndAppendTheRestOnce) {
  ::setenv("PATH", "/a::/usr/local/bin/:/a", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(PathLocator::search_dirs(),
            (std::vector<std::string>{"/a", "", "/usr/local/bin/", "/a", "/home/u/.local/bin", "/opt/homebrew/bin"}));
  ::unsetenv("PATH");
  ::unsetenv("HOME");
  EXPECT_EQ(PathLocator::search_dirs(), (std::vector<std::string>{"/usr/local/bin", "/opt/homebrew/bin"}));
  ::setenv("PATH", "", 1);
  EXPECT_EQ(PathLocator::search_dirs(), (std::vector<std::string>{"", "/usr/local/bin", "/opt/homebrew/bin"}));
}

TEST_F(Resolution, SkipsDirectoriesAndFilesWithoutExecuteBits) {
  write_file(dir_ / "one/lin-quorl/inner", "");      // a directory named like the backend
  write_file(dir_ / "two/lin-quorl", "#!/bin/sh\n", 0644);  // no execute bit
  write_file(dir_ / "three/lin-quorl", "#!/bin/sh\n", 0601);  // only "other" may execute
  write_file(dir_ / "four/lin-quorl", "#!/bin/sh\n", 0755);
  ::setenv("PATH", (dir_ / "one:" + dir_.path() + "/two:" + dir_.path() + "/three:" + dir_.path() + "/four").c_str(), 1);
  auto r = resolve(linux_, PathLocator{}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, dir_ / "three/lin-quorl");
  EXPECT_EQ(r->name, "lin-quorl");
  EXPECT_FALSE(r->via_override);
}

TEST_F(Resolution, HomeLocalBinComesAfterPath) {
  write_file(dir_ / "home/.local/bin/lin-quorl", "", 0755);
  write_file(dir_ / "path/lin-quorl", "", 0755);
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_EQ(resolve(linux_, PathLocator{}, std::nullopt)->path, dir_ / "home/.local/bin/lin-quorl");
  ::setenv("PATH", (dir_ / "path/").c_str(), 1);
  EXPECT_EQ(resolve(linux_, PathLocator{}, std::nullopt)->path, dir_ / "path/lin-quorl");
}

TEST_F(Resolution, OverrideIsTakenAsGivenOrRefusedWithoutFallback) {
  write_file(dir_ / "path/lin-quorl", "", 0755);
  write_file(dir_ / "custom-driver", "", 0755);
  write_file(dir_ / "plain", "", 0644);
  ::symlink((dir_ / "custom-driver").c_str(), (dir_ / "link").c_str());
  ::setenv("PATH", (dir_ / "path").c_str(), 1);
  auto via_link = resolve(linux_, PathLocator{}, dir_ / "link");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path, dir_ / "link");  // not the link's target
  EXPECT_TRUE(via_link->via_override);
  for (const std::string& bad : {dir_ / "plain", dir_.path(), dir_ / "missing", std::string()}) {
    auto r = resolve(linux_, PathLocator{}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "KELTO_DRIVE_BACKEND=" + bad + " is not an executable file");
  }
}

TEST(ResolveErrors, DisplayTexts) {
  struct None final : Locator {
    std::optional<std::string> locate(const std::vector<std::string>&) const override { return std::nullopt; }
  };
  EXPECT_EQ(resolve(Os{Os::Kind::Mac, {}}, None{}, std::nullopt).error().display(),
            "`mac-quorl` is not installed (the macos desktop driver): put it on PATH or in ~/.local/bin, or set "
            "KELTO_DRIVE_BACKEND=/abs/path/to/mac-quorl. `kelto drive --node <peer> \u2026` drives a machine that "
            "has one.");
  // Another system has no backend, whatever the override says.
  EXPECT_EQ(resolve(Os{Os::Kind::Other, "freebsd"}, None{}, std::string("/bin/sh")).error().display(),
            "there is no desktop-automation backend for freebsd: `kelto drive` runs mac-quorl on macOS and lin-quorl "
            "on Linux. Drive a machine that has one with `kelto drive --node <peer> \u2026`.");
  EXPECT_EQ(resolve(Os{Os::Kind::Linux, {}}, None{}, std::string("/x/\xFF")).error().display(),
            "KELTO_DRIVE_BACKEND=/x/\xEF\xBF\xBD is not an executable file");
}

}  // namespace
}  // namespace kelto::exec::backend
