// The channel watch on Windows (ReadDirectoryChangesW): it wakes for a request that is moved
// into place, sleeps while nothing happens, ends its wait for another handle, and says so when
// events were lost or the folder went.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "channel_watch.hpp"
#include "fixture.hpp"

namespace kelto::keltod {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

bool names(const ChannelEvents& ev, const std::string& name) {
  return std::any_of(ev.names.begin(), ev.names.end(), [&](const ChannelEvents::Name& n) { return n.name == name; });
}

TEST(ChannelWatch, WakesForARequestMovedIntoPlaceAndNotWhileIdle) {
  TempFolder dir;
  auto watch = ChannelWatch::open(dir.path());
  ASSERT_TRUE(watch) << watch.error();

  // Idle: the wait lasts its whole timeout and brings nothing.
  const auto before = Clock::now();
  auto idle = (*watch)->wait({}, 400ms);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_FALSE(idle->events.any());
  EXPECT_EQ(idle->other, -1);
  EXPECT_GE(Clock::now() - before, 350ms);

  // A request written by another thread while the wait runs ends it at once.
  const std::string name = "12-1700000000000000000-0.json";
  std::thread writer([&] {
    std::this_thread::sleep_for(200ms);
    TempFolder::put(dir.path() + "/" + name, "{}");
  });
  const auto start = Clock::now();
  ChannelEvents seen;
  while (!names(seen, name) && Clock::now() - start < 20s) {
    auto got = (*watch)->wait({}, 20s);
    ASSERT_TRUE(got) << got.error();
    seen.names.insert(seen.names.end(), got->events.names.begin(), got->events.names.end());
  }
  writer.join();
  EXPECT_TRUE(names(seen, name));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE((*watch)->take().any());  // nothing left over once taken
}

TEST(ChannelWatch, AnotherHandleEndsTheWait) {
  TempFolder dir;
  auto watch = ChannelWatch::open(dir.path());
  ASSERT_TRUE(watch) << watch.error();
  HANDLE quiet = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);  // already signalled
  const Waitable also[] = {reinterpret_cast<Waitable>(quiet), -1, reinterpret_cast<Waitable>(stop)};
  auto got = (*watch)->wait(also, 20s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->other, 2);
  ::CloseHandle(quiet);
  ::CloseHandle(stop);
}

TEST(ChannelWatch, TooManyChangesAtOnceAskForAScan) {
  TempFolder dir;
  auto watch = ChannelWatch::open(dir.path());
  ASSERT_TRUE(watch) << watch.error();
  // Far more names than the 64 KiB buffer holds, made before anybody takes them.
  const std::string padding(60, 'x');
  for (int i = 0; i < 3000; ++i) {
    const std::string path = dir.path() + "/" + std::to_string(i) + padding;
    HANDLE h = ::CreateFileW(testing::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ::CloseHandle(h);
  }
  bool overflow = false;
  std::size_t seen = 0;
  const auto start = Clock::now();
  while (!overflow && seen < 3000 && Clock::now() - start < 20s) {
    auto got = (*watch)->wait({}, 2s);
    ASSERT_TRUE(got) << got.error();
    if (!got->events.any()) break;
    overflow = got->events.overflow;
    seen += got->events.names.size();
  }
  // Either every name came through or the watch said that some did not: never a silent loss.
  EXPECT_TRUE(overflow || seen >= 3000) << seen << " names and no overflow";
}

TEST(ChannelWatch, ARefusedFolderIsAnError) {
  TempFolder dir;
  auto missing = ChannelWatch::open(dir.path() + "/nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot watch " + dir.path() + "/nothing-here: "), std::string::npos) << missing.error();
  TempFolder::put(dir.path() + "/file", "x");
  auto file = ChannelWatch::open(dir.path() + "/file");
  EXPECT_FALSE(file);
}

}  // namespace
}  // namespace kelto::keltod
