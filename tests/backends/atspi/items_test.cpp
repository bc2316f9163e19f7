// An application's cache as read straight off the wire: the reply's bytes are another program's,
// so every way of cutting or spoiling them must end in "no cache" (the elements are then asked
// one by one), never in a wrong tree or a read past the end.
#include "atspi/items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atspi/client.hpp"

namespace kelto::lin_quorl::atspi {
namespace {

constexpr const char* kCounted = "a((so)(so)(so)iiassusau)";

// Writes D-Bus's wire format, in either byte order.
struct Writer {
  bool big;
  std::string out;
  void pad(std::size_t a) {
    while (out.size() % a) out += '\0';
  }
  void u32(std::uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
  }
  void str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out += s;
    out += '\0';
  }
  void ref(const std::string& path) {
    pad(8);
    str(":1.7");
    str(path);
  }
  // One object of the present layout.
  void item(const std::string& path, const std::string& parent, int index, int count, const std::string& name,
            std::uint32_t role, std::uint64_t states, const std::vector<std::string>& ifaces) {
    pad(8);
    ref(path);
    ref("/org/a11y/atspi/accessible/root");
    ref(parent);
    u32(static_cast<std::uint32_t>(index));
    u32(static_cast<std::uint32_t>(count));
    array(4, [&] {
      for (const auto& i : ifaces) str(i);
    });
    str(name);
    u32(role);
    str("");
    array(4, [&] {
      u32(static_cast<std::uint32_t>(states));
      u32(static_cast<std::uint32_t>(states >> 32));
    });
  }
  template <class F>
  void array(std::size_t align, F fill) {
    u32(0);
    const std::size_t at = out.size() - 4;
    pad(align);
    const std::size_t start = out.size();
    fill();
    const auto len = static_cast<std::uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(len >> (big ? 24 - 8 * i : 8 * i));
  }
};

// A window (counting `count` children, with `states`) holding a button and a label, listed out of order.
std::string window(bool big, int count = 2, std::uint64_t states = 1u << Visible, const std::string& name = "OK") {
  Writer w{big, {}};
  w.array(8, [&] {
    w.item("/a/button", "/a/window", 1, 0, name, 43, 1u << Enabled, {"org.a11y.atspi.Action", "org.a11y.atspi.Component"});
    w.item("/a/window", "/org/a11y/atspi/accessible/root", 0, count, "Main", 23, states, {"org.a11y.atspi.Component"});
    w.item("/a/label", "/a/window", 0, 0, "Hello ✓", 29, 0, {"org.a11y.atspi.Text"});
  });
  return w.out;
}

TEST(AtspiCacheItems, ReadInEitherByteOrderIntoTheTreeItDescribes) {
  for (bool big : {false, true}) {
    auto cache = parse_items_body(window(big), big, kCounted);
    ASSERT_TRUE(cache.has_value()) << big;
    ASSERT_EQ(cache->size(), 3u);
    const Cached& w = cache->at("/a/window");
    EXPECT_TRUE(w.whole);
    EXPECT_EQ(w.children, (std::vector<std::string>{"/a/label", "/a/button"}));  // by index, not by order listed
    EXPECT_EQ(w.name, "Main");
    EXPECT_EQ(w.bus, ":1.7");
    EXPECT_TRUE((w.states >> Visible) & 1u);
    const Cached& b = cache->at("/a/button");
    EXPECT_EQ(b.role, 43u);
    EXPECT_EQ(b.offers, unsigned{kActions | kBox});
    EXPECT_TRUE(b.whole);  // no children, and it counts none
    EXPECT_EQ(cache->at("/a/label").name, "Hello ✓");
  }
}

TEST(AtspiCacheItems, ChildrenNotWholeAreLeftToBeAsked) {
  struct Case {
    const char* what;
    int count;
    std::uint64_t states;
  } cases[] = {
      {"counts more than the cache holds", 3, 0},
      {"counts fewer", 1, 0},
      {"manages its descendants", 2, std::uint64_t{1} << ManagesDescendants},
  };
  for (const auto& c : cases) {
    auto cache = parse_items_body(window(false, c.count, c.states), false, kCounted);
    ASSERT_TRUE(cache.has_value()) << c.what;
    EXPECT_FALSE(cache->at("/a/window").whole) << c.what;
  }
}

TEST(AtspiCacheItems, CutOrSpoiledRepliesGiveNoCache) {
  const std::string whole = window(false);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(parse_items_body(whole.substr(0, n), false, kCounted).has_value()) << "cut at " << n;
  }
  EXPECT_FALSE(parse_items_body(window(false, 2, 0, "bad \xff name"), false, kCounted).has_value());
  EXPECT_FALSE(parse_items_body(whole, false, "a(so)").has_value());
  EXPECT_FALSE(parse_items_body(whole, true, kCounted).has_value());  // read in the wrong byte order
  std::string longer = whole;
  longer[0] = static_cast<char>(0xff);  // an array longer than the reply
  EXPECT_FALSE(parse_items_body(longer, false, kCounted).has_value());
}

}  // namespace
}  // namespace kelto::lin_quorl::atspi
