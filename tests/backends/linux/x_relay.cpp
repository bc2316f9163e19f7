/*
 * Forwards bytes between loopback TCP clients and an X server's Unix socket on one background
 * thread, counting round trips as they pass. The constructor binds a port and starts the thread;
 * the destructor wakes it through a pipe and joins it before closing what it polls. The list of
 * connections lives in that thread alone, while the count is atomic because other threads read it
 * as the relay runs.
 */
#include "backends/linux/x_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kelto::testing {

namespace {

// A write may take only part of the data, so this goes on from where the last one ended. An
// interrupted write is tried again; another failure gives false.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One client and its connection to the server.
struct Pair {
  int client = -1;
  int server = -1;
  bool client_spoke = false;  // the client wrote since the server last answered
};

}  // namespace

XRelay::XRelay(const std::string& display) {
  socket_path_ = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("relay: socket failed");
  int port = 0;
  for (int n = 100; n < 400 && port == 0; ++n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = 6000 + n;
  }
  if (port == 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("relay: no free display port");
  }
  name_ = "127.0.0.1:" + std::to_string(port - 6000);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe failed");
  thread_ = std::thread([this] { serve(); });
}

XRelay::~XRelay() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(listen_fd_);
}

void XRelay::serve() {
  std::vector<Pair> pairs;
  char buf[65536];
  for (;;) {
    // Slot 0 is the stop pipe and slot 1 the listener; pair i has its client at 2 + 2i and its
    // server at 3 + 2i.
    std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket_path_.c_str(), sizeof a.sun_path - 1);
        if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.push_back({client, server, false});
        } else {
          ::close(client);
          if (server >= 0) ::close(server);
        }
      }
    }
    // The pairs polled are the ones before any accepted in this round.
    const std::size_t polled = (fds.size() - 2) / 2;
    // Pairs are only marked here, since erasing one at once would shift the others away from their
    // poll slots.
    std::vector<bool> closed(pairs.size(), false);
    for (std::size_t i = 0; i < polled; ++i) {
      Pair& p = pairs[i];
      if (fds[2 + 2 * i].revents != 0) {
        const ssize_t n = ::read(p.client, buf, sizeof buf);
        if (n <= 0 || !write_all(p.server, buf, static_cast<std::size_t>(n))) {
          closed[i] = true;
        } else {
          p.client_spoke = true;
        }
      }
      if (!closed[i] && fds[3 + 2 * i].revents != 0) {
        const ssize_t n = ::read(p.server, buf, sizeof buf);
        if (n <= 0 || !write_all(p.client, buf, static_cast<std::size_t>(n))) {
          closed[i] = true;
        } else if (p.client_spoke) {
          // Several writes by the client before an answer count as one trip, and so do several
          // reads of one long answer.
          ++trips_;
          p.client_spoke = false;
        }
      }
    }
    // Going backwards keeps the indexes still to be visited valid after an erase.
    for (std::size_t i = pairs.size(); i-- > 0;) {
      if (i < closed.size() && closed[i]) {
        ::close(pairs[i].client);
        ::close(pairs[i].server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const Pair& p : pairs) {
    ::close(p.client);
    ::close(p.server);
  }
}

}  // namespace kelto::testing
