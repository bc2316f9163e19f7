#pragma once
// A Unix stream socket that this test process listens on, standing in for a display server:
// a client's connection to it names this process as the server (SO_PEERCRED), and the test
// decides when to drop the clients and when to stop listening.

#include <chrono>
#include <string>
#include <vector>

namespace kelto::testing {

class ListeningSocket {
 public:
  // Listens at `path` (a file); throws when it cannot.
  explicit ListeningSocket(std::string path);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  const std::string& path() const { return path_; }
  // Takes the next connection, waiting at most `timeout`; false when none came.
  bool accept(std::chrono::milliseconds timeout);
  // Closes the connections taken so far: their clients see the server hang up.
  void drop_clients();
  // Stops listening and removes the socket, and drops the clients, as a server that exits.
  void close();

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> clients_;
};

}  // namespace kelto::testing
