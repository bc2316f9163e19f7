#include "wlr/pacing.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace kelto::lin_quorl::wlr {
namespace {

// Without sight of the connections: so many characters at once, then so many a second.
constexpr std::size_t kBlindFree = 512, kBlindRate = 250;

}  // namespace

void ReadPacer::before_burst() {
  if (!looked_) {
    looked_ = true;
    queues_ = ClientQueues::find(fd_);
  }
  if (queues_) {
    if (auto r = queues_->read()) before_ = std::move(*r);
    else queues_.reset();
  }
  burst_started_ = std::chrono::steady_clock::now();
}

Result<void> ReadPacer::after_burst(std::size_t typed, bool last, const std::function<bool()>& interrupted) {
  auto now = queues_ ? queues_->read() : std::nullopt;
  if (!now) {
    blind(typed, last);
    return {};
  }
  auto find = [](const std::vector<ClientQueues::Queue>& in, std::uint32_t id) {
    auto it = std::find_if(in.begin(), in.end(), [&](const auto& q) { return q.id == id; });
    return it == in.end() ? nullptr : &*it;
  };
  // The connections this burst made grow; what one burst adds at most.
  std::set<std::uint32_t> fresh;
  for (const auto& q : *now) {
    const auto* was = find(before_, q.id);
    const std::uint32_t from = was ? was->unread : 0;
    if (q.unread > from) {
      receivers_.insert(q.id);
      fresh.insert(q.id);
      growth_ = std::max(growth_, q.unread - from);
    }
  }
  // A backlog of a few buffers, more than a client that is not sent the text gathers.
  auto backlog = [](const ClientQueues::Queue& q) { return q.unread > q.limit / 64; };
  std::vector<ClientQueues::Queue> seen = before_;
  auto last_progress = std::chrono::steady_clock::now();
  std::uint64_t least = UINT64_MAX;
  while (true) {
    std::uint64_t waiting = 0;
    bool behind = false;
    for (auto it = receivers_.begin(); it != receivers_.end();) {
      const auto* q = find(*now, *it);
      if (!q) {
        // Gone: text it had not read is lost; a client that had read it all has simply left.
        const auto* was = find(seen, *it);
        if (fresh.contains(*it) || (was && backlog(*was)))
          return std::unexpected(fail(lost("lost its connection to the compositor", typed)));
        it = receivers_.erase(it);
        continue;
      }
      ++it;
      // The next burst must find room, as much as the largest yet took, in half of what the
      // connection holds. The last waits until the connections it filled are read (one that got
      // an event of something else long before, and holds it, is not waited for).
      const std::uint32_t room = q->limit / 2 > growth_ ? q->limit / 2 - growth_ : 0;
      const bool wait = last ? (fresh.contains(q->id) || backlog(*q)) && q->unread > 0
                             : q->unread > std::min(room, q->limit / 4);
      if (!wait) continue;
      behind = true;
      waiting += q->unread;
    }
    if (!behind) break;
    if (interrupted && interrupted()) return std::unexpected(fail("interrupted by a signal"));
    if (waiting < least) {
      least = waiting;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > kStall) {
      return std::unexpected(fail(lost("stopped reading its input", typed)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = std::move(*now);
    now = queues_->read();
    if (!now) {
      blind(typed, last);
      return {};
    }
  }
  before_ = std::move(*now);
  return {};
}

std::string ReadPacer::lost(const char* what, std::size_t typed) const {
  return "the window with the keyboard focus " + std::string(what) + " (" + std::to_string(typed) + " of " +
         std::to_string(total_) + " characters sent)";
}

void ReadPacer::blind(std::size_t typed, bool last) {
  queues_.reset();
  if (last || typed < kBlindFree) return;
  std::this_thread::sleep_until(burst_started_ + std::chrono::microseconds(1'000'000 * kBurstChars / kBlindRate));
}

}  // namespace kelto::lin_quorl::wlr
