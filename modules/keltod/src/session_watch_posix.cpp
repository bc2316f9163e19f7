#include "session_watch.hpp"

#include <poll.h>

#include <cerrno>

#include "support/sys.hpp"

namespace kelto::keltod {

namespace sd = exec::session_display;

std::expected<SessionWatch, std::string> SessionWatch::follow(sd::Display display) {
  auto answer = sd::connect(display);
  if (!answer) return std::unexpected(answer.error());
  SessionWatch w;
  w.display_ = std::move(display);
  if (!answer->server) {
    w.unfollowed_ = "cannot follow the desktop session: the process that serves " + w.display_.label() + " at " +
                    answer->socket + " cannot be seen from here; keltod will not notice when the session ends";
    return w;
  }
  auto exit_fd = sd::exit_watch(*answer->server);
  if (!exit_fd && exit_fd.error() == ESRCH) {
    return std::unexpected(w.display_.label() + " is not running: its server (" + answer->server->label() +
                           ") has exited");
  }
  w.server_ = std::move(answer->server);
  if (exit_fd) {
    w.exit_fd_ = std::move(*exit_fd);
  } else {
    w.polled_ = true;
  }
  return w;
}

std::optional<std::string> SessionWatch::look() const {
  if (!server_) return std::nullopt;
  bool exited = false;
  if (exit_fd_) {
    pollfd p{exit_fd_.get(), POLLIN, 0};
    exited = ::poll(&p, 1, 0) > 0;
  } else {
    exited = !sd::runs(*server_);
  }
  if (!exited) return std::nullopt;
  return "the desktop session has ended: the display server of " + display_.label() + " (" + server_->label() +
         ") has exited";
}

std::expected<ServedSession, std::string> session_to_serve() {
  // keltod serves the session it runs in, and only while that session's display server runs.
  ServedSession out;
  out.record = exec::daemon_state::current_session();
  const auto display = sd::display_of([](std::string_view name) { return support::env_var(std::string(name).c_str()); });
  if (!display) {
    out.unfollowed = "cannot follow the desktop session: " + display.error() + "; keltod will not notice when it ends";
  } else if (!*display) {
    out.unfollowed = "neither DISPLAY nor WAYLAND_DISPLAY is set: keltod runs outside any desktop session";
  } else {
    auto followed = SessionWatch::follow(**display);
    if (!followed) {
      return std::unexpected("refusing to serve: " + followed.error() + "; keltod serves the desktop session it runs "
                             "in, so start it inside a running session");
    }
    out.unfollowed = followed->unfollowed();
    out.record.server = followed->server();
    out.watch = std::move(*followed);
  }
  return out;
}

}  // namespace kelto::keltod
