// GetItems replies: gathered into a cache, and read straight off the wire. The reply of a window
// of a thousand elements is some 350 KB of twenty thousand values; GDBus makes a GVariant of each
// before anyone looks at them, which costs more than everything else a `find` does.
#include "atspi/items.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <tuple>

#include "atspi/client.hpp"
#include "support/sys.hpp"

namespace kelto::lin_quorl::atspi {

unsigned offer_of(std::string_view iface) {
  if (iface == "org.a11y.atspi.Component") return kBox;
  if (iface == "org.a11y.atspi.Action") return kActions;
  if (iface == "org.a11y.atspi.Text") return kText;
  return 0;
}

namespace {

constexpr std::string_view kNull = "/org/a11y/atspi/null";

bool manages_descendants(std::uint64_t states) { return (states >> ManagesDescendants) & 1u; }

}  // namespace

void CacheBuilder::add(CacheItem&& item) {
  Cached c;
  c.bus = std::move(item.bus);
  c.name = std::move(item.name);
  c.role = item.role;
  c.states = item.states;
  c.offers = item.offers;
  if (item.listed) {
    for (auto& child : item.children) {
      if (child != kNull) c.children.push_back(std::move(child));
    }
    c.whole = !manages_descendants(c.states);
  } else {
    families_[item.path].count = item.count;
    if (item.parent != kNull && !item.parent.empty()) families_[item.parent].seen.emplace_back(item.index, item.path);
  }
  cache_.insert_or_assign(std::move(item.path), std::move(c));
}

Cache CacheBuilder::finish() {
  // Whole where the children found are exactly those it counts, at indices 0 to count - 1.
  for (auto& [path, f] : families_) {
    auto it = cache_.find(path);
    if (it == cache_.end() || manages_descendants(it->second.states)) continue;
    std::sort(f.seen.begin(), f.seen.end());
    bool whole = f.count >= 0 && f.seen.size() == static_cast<std::size_t>(f.count);
    for (std::size_t i = 0; whole && i < f.seen.size(); ++i) whole = f.seen[i].first == static_cast<int>(i);
    if (!whole) continue;
    for (auto& [index, child] : f.seen) it->second.children.push_back(std::move(child));
    it->second.whole = true;
  }
  families_.clear();
  return std::move(cache_);
}

namespace {

// Reads D-Bus's wire format from a buffer, every step checked against its end; once anything
// does not fit, `ok` stays false and every read yields zero or empty.
struct Wire {
  const unsigned char* data;
  std::size_t size, pos = 0;
  bool big = false, ok = true;

  bool align(std::size_t a) {
    const std::size_t to = (pos + a - 1) / a * a;
    if (to > size) ok = false;
    if (ok) pos = to;
    return ok;
  }
  bool need(std::size_t n) {
    if (!ok || n > size - pos) ok = false;
    return ok;
  }
  std::uint8_t byte() {
    if (!need(1)) return 0;
    return data[pos++];
  }
  std::uint32_t u32() {
    if (!align(4) || !need(4)) return 0;
    const unsigned char* p = data + pos;
    pos += 4;
    return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
  }
  std::string_view text(std::size_t len) {
    if (!need(len) || len + 1 > size - pos || data[pos + len] != 0) {
      ok = false;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(data + pos), len);
    pos += len + 1;
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) ok = false;
    return ok ? s : std::string_view();
  }
  std::string_view string() { return text(u32()); }
  std::string_view path() {
    const std::string_view p = string();
    if (ok && !g_variant_is_object_path(std::string(p).c_str())) ok = false;
    return ok ? p : std::string_view();
  }
  std::string_view signature() { return text(byte()); }
  // An array's end, its elements aligned to `a`.
  std::size_t array(std::size_t a) {
    const std::uint32_t len = u32();
    if (len > (64u << 20)) ok = false;
    align(a);
    if (!need(len)) return pos;
    return pos + len;
  }
};

// The objects of a GetItems reply body of signature `sig`; none when it is of neither layout.
std::optional<Cache> parse_items(Wire& w, std::string_view sig) {
  const bool counted = sig == "a((so)(so)(so)iiassusau)";
  const bool listed = sig == "a((so)(so)(so)a(so)assusau)";
  if (!counted && !listed) return std::nullopt;
  CacheBuilder b;
  const std::size_t end = w.array(8);
  std::size_t n = 0;
  while (w.ok && w.pos < end && n++ < kMaxCached) {
    CacheItem item;
    item.listed = listed;
    w.align(8);
    w.align(8);
    item.bus = w.string();
    item.path = w.path();
    w.align(8);
    w.string();
    w.path();
    w.align(8);
    w.string();
    item.parent = w.path();
    if (counted) {
      item.index = static_cast<std::int32_t>(w.u32());
      item.count = static_cast<std::int32_t>(w.u32());
    } else {
      const std::size_t kids = w.array(8);
      while (w.ok && w.pos < kids) {
        w.align(8);
        w.string();
        item.children.emplace_back(w.path());
      }
    }
    const std::size_t ifaces = w.array(4);
    while (w.ok && w.pos < ifaces) item.offers |= offer_of(w.string());
    item.name = w.string();
    item.role = w.u32();
    w.string();  // description
    const std::size_t states = w.array(4);
    for (unsigned shift = 0; w.ok && w.pos < states; shift += 32) {
      const std::uint32_t word = w.u32();
      if (shift < 64) item.states |= static_cast<std::uint64_t>(word) << shift;
    }
    if (!w.ok) return std::nullopt;
    b.add(std::move(item));
  }
  if (!w.ok) return std::nullopt;
  return b.finish();
}

// Waits for `events` on `fd` until `until`; false at the deadline or on an error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<Cache> parse_items_body(std::string_view body, bool big, std::string_view signature) {
  Wire w{reinterpret_cast<const unsigned char*>(body.data()), body.size()};
  w.big = big;
  auto cache = parse_items(w, signature);
  if (cache && w.pos != body.size()) return std::nullopt;
  return cache;
}

namespace {

// Where a bus address puts its socket: a path, or an abstract name; none for any other form
// (another transport, several addresses, escaped characters), which the caller leaves to GDBus.
std::optional<sockaddr_un> socket_of(std::string_view address) {
  if (!address.starts_with("unix:") || address.find_first_of(";%") != std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> path, abstract;
  std::string_view rest = address.substr(5);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.starts_with("path=")) {
      path = part.substr(5);
    } else if (part.starts_with("abstract=")) {
      abstract = part.substr(9);
    } else if (!part.starts_with("guid=")) {
      return std::nullopt;
    }
  }
  if (path.has_value() == abstract.has_value()) return std::nullopt;
  const std::string_view name = path ? *path : *abstract;
  sockaddr_un sa{};
  const std::size_t at = path ? 0 : 1;  // an abstract name starts with a NUL byte
  if (name.empty() || at + name.size() >= sizeof sa.sun_path) return std::nullopt;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + at, name.data(), name.size());
  return sa;
}

// A method call in D-Bus's wire format, little-endian, without a body.
std::string method_call(std::uint32_t serial, std::string_view destination, std::string_view path,
                        std::string_view iface, std::string_view member) {
  std::string call{'l', 1, 0, 1};
  auto put_u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) call += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto pad = [&](std::size_t a) {
    while (call.size() % a) call += '\0';
  };
  put_u32(0);  // no body
  put_u32(serial);
  put_u32(0);  // the fields' length, below
  for (const auto& [code, type, value] : {std::tuple<char, char, std::string_view>{1, 'o', path},
                                          {2, 's', iface},
                                          {3, 's', member},
                                          {6, 's', destination}}) {
    pad(8);
    call += code;
    call += '\1';
    call += type;
    call += '\0';
    put_u32(static_cast<std::uint32_t>(value.size()));
    call += value;
    call += '\0';
  }
  const std::uint32_t fields = static_cast<std::uint32_t>(call.size() - 16);
  for (int i = 0; i < 4; ++i) call[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xff);
  pad(8);
  return call;
}

}  // namespace

WireItems read_items(const std::string& address, const std::string& destination, const std::string& root,
                     std::chrono::steady_clock::time_point until) {
  WireItems out;
  const auto sa = socket_of(address);
  if (!sa || destination.empty()) return out;
  const std::size_t sa_len = sa->sun_path[0] != '\0'
                                 ? sizeof *sa
                                 : offsetof(sockaddr_un, sun_path) + 1 + std::strlen(sa->sun_path + 1);
  const support::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&*sa), static_cast<socklen_t>(sa_len)) != 0) return out;
  bool late = false;
  auto send_all = [&](std::string_view d) {
    while (!d.empty()) {
      const ssize_t n = ::send(s.get(), d.data(), d.size(), MSG_NOSIGNAL);
      if (n > 0) {
        d.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait_for(s.get(), POLLOUT, until)) return !(late = true);
      } else {
        return false;
      }
    }
    return true;
  };
  auto recv_some = [&](std::string& into, std::size_t most) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(s.get(), buf, std::min(sizeof buf, most), 0);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!wait_for(s.get(), POLLIN, until)) return !(late = true);
        continue;
      }
      return false;
    }
  };
  auto recv_exact = [&](std::string& into, std::size_t n) {
    into.clear();
    into.reserve(n);
    while (into.size() < n) {
      if (!recv_some(into, n - into.size())) return false;
    }
    return true;
  };
  auto result = [&]() {
    out.kind = late ? WireItems::Timeout : WireItems::Unavailable;
    return out;
  };
  // Who we are, by the socket's credentials, then the calls.
  const std::string uid = std::to_string(::getuid());
  std::string auth("\0AUTH EXTERNAL ", 15);
  for (unsigned char c : uid) {
    static constexpr char kHex[] = "0123456789abcdef";
    auth += kHex[c >> 4];
    auth += kHex[c & 15];
  }
  auth += "\r\n";
  if (!send_all(auth)) return result();
  // The bus answers only what it is asked: nothing follows its OK line until BEGIN.
  std::string line;
  while (line.find("\r\n") == std::string::npos) {
    if (line.size() > 512 || !recv_some(line, 512 - line.size() + 1)) return result();
  }
  if (!line.starts_with("OK ") || !line.ends_with("\r\n")) return result();
  // Hello, which a bus wants first, and the calls, in one write: each is handled in turn. GTK 3's
  // bridge serves its cache on the bus only once it has been asked for its own socket's address.
  const std::string calls =
      method_call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello") +
      method_call(2, destination, root, "org.a11y.atspi.Application", "GetApplicationBusAddress") +
      method_call(3, destination, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems");
  if (!send_all("BEGIN\r\n") || !send_all(calls)) return result();
  // The reply; the others' replies and a signal or two come first.
  std::string head, rest;
  for (int skipped = 0; skipped < 64; ++skipped) {
    if (!recv_exact(head, 16)) return result();
    Wire h{reinterpret_cast<const unsigned char*>(head.data()), head.size()};
    h.big = head[0] == 'B';
    if ((head[0] != 'l' && head[0] != 'B') || head[3] != 1) return result();
    const int type = head[1];
    h.pos = 4;
    const std::uint32_t body = h.u32();
    h.u32();  // its serial
    const std::uint32_t field_bytes = h.u32();
    if (body > (128u << 20) || field_bytes > (1u << 20)) return result();
    const std::size_t fields_end = 16 + field_bytes;
    const std::size_t total = (fields_end + 7) / 8 * 8 + body;
    if (!recv_exact(rest, total - 16)) return result();
    const std::string msg = head + rest;
    Wire w{reinterpret_cast<const unsigned char*>(msg.data()), msg.size()};
    w.big = h.big;
    w.pos = 16;
    std::uint32_t reply_to = 0;
    std::string_view sig;
    while (w.ok && w.pos < fields_end) {
      w.align(8);
      const int code = w.byte();
      const std::string_view t = w.signature();
      if (t == "u") {
        const std::uint32_t v = w.u32();
        if (code == 5) reply_to = v;
      } else if (t == "g") {
        const std::string_view v = w.signature();
        if (code == 8) sig = v;
      } else if (t == "s" || t == "o") {
        w.string();
      } else {
        return result();
      }
    }
    if (!w.ok) return result();
    if (reply_to == 1 && type != 2) return result();  // the bus would not take us
    if (reply_to != 3) continue;
    if (type != 2) return result();  // an error: the caller asks the usual way, and hears it
    w.pos = (fields_end + 7) / 8 * 8;
    // The body's alignment is the message's own: it starts on a multiple of 8.
    auto cache = parse_items(w, sig);
    if (!cache) return result();
    out.kind = WireItems::Ok;
    out.cache = std::move(*cache);
    return out;
  }
  return result();
}

}  // namespace kelto::lin_quorl::atspi
