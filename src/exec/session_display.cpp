#include "exec/session_display.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "exec/proc_stat.hpp"
#include "support/text.hpp"
#include "support/unix_socket.hpp"

namespace kelto::exec::session_display {

namespace {

// Where the X server of a local display (":N", ":N.S", "unix:N") listens: its abstract socket
// first, as libxcb tries them, then the file. None for a display of another host (TCP).
std::optional<std::vector<std::string>> x_sockets(std::string_view display) {
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(':')) return std::nullopt;
  display.remove_prefix(1);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(display.data(), display.data() + display.size(), number);
  if (ec != std::errc() || end == display.data() || (end != display.data() + display.size() && *end != '.')) {
    return std::nullopt;
  }
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  return std::vector<std::string>{"@" + path, path};
}

}  // namespace

std::string Display::label() const { return variable + "=" + support::message_text(value); }

std::string Server::label() const {
  return (name.empty() ? std::string() : support::message_text(name) + ", ") + "pid " + std::to_string(pid);
}

std::expected<std::optional<Display>, std::string> display_of(const Lookup& get) {
  const auto wayland = get("WAYLAND_DISPLAY");
  if (wayland && !wayland->empty()) {
    Display d{"WAYLAND_DISPLAY", *wayland, {}};
    if (wayland->starts_with('/')) {
      d.sockets.push_back(*wayland);
    } else if (const auto runtime = get("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
      d.sockets.push_back(*runtime + "/" + *wayland);
    } else {
      return std::unexpected(d.label() + " names a socket in XDG_RUNTIME_DIR, which is not set to a folder");
    }
    return d;
  }
  const auto x11 = get("DISPLAY");
  if (!x11 || x11->empty()) return std::optional<Display>();
  Display d{"DISPLAY", *x11, {}};
  auto sockets = x_sockets(*x11);
  if (!sockets) return std::unexpected(d.label() + " is not a display of this machine");
  d.sockets = std::move(*sockets);
  return d;
}

std::optional<std::uint64_t> process_start(pid_t pid) {
  const auto st = proc_stat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st->start;
}

bool runs(const Server& server) { return process_start(server.pid) == server.start; }

std::expected<Answer, std::string> connect(const Display& display) {
  std::string why;
  using Step = support::UnixConnectError::Step;
  for (const std::string& path : display.sockets) {
    const auto c = support::connect_unix(path);
    if (!c) {
      const int error = c.error().error;
      switch (c.error().step) {
        case Step::TooLong:
          why = support::quoted_literal(path) + " is too long for a socket's name";
          continue;
        case Step::Socket:
          return std::unexpected("cannot make a socket: " + support::os_error_text(error));
        case Step::Connect:
          // An abstract name that nobody holds says little; the file's answer says more.
          if (why.empty() || !path.starts_with('@')) {
            why = "nobody answers at " + support::quoted_literal(path) + ": " + support::os_error_text(error);
          }
          continue;
        case Step::Credentials:
          why = "cannot tell who serves " + support::quoted_literal(path) + ": " + support::os_error_text(error);
          continue;
      }
    }
    Answer answer{path, std::nullopt};
    // A pid of 0 is a process outside this pid namespace; a process whose start cannot be read
    // is hidden from here (/proc mounted with hidepid): it answers, but cannot be followed.
    if (c->pid > 0) {
      if (const auto start = process_start(c->pid)) answer.server = Server{c->pid, *start, support::process_name(c->pid)};
    }
    return answer;
  }
  return std::unexpected(display.label() + " is not running: " + (why.empty() ? std::string("no socket to try") : why));
}

}  // namespace kelto::exec::session_display
