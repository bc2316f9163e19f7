/*
 * Ties an IPC connection to the compositor process that the probe found, and hands out a pointer
 * that uses it. Layout and pointer are fetched on first use and then kept. A marker file named
 * after the compositor's process id carries the fact that a button is down from one run to the
 * next.
 */
#include "wlr/sway_seat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kelto::lin_quorl::wlr {

std::unique_ptr<SwaySeat> SwaySeat::attach(const desktop::WaylandProbe& probe) {
  if (probe.sway_ipc.empty() || !probe.compositor) return nullptr;
  if (probe.sway_ipc_connection && *probe.sway_ipc_connection) {
    // `release()` passes ownership of the descriptor on, so it is closed once.
    return std::unique_ptr<SwaySeat>(
        new SwaySeat(SwayIpc::adopt(probe.sway_ipc_connection->release(), probe.compositor->pid), probe.compositor->pid));
  }
  auto ipc = SwayIpc::open(probe.sway_ipc);
  // The socket must be served by the probed compositor itself.
  if (!ipc || (*ipc)->peer() != probe.compositor->pid) return nullptr;
  return std::unique_ptr<SwaySeat>(new SwaySeat(std::move(*ipc), probe.compositor->pid));
}

Result<SwayIpc::Seat> SwaySeat::seat() {
  // Only a successful answer is kept; after an error the next call asks again.
  if (!seat_) {
    auto s = ipc_->seat();
    if (!s) return std::unexpected(s.error());
    seat_ = *s;
  }
  return *seat_;
}

Result<SwayPointer*> SwaySeat::pointer() {
  if (!pointer_) {
    auto s = seat();
    if (!s) return std::unexpected(s.error());
    if (!s->pointer) return nullptr;
    pointer_ = std::make_unique<SwayPointer>(*ipc_, s->layout);
  }
  return pointer_.get();
}

std::optional<std::string> SwaySeat::mark_path() const {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || run[0] != '/' || compositor_ <= 0) return std::nullopt;
  struct stat st {};
  // The directory must belong to this user, with no access for others: mode 0700 passes, 0750 does
  // not.
  if (::lstat(run, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return std::string(run) + "/lin-quorl-sway-" + std::to_string(compositor_) + "-button-down";
}

bool SwaySeat::button_held() const {
  auto path = mark_path();
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void SwaySeat::mark_button_held(bool held) {
  auto path = mark_path();
  if (!path) return;
  if (!held) {
    (void)::unlink(path->c_str());
    return;
  }
  // Empty: only its being there counts. Never through a link.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace kelto::lin_quorl::wlr
