#include "support/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kelto::support {

std::expected<UnixConnection, UnixConnectError> connect_unix(const std::string& path) {
  using Step = UnixConnectError::Step;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(UnixConnectError{Step::TooLong, 0});
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t length = sizeof addr;
  if (path.starts_with('@')) {
    addr.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(UnixConnectError{Step::Socket, errno});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    return std::unexpected(UnixConnectError{Step::Connect, errno});
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(UnixConnectError{Step::Credentials, errno});
  }
  return UnixConnection{std::move(fd), cred.pid};
}

std::string process_name(pid_t pid) {
  auto comm = read_file("/proc/" + std::to_string(pid) + "/comm", 64);
  if (!comm) return {};
  std::string name = std::move(*comm);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace kelto::support
