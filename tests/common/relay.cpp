#include "common/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kelto::testing {

namespace {

// Reads from `fd` until a line feed, end of file or the deadline.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline, bool* eof) {
  std::string line;
  *eof = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) {
      *eof = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<RelayProcess, RelayStartError> RelayProcess::start(int port, const std::vector<std::string>& extra,
                                                                 const Env& env) {
  if (port != 0 && loopback_port_taken(port)) {
    return std::unexpected(
        RelayStartError{true, "127.0.0.1:" + std::to_string(port) + " is in use by another program"});
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(RelayStartError{false, "pipe failed"});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(RelayStartError{false, "pipe failed"});
  }
  std::vector<std::string> argv{standin("mirevox"), "--port", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env.vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(RelayStartError{false, "fork failed"});
  }
  bool eof = false;
  const std::string line = read_line(out_pipe[0], std::chrono::steady_clock::now() + std::chrono::seconds(30), &eof);
  const std::string marker = "listening on http://127.0.0.1:";
  const auto at = line.find(marker);
  if (at == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::string why = drain(err_pipe[0]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (why.empty()) why = eof ? "the stand-in relay exited without listening" : "the stand-in relay did not start in 30 s";
    // Another program may have taken the port since it was found free.
    const bool taken = why.find("Address already in use") != std::string::npos;
    return std::unexpected(RelayStartError{taken, why});
  }
  return RelayProcess(pid, std::stoi(line.substr(at + marker.size())), out_pipe[0], err_pipe[0]);
}

RelayProcess::RelayProcess(RelayProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), out_fd_(other.out_fd_), err_fd_(other.err_fd_) {
  other.pid_ = other.out_fd_ = other.err_fd_ = -1;
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool loopback_port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

}  // namespace kelto::testing
