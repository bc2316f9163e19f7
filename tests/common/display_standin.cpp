#include "common/display_standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kelto::testing {

DisplayStandIn::DisplayStandIn(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only calls that are safe after a fork of a process with threads.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
      ::_exit(1);
    }
    const char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(1);
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client >= 0) ::close(client);
    }
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char b = 0;
  const bool up = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &b, 1) == 1;
  ::close(ready[0]);
  if (!up) {
    kill();
    throw std::runtime_error("the display stand-in did not listen at " + path_);
  }
}

DisplayStandIn::~DisplayStandIn() {
  kill();
  ::unlink(path_.c_str());
}

void DisplayStandIn::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace kelto::testing
