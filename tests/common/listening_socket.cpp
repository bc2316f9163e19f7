#include "common/listening_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kelto::testing {

ListeningSocket::ListeningSocket(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen at " + path_);
  }
}

ListeningSocket::~ListeningSocket() { close(); }

bool ListeningSocket::accept(std::chrono::milliseconds timeout) {
  if (listener_ < 0) return false;
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  clients_.push_back(fd);
  return true;
}

void ListeningSocket::drop_clients() {
  for (const int fd : clients_) ::close(fd);
  clients_.clear();
}

void ListeningSocket::close() {
  drop_clients();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
  }
}

}  // namespace kelto::testing
