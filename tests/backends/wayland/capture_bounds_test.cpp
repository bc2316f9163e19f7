// What a compositor offers for a screen copy is read only when its numbers make sense: a width
// whose row size wraps in 32 bits once passed the check and read far past the mapping.
#include <gtest/gtest.h>

#include "wlr/capture.hpp"

namespace kelto::lin_quorl::wlr {
namespace {

TEST(ScreenCopyBuffer, OnlySensibleSizesAreRead) {
  const struct {
    std::uint32_t width, height, stride;
    bool usable;
  } cases[] = {
      {1920, 1080, 1920 * 4, true},
      {1920, 1080, 1920 * 4 + 64, true},   // padded rows
      {1920, 1080, 1920 * 4 - 4, false},   // rows too short
      {0x40000000, 1, 4, false},           // width * 4 wraps to 0
      {0x80000000u, 1, 0, false},          // wraps, and past an int
      {0, 1080, 0, false},
      {1920, 0, 1920 * 4, false},
      {65537, 1, 65537 * 4, false},
      {1, 65537, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_buffer(c.width, c.height, c.stride), c.usable) << c.width << "x" << c.height << " stride " << c.stride;
  }
}

}  // namespace
}  // namespace kelto::lin_quorl::wlr
