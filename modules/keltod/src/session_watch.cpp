#include "session_watch.hpp"

#include <poll.h>

namespace kelto::keltod {

namespace sd = exec::session_display;

namespace {

// A connection that closes sooner than this after it was made is not made again at once.
constexpr std::chrono::seconds kRelinkAfter{1};

}  // namespace

std::expected<SessionWatch, std::string> SessionWatch::follow(sd::Display display) {
  auto link = sd::connect(display);
  if (!link) return std::unexpected(link.error());
  return SessionWatch(std::move(display), std::move(*link));
}

SessionWatch::SessionWatch(sd::Display display, sd::Link link)
    : display_(std::move(display)), link_(std::move(link)), server_(link_.server), linked_at_(Clock::now()) {}

int SessionWatch::timeout_ms() const {
  if (!look_again_at_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*look_again_at_ - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<std::string> SessionWatch::look() {
  if (link_.fd) {
    pollfd p{link_.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !sd::hung_up(link_.fd.get())) return std::nullopt;
    link_.fd.reset();
    look_again_at_ = linked_at_ + kRelinkAfter;
  }
  if (Clock::now() < *look_again_at_) return std::nullopt;
  return reconnect();
}

std::optional<std::string> SessionWatch::reconnect() {
  const std::string ended = "the desktop session has ended: the display server of " + display_.label() + " (" +
                            server_.label() + ")";
  if (!sd::runs(server_)) return ended + " has exited";
  auto link = sd::connect(display_);
  if (!link) return ended + " closed its connection, and " + link.error();
  if (link->server.pid != server_.pid || link->server.start != server_.start) {
    return ended + " closed its connection, and " + display_.label() + " is served by another process now (" +
           link->server.label() + ")";
  }
  link_ = std::move(*link);
  linked_at_ = Clock::now();
  look_again_at_.reset();
  return std::nullopt;
}

}  // namespace kelto::keltod
