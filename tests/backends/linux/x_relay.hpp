#pragma once
// A TCP display in front of a session's X server: it passes every byte on and counts the
// round trips its clients make, which is what a client waits for while the server is busy
// drawing for others.

#include <atomic>
#include <string>
#include <thread>

namespace kelto::testing {

// Listens on 127.0.0.1 (the first free port of the X range from 6100), connects each client
// to the server of `display` (":N") through its Unix socket, and counts, over all clients,
// the times the server answered after the client had written.
class XRelay {
 public:
  explicit XRelay(const std::string& display);  // throws when no port or no server
  ~XRelay();
  XRelay(const XRelay&) = delete;
  XRelay& operator=(const XRelay&) = delete;

  // The display name that reaches the server through the relay ("127.0.0.1:M").
  const std::string& display() const { return name_; }
  // Round trips of every client so far. Read it once the clients have closed.
  int round_trips() const { return trips_.load(); }

 private:
  void serve();
  std::string socket_path_;
  std::string name_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> trips_{0};
  std::thread thread_;
};

}  // namespace kelto::testing
