#include "wlr/pacing.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace kelto::lin_quorl::wlr {
namespace {

// Without sight of the connections: so many characters at once, then so many a second.
constexpr std::size_t kBlindFree = 512, kBlindRate = 1000;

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
  for (const auto& q : *now) {
    auto was = std::find_if(before_.begin(), before_.end(), [&](const auto& b) { return b.id == q.id; });
    const std::uint32_t from = was == before_.end() ? 0 : was->unread;
    if (q.unread > from) {
      receivers_.insert(q.id);
      growth_ = std::max(growth_, q.unread - from);
    }
  }
  auto last_progress = std::chrono::steady_clock::now();
  std::uint64_t least = UINT64_MAX;
  while (true) {
    std::uint64_t waiting = 0;
    bool behind = false;
    for (std::uint32_t id : receivers_) {
      auto q = std::find_if(now->begin(), now->end(), [&](const auto& n) { return n.id == id; });
      if (q == now->end()) return std::unexpected(fail(lost("lost its connection to the compositor", typed)));
      waiting += q->unread;
      // Room for the next burst, as large as the largest yet, in half of what the connection holds.
      const std::uint32_t room = q->limit / 2 > growth_ ? q->limit / 2 - growth_ : 0;
      if (last ? q->unread > 0 : q->unread > std::min(room, q->limit / 4)) behind = true;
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
