#include "wlr/peers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

namespace kelto::lin_quorl::wlr {
namespace {

// Bounds on what is read: more descriptors in one process, more processes, or more Unix sockets
// than these, and the rest is not looked at.
constexpr std::size_t kMaxFds = 4096;
constexpr std::size_t kMaxProcesses = 65536;
constexpr std::size_t kMaxSockets = 65536;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The inodes of the sockets among `pid`'s descriptors (none when they cannot be read).
std::unordered_set<std::uint32_t> socket_inodes(const std::string& pid) {
  std::unordered_set<std::uint32_t> out;
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (++seen > kMaxFds) break;
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    unsigned long inode = 0;
    if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(static_cast<std::uint32_t>(inode));
  }
  ::closedir(d);
  return out;
}

// One Unix socket as the kernel reports it.
struct Socket {
  std::uint32_t inode = 0, peer = 0, unread = 0;
  // What this end has sent that its peer has not read yet, in the kernel's accounting of
  // buffers (more than the bytes), and the most it may have so.
  std::uint32_t unread_sent = 0, send_limit = 0;
  // The address it is bound to (a listening socket's, for the connections it accepted).
  std::string name;
};

// Every Unix socket of this network namespace, handed to `each`; false when they cannot be read.
bool unix_sockets(const std::function<void(const Socket&)>& each) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return false;
  // The kernel answers a dump at once; a receive that does not end within a second fails.
  const timeval wait{1, 0};
  if (::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN | UDIAG_SHOW_MEMINFO | UDIAG_SHOW_NAME;
  if (::send(nl.fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return false;
  std::size_t sockets = 0;
  alignas(nlmsghdr) char buf[32768];
  while (true) {
    const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || ++sockets > kMaxSockets) return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      Socket s;
      s.inode = msg->udiag_ino;
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof s.peer) {
          std::memcpy(&s.peer, RTA_DATA(a), sizeof s.peer);
        } else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen q{};
          std::memcpy(&q, RTA_DATA(a), sizeof q);
          s.unread = q.udiag_rqueue;
        } else if (a->rta_type == UNIX_DIAG_MEMINFO && RTA_PAYLOAD(a) >= SK_MEMINFO_SNDBUF * sizeof(std::uint32_t) + 4) {
          std::uint32_t mem[SK_MEMINFO_SNDBUF + 1] = {};
          std::memcpy(mem, RTA_DATA(a), sizeof mem);
          s.unread_sent = mem[SK_MEMINFO_WMEM_ALLOC];
          s.send_limit = mem[SK_MEMINFO_SNDBUF];
        } else if (a->rta_type == UNIX_DIAG_NAME) {
          // An address is at most sizeof sun_path (108) bytes.
          s.name.assign(static_cast<const char*>(RTA_DATA(a)), std::min<std::size_t>(RTA_PAYLOAD(a), 108));
        }
      }
      each(s);
    }
  }
}

// The state letter of a process (R running, S waiting, …); 0 when it is gone.
char state_of(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd f{::open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(f.fd, buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

// The far end of our connection: the compositor's process, our socket's inode and the
// compositor's sockets. None when they cannot be known.
struct FarEnd {
  pid_t pid = 0;
  std::uint32_t our_inode = 0;
  std::unordered_set<std::uint32_t> sockets;
};
std::optional<FarEnd> far_end(int our_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(our_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  struct stat own{};
  if (::fstat(our_fd, &own) != 0) return std::nullopt;
  FarEnd end{cred.pid, static_cast<std::uint32_t>(own.st_ino), socket_inodes(std::to_string(cred.pid))};
  if (end.sockets.empty()) return std::nullopt;
  return end;
}

}  // namespace

std::optional<ClientQueues> ClientQueues::find(int our_fd) {
  // The compositor's end of every connection carries the address of the socket it was accepted
  // on, the display's: the end of ours tells which address that is. Nothing of the compositor's
  // process is looked at, so this works where its descriptors are not ours to read.
  struct stat own{};
  if (::fstat(our_fd, &own) != 0) return std::nullopt;
  ClientQueues q;
  q.our_inode_ = static_cast<std::uint32_t>(own.st_ino);
  std::uint32_t far = 0;
  std::unordered_map<std::uint32_t, std::string> named;
  if (!unix_sockets([&](const Socket& s) {
        if (s.inode == q.our_inode_) far = s.peer;
        if (!s.name.empty() && s.peer != 0) named.emplace(s.inode, s.name);
      }))
    return std::nullopt;
  auto display = named.find(far);
  if (far == 0 || display == named.end()) return std::nullopt;
  q.display_ = display->second;
  if (!q.read()) return std::nullopt;
  return q;
}

std::optional<std::vector<ClientQueues::Queue>> ClientQueues::read() const {
  std::vector<Queue> out;
  // The compositor's end of each other client's connection: what it sent that the client has
  // not read. (Its end of ours has our socket as its peer; the display's listening socket has
  // none.)
  if (!unix_sockets([&](const Socket& s) {
        if (s.name == display_ && s.peer != 0 && s.peer != our_inode_) out.push_back({s.inode, s.unread_sent, s.send_limit});
      }))
    return std::nullopt;
  return out;
}

std::optional<OtherClients> OtherClients::find(int our_fd) {
  auto end = far_end(our_fd);
  if (!end) return std::nullopt;
  OtherClients c;
  c.our_fd_ = our_fd;
  c.our_inode_ = end->our_inode;
  c.compositor_ = std::move(end->sockets);
  // The clients' ends: sockets whose peer is one of the compositor's.
  std::unordered_set<std::uint32_t> ends;
  if (!unix_sockets([&](const Socket& s) {
        if (s.inode != c.our_inode_ && c.compositor_.contains(s.peer) && !c.compositor_.contains(s.inode))
          ends.insert(s.inode);
      }))
    return std::nullopt;
  // The processes that hold them (those whose descriptors we may read: the session's own).
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::size_t seen = 0;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (++seen > kMaxProcesses) break;
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid == self || pid == end->pid) continue;
    for (std::uint32_t inode : socket_inodes(e->d_name)) {
      if (ends.contains(inode)) {
        c.pids_.push_back(pid);
        break;
      }
    }
  }
  ::closedir(proc);
  return c;
}

std::optional<bool> OtherClients::at_rest() const {
  // Unread bytes on either end of another client's connection: at its end, what it has not
  // read; at the compositor's, what the compositor has not.
  bool quiet = true;
  if (!unix_sockets([&](const Socket& s) {
        if (s.inode == our_inode_ || s.peer == our_inode_ || s.unread == 0) return;
        if (compositor_.contains(s.peer) || compositor_.contains(s.inode)) quiet = false;
      }))
    return std::nullopt;
  if (!quiet) return false;
  // A client that has read something may still be handling it: running, or ready to run.
  for (pid_t pid : pids_) {
    const char state = state_of(pid);
    if (state == 'R' || state == 'D') return false;
  }
  return true;
}

}  // namespace kelto::lin_quorl::wlr
