#include "wlr/peers.hpp"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

namespace kelto::lin_quorl::wlr {
namespace {

// Bounds on what is read: a compositor with more descriptors, or a machine with more Unix
// sockets, than these is not looked at.
constexpr std::size_t kMaxCompositorFds = 4096;
constexpr std::size_t kMaxSockets = 65536;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The inodes of the sockets among `pid`'s descriptors.
std::optional<std::unordered_set<std::uint32_t>> socket_inodes(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::unordered_set<std::uint32_t> out;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (++seen > kMaxCompositorFds) break;
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    unsigned long inode = 0;
    if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(static_cast<std::uint32_t>(inode));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::optional<bool> other_clients_have_read(int our_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(our_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  struct stat own{};
  if (::fstat(our_fd, &own) != 0) return std::nullopt;
  const auto compositor = socket_inodes(cred.pid);
  if (!compositor || compositor->empty()) return std::nullopt;

  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  if (::send(nl.fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return std::nullopt;

  // A client's end is a socket whose peer is one of the compositor's: unread bytes there are
  // what the compositor sent and the client has not read yet.
  bool all_read = true;
  std::size_t sockets = 0;
  alignas(nlmsghdr) char buf[32768];
  while (true) {
    const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return all_read;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || ++sockets > kMaxSockets) return std::nullopt;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *msg)) return std::nullopt;
      if (msg->udiag_ino == own.st_ino || compositor->contains(msg->udiag_ino)) continue;
      std::uint32_t peer = 0;
      std::optional<std::uint32_t> unread;
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
          std::memcpy(&peer, RTA_DATA(a), sizeof peer);
        } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen q{};
          std::memcpy(&q, RTA_DATA(a), sizeof q);
          unread = q.udiag_rqueue;
        }
      }
      if (peer != 0 && compositor->contains(peer) && unread && *unread > 0) all_read = false;
    }
  }
}

}  // namespace kelto::lin_quorl::wlr
