#pragma once
// An application's cache of its objects (org.a11y.atspi.Cache GetItems): every object it holds,
// with its place in the tree, name, role, states and interfaces, in one reply.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelto::lin_quorl::atspi {

// One object as its application's cache lists it.
struct Cached {
  std::string bus;  // as the cache names it; empty on an application's own connection
  std::string name;
  std::uint32_t role = 0;
  std::uint64_t states = 0;
  unsigned offers = 0;  // kBox, kActions, kText: the interfaces behind those fields
  std::vector<std::string> children;  // paths, in order
  // Whether `children` are all of them: the cache may leave some out (objects that manage their
  // descendants, or ones it has not met yet).
  bool whole = false;
};

// An application's cache: its objects by path.
using Cache = std::unordered_map<std::string, Cached>;

// One object of a GetItems reply, in either of its layouts: with its index in its parent and
// its count of children (the present one), or with the list of its children (the older one).
struct CacheItem {
  std::string bus, path, parent;
  int index = -1, count = -1;
  bool listed = false;
  std::vector<std::string> children;  // the older layout's
  unsigned offers = 0;
  std::string name;
  std::uint32_t role = 0;
  std::uint64_t states = 0;
};

// Which of kBox, kActions and kText an interface stands behind (0 for the others).
unsigned offer_of(std::string_view iface);

// Gathers a reply's objects into a cache: each one's children in order, and whether they are whole.
class CacheBuilder {
 public:
  void add(CacheItem&& item);
  Cache finish();

 private:
  // Each parent's children by index (present layout), and how many it says it has.
  struct Family {
    int count = -1;
    std::vector<std::pair<int, std::string>> seen;
  };
  Cache cache_;
  std::unordered_map<std::string, Family> families_;
};

// The most objects a cache is read for.
inline constexpr std::size_t kMaxCached = 100000;

// The objects of a GetItems reply's body in D-Bus's wire format (of signature `signature`, in
// big-endian order when `big`); none when it is of neither layout or does not parse whole.
std::optional<Cache> parse_items_body(std::string_view body, bool big, std::string_view signature);

// How reading GetItems straight off the wire ended.
struct WireItems {
  enum Kind { Ok, Unavailable, Timeout } kind = Unavailable;
  Cache cache;
};

// GetItems of the application `destination` (whose root object is `root`) on the bus at
// `address` (unix:path= or unix:abstract=), through a connection of its own whose reply is read
// straight from the wire: a client library would first make tens of thousands of values of it.
// Through the bus, not the application's own socket: an application keeps every connection
// made to it there until it exits. Unavailable when it cannot be done so (the caller asks the
// usual way); Timeout at `until`.
WireItems read_items(const std::string& address, const std::string& destination, const std::string& root,
                     std::chrono::steady_clock::time_point until);

}  // namespace kelto::lin_quorl::atspi
