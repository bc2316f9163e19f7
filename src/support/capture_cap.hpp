#pragma once
// The cap that `run_capture_capped` puts on each stream, shared by the POSIX and Windows runs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::support::capture_cap {

// At most `bytes` of a stream are kept, then `marker` once.
struct Cap {
  std::size_t bytes;
  std::string_view marker;
};

// Appends a chunk read from a child under the cap, if there is one.
inline void append_chunk(std::string& into, std::string_view chunk, const std::optional<Cap>& cap, bool& marked) {
  if (!cap) {
    into.append(chunk);
    return;
  }
  if (marked) return;
  const std::size_t room = into.size() < cap->bytes ? cap->bytes - into.size() : 0;
  into.append(chunk.substr(0, room));
  if (chunk.size() > room) {
    into.append(cap->marker);
    marked = true;
  }
}

}  // namespace kelto::support::capture_cap
