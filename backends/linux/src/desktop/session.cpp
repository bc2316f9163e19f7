#include "desktop/session.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/unix_socket.hpp"

namespace kelto::lin_quorl::desktop {

std::string_view type_name(SessionType t) {
  switch (t) {
    case SessionType::X11:
      return "x11";
    case SessionType::Wayland:
      return "wayland";
    case SessionType::Absent:
      break;
  }
  return "none";
}

Environment Environment::current() {
  Environment env;
  env.get = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  return env;
}

namespace {

bool is_socket(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Where libwayland looks for `name`: as given when absolute, else under XDG_RUNTIME_DIR.
std::string socket_path(const Environment& env, const std::string& name) {
  if (name.starts_with("/")) return name;
  const auto dir = env.get("XDG_RUNTIME_DIR");
  return dir ? *dir + "/" + name : std::string();
}

// Whether the X server on `display` is the XWayland server of the compositor behind `socket`:
// Xwayland itself holds the display's lock, or the compositor does (wlroots and mutter take
// the lock and start Xwayland on demand).
bool is_xwayland_of(const std::string& display, const std::string& socket, const Environment& env) {
  const auto pid = x_server_pid(display, env.x_lock_dir, env.x_socket_dir);
  if (!pid) return false;
  if (process_name(*pid) == "Xwayland") return true;
  const auto peer = socket_peer(socket);
  return peer && peer->pid == *pid;
}

}  // namespace

SessionChoice pick_session(const Environment& env) {
  SessionChoice c;
  if (auto d = env.get("XDG_CURRENT_DESKTOP")) {
    c.desktop_hint = *d;
  } else if (env.get("SWAYSOCK")) {
    c.desktop_hint = "sway";
  } else if (env.get("HYPRLAND_INSTANCE_SIGNATURE")) {
    c.desktop_hint = "Hyprland";
  }
  const auto wayland = env.get("WAYLAND_DISPLAY");
  const auto display = env.get("DISPLAY");
  if (wayland) {
    c.type = SessionType::Wayland;
    c.display = *wayland;
    c.socket = socket_path(env, *wayland);
    c.xwayland = display;
    c.because = "WAYLAND_DISPLAY";
    return c;
  }
  // Without WAYLAND_DISPLAY, a compositor may still listen at the default name.
  const std::string fallback = socket_path(env, "wayland-0");
  const bool compositor = is_socket(fallback);
  if (display && !(compositor && is_xwayland_of(*display, fallback, env))) {
    c.type = SessionType::X11;
    c.display = *display;
    c.because = "DISPLAY";
    return c;
  }
  if (compositor) {
    c.type = SessionType::Wayland;
    c.display = "wayland-0";
    c.socket = fallback;
    c.xwayland = display;
    c.because = "$XDG_RUNTIME_DIR/wayland-0";
    return c;
  }
  c.because = "neither WAYLAND_DISPLAY nor DISPLAY is set";
  return c;
}

std::string process_name(pid_t pid) { return support::process_name(pid); }

std::optional<Peer> socket_peer(const std::string& path, std::string* why, support::UniqueFd* keep) {
  const auto say = [&](std::string text) -> std::optional<Peer> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  using Step = support::UnixConnectError::Step;
  if (path.empty()) return say("no socket path (XDG_RUNTIME_DIR is not set)");
  // Non-blocking: a compositor whose backlog is full must not hold the command up.
  auto c = support::connect_unix(path);
  if (!c) {
    switch (c.error().step) {
      case Step::TooLong:
        return say("the socket path is too long");
      case Step::Socket:
        return say(support::os_error_text(c.error().error));
      case Step::Connect:
        return say("nobody answers at " + support::message_quoted(path, '"') + ": " +
                   support::os_error_text(c.error().error));
      case Step::Credentials:
        break;
    }
  }
  if (!c || c->pid <= 0) return say("cannot tell who serves " + support::message_quoted(path, '"'));
  Peer peer{c->pid, process_name(c->pid)};
  if (keep != nullptr) *keep = std::move(c->fd);
  return peer;
}

std::optional<pid_t> x_server_pid(const std::string& display, const std::string& lock_dir,
                                  const std::string& socket_dir) {
  // Only a local display (":N", "unix:N") has a lock file here.
  std::string_view d = display;
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (!d.starts_with(":")) return std::nullopt;
  d.remove_prefix(1);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), number);
  if (ec != std::errc() || end == d.data() || (end != d.data() + d.size() && *end != '.')) return std::nullopt;
  const std::string socket = socket_dir + "/X" + std::to_string(number);
  for (const std::string& path : {"@" + socket, socket}) {
    if (const auto peer = socket_peer(path)) return peer->pid;
  }
  auto lock = support::read_file(lock_dir + "/.X" + std::to_string(number) + "-lock", 64);
  if (!lock) return std::nullopt;
  const std::string_view text = support::trim_ws(*lock);
  pid_t pid = 0;
  const auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (e != std::errc() || p != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace kelto::lin_quorl::desktop
