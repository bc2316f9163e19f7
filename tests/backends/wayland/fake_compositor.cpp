#include "backends/wayland/fake_compositor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kelto::testing {
namespace {

// One client's messages in, events out.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  // The next message: object, opcode and argument words; false at the end of the stream.
  bool next(std::uint32_t& object, std::uint32_t& opcode, std::vector<std::uint32_t>& args) {
    std::uint32_t head[2];
    if (!read_all(head, sizeof head)) return false;
    object = head[0];
    opcode = head[1] & 0xffff;
    const std::uint32_t size = head[1] >> 16;
    if (size < 8 || size % 4 != 0) return false;
    args.assign((size - 8) / 4, 0);
    return args.empty() || read_all(args.data(), size - 8);
  }
  void send(std::uint32_t object, std::uint32_t opcode, const std::vector<std::uint32_t>& args) {
    std::vector<std::uint32_t> msg{object, static_cast<std::uint32_t>(((8 + args.size() * 4) << 16) | opcode)};
    msg.insert(msg.end(), args.begin(), args.end());
    const char* p = reinterpret_cast<const char*>(msg.data());
    std::size_t left = msg.size() * 4;
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  bool read_all(void* buf, std::size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_;
};

// A string argument: its length with the NUL, then the bytes padded to whole words.
void put_string(std::vector<std::uint32_t>& args, const std::string& s) {
  args.push_back(static_cast<std::uint32_t>(s.size() + 1));
  std::vector<std::uint32_t> words((s.size() + 4) / 4, 0);
  char* bytes = reinterpret_cast<char*>(words.data());
  for (std::size_t i = 0; i < s.size(); ++i) bytes[i] = s[i];
  args.insert(args.end(), words.begin(), words.end());
}

// The interface a wl_registry.bind names (after the global's name).
std::string bound_interface(const std::vector<std::uint32_t>& args) {
  if (args.size() < 2 || args[1] == 0 || args[1] > (args.size() - 2) * 4) return "";
  return std::string(reinterpret_cast<const char*>(&args[2]), args[1] - 1);
}

void serve(int fd, const std::vector<std::string>& globals, int width, int height) {
  Wire w(fd);
  std::uint32_t object = 0, opcode = 0;
  std::vector<std::uint32_t> args;
  std::uint32_t registry = 0;
  while (w.next(object, opcode, args)) {
    if (object == 1 && opcode == 0 && !args.empty()) {  // wl_display.sync
      w.send(args[0], 0, {0});                          // wl_callback.done
      w.send(1, 1, {args[0]});                          // wl_display.delete_id
    } else if (object == 1 && opcode == 1 && !args.empty()) {  // wl_display.get_registry
      registry = args[0];
      for (std::size_t i = 0; i < globals.size(); ++i) {
        std::vector<std::uint32_t> g{static_cast<std::uint32_t>(i + 1)};
        put_string(g, globals[i]);
        g.push_back(1);
        w.send(registry, 0, g);  // wl_registry.global
      }
    } else if (object == registry && opcode == 0) {  // wl_registry.bind
      const std::string iface = bound_interface(args);
      const std::uint32_t id = args.back();
      if (iface == "wl_output") {
        std::vector<std::uint32_t> geometry{0, 0, 0, 0, 0};
        put_string(geometry, "kelto");
        put_string(geometry, "fake");
        geometry.push_back(0);
        w.send(id, 0, geometry);  // wl_output.geometry
        w.send(id, 1, {1, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 60000});  // mode
      }
    }
  }
}

}  // namespace

FakeCompositor::FakeCompositor(const std::string& dir, const std::string& name,
                               const std::vector<std::string>& globals, bool with_output, int width, int height) {
  const std::string path = dir + "/" + name;
  std::vector<std::string> all;
  if (with_output) all = {"wl_seat", "wl_output"};
  all.insert(all.end(), globals.begin(), globals.end());
  // The child listens itself, so that the socket's peer is the process named as a compositor;
  // it says so through the pipe once clients can connect.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_NAME, "fake-compositor");
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    ::close(ready[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    ::close(ready[1]);
    // One client at a time: each lin-quorl run connects to ask who serves the socket, to read
    // the globals, then to drive, one after the other.
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      serve(client, all, width, height);
      ::close(client);
    }
  }
  ::close(ready[1]);
  char c = 0;
  const bool up = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!up) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the fake compositor cannot listen on " + path);
  }
}

FakeCompositor::~FakeCompositor() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace kelto::testing
