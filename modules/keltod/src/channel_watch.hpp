#pragma once
// How keltod learns that a request has arrived: a watch on <home>/drive/requests that the
// system wakes when a name appears or a file there is written, so that nothing is polled while
// the channel is idle. One wait covers the watch and the other things keltod waits for (its stop
// signal, the end of its session). inotify on Linux, ReadDirectoryChangesW on Windows.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelto::keltod {

// Something else a wait ends for: a descriptor that becomes readable (POSIX) or a handle that
// becomes signalled (Windows). -1 stands for nothing and is left out of the wait.
using Waitable = std::intptr_t;

// What happened in the folder since the last look.
struct ChannelEvents {
  // A name that appeared or was written to, in the order the system told them; `created_only`
  // when the only news was its creation (its writer may still be filling it).
  struct Name {
    std::string name;
    bool created_only = false;
  };
  std::vector<Name> names;
  bool overflow = false;  // the system dropped events: the folder must be scanned again
  bool gone = false;      // the folder itself was removed or moved away
  bool any() const { return !names.empty() || overflow || gone; }
};

// What ended a wait.
struct Woken {
  ChannelEvents events;  // what the folder had (empty when something else ended the wait)
  int other = -1;        // the index into `also` of what became ready, else -1
};

class ChannelWatch {
 public:
  // Starts to watch the folder `dir`. The error names the folder and the system's refusal.
  static std::expected<std::unique_ptr<ChannelWatch>, std::string> open(const std::string& dir);
  virtual ~ChannelWatch() = default;

  // What has happened in the folder, without waiting.
  virtual ChannelEvents take() = 0;
  // Waits until something happens in the folder, one of `also` becomes ready, or `timeout` has
  // passed (none: no limit). The error is the system's, naming what could not be waited on.
  virtual std::expected<Woken, std::string> wait(std::span<const Waitable> also,
                                                 std::optional<std::chrono::milliseconds> timeout) = 0;
};

}  // namespace kelto::keltod
