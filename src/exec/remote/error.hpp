#pragma once
// The one error type of remote execution: loading the peers file, resolving a peer,
// running a local program under a deadline, and running a command on a peer over SSH or
// through the HTTP exec relay. Its display text is the user's message.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelto::exec::remote {

// An error of the operating system or of a reader, carried as its own description; an
// operating-system error also keeps its errno (0 when it has none).
struct SystemError {
  std::string text;
  int errnum = 0;
  // From an errno: the system's description and " (os error N)".
  static SystemError from_errno(int errnum);
};

struct UnknownPeer {
  std::string name;
  std::vector<std::string> known;
  std::string source;
};
struct Misconfigured {
  std::string name;
  std::string reason;
};
struct ConfigRead {
  std::string path;
  SystemError error;
};
struct ConfigParse {
  std::string path;
  std::string error;  // the JSON reader's message, with line and column
};
struct ZeroTimeout {};
struct Spawn {
  std::string program;
  SystemError error;
};
struct Wait {
  SystemError error;
};
struct Timeout {
  std::string program;
  std::uint64_t limit_ms;
};
struct MirevoxHttp {
  std::uint16_t status;
  std::string body;
};
struct MirevoxTransport {
  std::string endpoint;
  std::string detail;
};
struct MirevoxDecode {
  SystemError error;
};
struct MirevoxCap {
  std::uint64_t cap;
};

// One of the twelve failures of remote execution.
struct RemoteExecError {
  std::variant<UnknownPeer, Misconfigured, ConfigRead, ConfigParse, ZeroTimeout, Spawn, Wait, Timeout,
               MirevoxHttp, MirevoxTransport, MirevoxDecode, MirevoxCap>
      value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(value);
  }
  // The user's message, without a trailing line feed.
  std::string display() const;
};

}  // namespace kelto::exec::remote
