#include "common/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

namespace kelto::testing {

using Clock = std::chrono::steady_clock;

ScriptedServer::ScriptedServer(Script script, int port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A fixed port is taken again by the next server while the last connection lingers.
  const int on = 1;
  if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A fixed port that another program holds is the caller's to skip on (port() stays 0).
    if (port != 0 && errno == EADDRINUSE) return;
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, script = std::move(script)] { serve(script); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

Received ScriptedServer::received() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return received_;
}

// True when `fd` is readable before the deadline or the stop flag.
bool ScriptedServer::wait_readable(int fd, Clock::time_point deadline) const {
  while (!stop_ && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

void ScriptedServer::serve(const Script& script) {
  const auto deadline = Clock::now() + kServerPatience;
  if (!wait_readable(listener_, deadline)) return;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Read until the request's head and declared body are in.
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  char buf[65536];
  while (wait_readable(fd, deadline)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      const auto at = data.find("Content-Length: ");
      want = at < head_end ? std::stoul(data.substr(at + 16)) : 0;
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
  }
  {
    std::lock_guard lock(mu_);
    if (head_end != std::string::npos) {
      received_.head = data.substr(0, head_end + 2);
      received_.body = data.substr(head_end + 4);
    }
  }
  script(fd, stop_);
  ::close(fd);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kelto::testing
