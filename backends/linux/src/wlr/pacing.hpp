#pragma once
// Pacing a long text by what the focused client has read of it. A compositor writes each key
// event to the focused client's connection; what the client has not read waits in the kernel,
// and a client that falls too far behind is disconnected, the rest of the text lost. The
// compositor answering a round trip says only that it has written the events, not that the
// client has read them: the connections themselves are watched (see ClientQueues).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "wlr/error.hpp"
#include "wlr/peers.hpp"

namespace kelto::lin_quorl::wlr {

// A long text goes out in bursts of so many characters, each handed to the compositor whole
// before the pacer looks.
inline constexpr std::size_t kBurstChars = 64;
// How long the focused client may go without reading any of what waits for it.
inline constexpr std::chrono::milliseconds kStall{5000};

// After each burst, the connections that it made grow are watched until they hold less than a
// quarter of what they may (less still where one burst adds much: the next must fit in half),
// and after the last until they are read to the last byte. A connection that disappears with
// text unread, or reads nothing of it for kStall, ends the text with an error. Where the
// connections cannot be seen, the text goes at a rate most clients keep up with (the first
// bursts at once).
class ReadPacer {
 public:
  // `our_fd` is a connection of ours to the compositor's display; `total` the text's length.
  ReadPacer(int our_fd, std::size_t total) : fd_(our_fd), total_(total) {}

  // Before a burst: what the connections hold now (found at the first).
  void before_burst();
  // After a burst the compositor has handled, `typed` characters sent in all (`last` when that
  // is the whole text): waits as above. `interrupted` ends the wait early with an error.
  Result<void> after_burst(std::size_t typed, bool last, const std::function<bool()>& interrupted);

 private:
  std::string lost(const char* what, std::size_t typed) const;
  void blind(std::size_t typed, bool last);

  int fd_;
  std::size_t total_;
  bool looked_ = false;
  std::optional<ClientQueues> queues_;
  std::vector<ClientQueues::Queue> before_;
  std::set<std::uint32_t> receivers_;
  std::uint32_t growth_ = 0;  // the most one burst has added to a connection
  std::chrono::steady_clock::time_point burst_started_;
};

}  // namespace kelto::lin_quorl::wlr
