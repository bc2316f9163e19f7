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
#include <cstring>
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

DirectItems read_items_direct(const std::string& address, std::chrono::steady_clock::time_point until) {
  DirectItems out;
  // Only the plain form applications give: one unix:path= and nothing else.
  constexpr std::string_view kPrefix = "unix:path=";
  if (!address.starts_with(kPrefix) || address.find_first_of(",;%") != std::string::npos) return out;
  const std::string path = address.substr(kPrefix.size());
  sockaddr_un sa{};
  if (path.empty() || path.size() >= sizeof sa.sun_path) return out;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  const support::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s || ::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return out;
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
    out.kind = late ? DirectItems::Timeout : DirectItems::Unavailable;
    return out;
  };
  // Who we are, by the socket's credentials, then the one call.
  const std::string uid = std::to_string(::getuid());
  std::string auth("\0AUTH EXTERNAL ", 15);
  for (unsigned char c : uid) {
    static constexpr char kHex[] = "0123456789abcdef";
    auth += kHex[c >> 4];
    auth += kHex[c & 15];
  }
  auth += "\r\n";
  if (!send_all(auth)) return result();
  std::string line;
  while (line.find("\r\n") == std::string::npos) {
    if (line.size() > 512 || !recv_some(line, 1)) return result();
  }
  if (!line.starts_with("OK ")) return result();
  std::string call{'l', 1, 0, 1};
  auto put_u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) call += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto pad = [&](std::size_t a) {
    while (call.size() % a) call += '\0';
  };
  put_u32(0);  // no body
  put_u32(1);  // serial
  put_u32(0);  // the fields' length, below
  for (const auto& [code, type, value] : {std::tuple<char, char, std::string_view>{1, 'o', "/org/a11y/atspi/cache"},
                                          {2, 's', "org.a11y.atspi.Cache"},
                                          {3, 's', "GetItems"}}) {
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
  if (!send_all("BEGIN\r\n") || !send_all(call)) return result();
  // The reply; a signal or two may come first.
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
    if (reply_to != 1) continue;
    if (type != 2) return result();  // an error: the caller asks the usual way, and hears it
    w.pos = (fields_end + 7) / 8 * 8;
    // The body's alignment is the message's own: it starts on a multiple of 8.
    auto cache = parse_items(w, sig);
    if (!cache) return result();
    out.kind = DirectItems::Ok;
    out.cache = std::move(*cache);
    return out;
  }
  return result();
}

}  // namespace kelto::lin_quorl::atspi
