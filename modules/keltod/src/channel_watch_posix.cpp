#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "channel_watch.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

namespace {

class InotifyWatch final : public ChannelWatch {
 public:
  explicit InotifyWatch(support::UniqueFd fd) : fd_(std::move(fd)) {}

  ChannelEvents take() override {
    ChannelEvents out;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
      if (n <= 0) return out;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf_ + off);
        if (ev->mask & IN_Q_OVERFLOW) out.overflow = true;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) out.gone = true;
        // A request appears whole by a rename or when its writer closes it; a creation alone
        // matters only for what is never written (a link, a pipe), so that it is looked at.
        if (ev->len > 0) out.names.push_back({ev->name, (ev->mask & IN_CREATE) != 0});
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  std::expected<Woken, std::string> wait(std::span<const Waitable> also,
                                         std::optional<std::chrono::milliseconds> timeout) override {
    std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
    for (const Waitable w : also) fds.push_back({static_cast<int>(w), POLLIN, 0});  // -1 is skipped by poll
    const int ms = timeout ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout->count(), 1 << 30)) : -1;
    if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) {
      return std::unexpected("cannot wait for requests: " + support::os_error_text(errno));
    }
    Woken woken;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        woken.other = static_cast<int>(i - 1);
        break;
      }
    }
    woken.events = take();
    return woken;
  }

 private:
  support::UniqueFd fd_;
  alignas(inotify_event) char buf_[16384];
};

}  // namespace

std::expected<std::unique_ptr<ChannelWatch>, std::string> ChannelWatch::open(const std::string& dir) {
  support::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd || ::inotify_add_watch(fd.get(), dir.c_str(),
                                 IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_ONLYDIR | IN_DELETE_SELF |
                                     IN_MOVE_SELF) < 0) {
    return std::unexpected("cannot watch " + dir + ": " + support::os_error_text(errno));
  }
  return std::make_unique<InotifyWatch>(std::move(fd));
}

}  // namespace kelto::keltod
