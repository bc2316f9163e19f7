#pragma once
// What the desktop daemon keeps about itself under <home>/drive/keltod that other programs may
// read: the lock that a serving keltod holds (with its pid inside), and the record of the
// desktop session it serves, so that a program started outside that session (a serve-local
// run, `lin-quorl check` over SSH) can tell whether anybody serves the channel and which
// session that is.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/session_display.hpp"

namespace kelto::exec::daemon_state {

// <home>/drive/keltod: the daemon's own folder.
std::string state_dir(const std::string& home);
// <home>/drive/keltod/lock: held with an exclusive flock by the serving keltod, its pid inside.
std::string lock_path(const std::string& home);
// <home>/drive/keltod/session: the record of the session the serving keltod runs in.
std::string session_path(const std::string& home);
// <home>/drive/keltod/taken/<id>: made by keltod before the backend runs request <id> (renamed
// to <id>.done once it is answered), so that a requester can tell "taken" from "still queued".
std::string taken_path(const std::string& home, const std::string& id);

// What a look at the lock found.
struct Serving {
  enum class State {
    Serving,  // a process holds the lock
    Free,     // the lock file exists and nobody holds it: no keltod serves this home
    Missing,  // no lock file (or no state folder): no keltod has ever served this home
    Unknown,  // the lock could not be looked at (see `why`); treat as "cannot tell"
  } state = State::Unknown;
  std::optional<pid_t> pid;  // the pid written in the lock, when serving and readable
  std::string why;           // for Unknown: what went wrong
};

// Looks at the lock of `home` without waiting and without following links: a regular file of
// this user, probed with a shared non-blocking flock that is released at once. A keltod that
// starts at that instant retries its own lock briefly, so the probe cannot keep it out.
Serving serving_daemon(const std::string& home);

// The environment of a desktop session that a backend needs to reach it.
inline constexpr const char* kSessionVariables[] = {
    "DISPLAY",          "WAYLAND_DISPLAY",          "XDG_RUNTIME_DIR",     "XAUTHORITY",
    "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "SWAYSOCK",
};

// The session a keltod serves: its pid, the session variables it had (set ones only, in the
// order of kSessionVariables), and the display server it follows, when it follows one.
struct SessionRecord {
  pid_t pid = 0;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<session_display::Server> server;
  // The value of one variable, if recorded.
  std::optional<std::string> get(std::string_view name) const;
};

// The record of this process: its pid and its session variables.
SessionRecord current_session();

// The record as compact JSON: {"pid":N,"env":{"DISPLAY":":0",...},"server":{"pid":N,"start":T,
// "name":"Xvfb"}}, "server" only when there is one.
std::string to_json(const SessionRecord& record);

// Reads a record strictly: "pid" a positive 32-bit integer, "env" an object of strings whose
// keys are session variables, each once, and "server", when there, an object of a positive
// "pid", a whole-number "start" and a short "name"; anything else is an error that says what.
std::expected<SessionRecord, std::string> parse_session(std::string_view text);

// Replaces <home>/drive/keltod/session atomically, private to its owner (0600).
std::expected<void, std::string> write_session(const std::string& home, const SessionRecord& record);

// Reads <home>/drive/keltod/session: a regular file of this user (or root), writable by neither
// group nor others, of at most 64 KiB. The error names the path and what is wrong.
std::expected<SessionRecord, std::string> read_session(const std::string& home);

// The session that a serving keltod recorded, and that keltod's pid.
struct Served {
  pid_t pid = 0;
  SessionRecord record;
};

// The session of the keltod that serves `home`, trusted only while it can still be the one
// that keltod serves: a keltod holds the lock, the record is its own (the pid in the lock), and
// the display server it names still runs. The error says which of these fails, for a message
// that goes on "<home>" (shown as given).
std::expected<Served, std::string> served_session(const std::string& home);

}  // namespace kelto::exec::daemon_state
