#include "support/sys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/helpers.hpp"

namespace kelto::support {
namespace {

// Every file the programs read goes through this one reader: what it refuses, it refuses at
// once, whatever sits at the path.
TEST(BoundedRead, RefusesWhatIsNotASmallRegularFile) {
  testing::TempDir dir;
  testing::write_file(dir / "ok", "hello");
  testing::write_file(dir / "big", std::string(2048, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "ok").c_str(), (dir / "link").c_str()), 0);
  ::mkdir((dir / "sub").c_str(), 0700);

  EXPECT_EQ(read_file(dir / "ok", 5).value(), "hello");
  EXPECT_EQ(read_file(dir / "link", 1024).value(), "hello");  // a link to a regular file is read

  const struct {
    std::string name;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"big", 1024, "larger than the 1024 byte limit"},
      {"big", kSmallFileLimit, ""},
      {"ok", 4, "larger than the 4 byte limit"},
      {"fifo", kSmallFileLimit, "not a regular file"},
      {"zero", kSmallFileLimit, "not a regular file"},
      {"sub", kSmallFileLimit, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto got = read_file(dir / c.name, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().display(), c.want) << c.name;
      EXPECT_FALSE(got.error().absent()) << c.name;
    }
  }
  const auto missing = read_file(dir / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().absent());
  const ReadError mib{ReadError::Kind::TooLarge, 0, kSmallFileLimit};
  EXPECT_EQ(mib.display(), "larger than the 1 MiB limit");
}

}  // namespace
}  // namespace kelto::support
