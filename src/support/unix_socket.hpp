#pragma once
// Connections to local servers by their Unix socket: a display server's, a compositor's.

#include <sys/types.h>

#include <expected>
#include <string>

#include "support/sys.hpp"

namespace kelto::support {

// A connection to a Unix socket, and the pid of the process that serves it: 0 for a process
// outside this pid namespace.
struct UnixConnection {
  UniqueFd fd;
  pid_t pid = 0;
};

// Why a connection could not be made: the step that failed and its errno (none for TooLong).
struct UnixConnectError {
  enum class Step { TooLong, Socket, Connect, Credentials } step;
  int error = 0;
};

// A non-blocking connection to the socket at `path`, "@name" for an abstract one: a server
// whose backlog is full answers "try again" at once instead of holding the caller.
std::expected<UnixConnection, UnixConnectError> connect_unix(const std::string& path);

// The name of process `pid` as /proc gives it (its comm); empty when that cannot be read.
std::string process_name(pid_t pid);

}  // namespace kelto::support
