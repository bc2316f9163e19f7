#pragma once
// A process of its own that listens on a Unix socket, standing in for a display server: a
// client's connection there names that process as the server (the socket's peer is whoever
// called listen), and the test ends it as a server ends.

#include <sys/types.h>

#include <string>

namespace kelto::testing {

class DisplayStandIn {
 public:
  // Starts it listening at `path` (a file) and waits until it does; throws when it cannot.
  explicit DisplayStandIn(std::string path);
  // Kills it when it still runs and removes its socket.
  ~DisplayStandIn();
  DisplayStandIn(const DisplayStandIn&) = delete;
  DisplayStandIn& operator=(const DisplayStandIn&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }
  // Kills it and reaps it; its socket stays behind, as a server that was killed leaves it.
  void kill();

 private:
  std::string path_;
  pid_t pid_ = -1;
};

}  // namespace kelto::testing
