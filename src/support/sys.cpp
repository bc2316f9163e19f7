#include "support/sys.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capture_cap.hpp"

extern char** environ;

namespace kelto::support {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string rather than filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::string, ReadError> read_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(ReadError{ReadError::Kind::Os, errno, 0});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{ReadError::Kind::Os, errno, 0});
  // A directory keeps the system's own words, as a plain read(2) would have given them.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::Os, EISDIR, 0});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadError::Kind::NotRegular, 0, 0});
  const auto too_large = ReadError{ReadError::Kind::TooLarge, 0, max_bytes};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large);
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  // The size can change while we read (a file still growing): never read past the cap.
  char buf[65536];
  for (;;) {
    const std::size_t room = max_bytes - data.size() + 1;
    const ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadError::Kind::Os, errno, 0});
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > max_bytes) return std::unexpected(too_large);
  }
  return data;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_stdout(std::string_view data) { (void)write_all(STDOUT_FILENO, data); }
void write_stderr(std::string_view data) { (void)write_all(STDERR_FILENO, data); }

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

int exit_code_of(int wait_status, int if_signalled) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : if_signalled;
}

namespace {

std::expected<pid_t, int> spawn_with(const std::string& program, const std::vector<std::string>& args,
                                     int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

using capture_cap::append_chunk;
using capture_cap::Cap;

std::expected<Captured, CaptureFailure> capture(const std::string& program, const std::vector<std::string>& args,
                                                const std::optional<std::string>& input,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                const std::optional<Cap>& cap) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(CaptureFailure{CaptureFailure::Stage::Spawn, errno});
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(CaptureFailure{CaptureFailure::Stage::Spawn, errno});
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd in_r, in_w;
  if (input) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(CaptureFailure{CaptureFailure::Stage::Spawn, errno});
    in_r.reset(in_pipe[0]);
    in_w.reset(in_pipe[1]);
  } else {
    in_r.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r) return std::unexpected(CaptureFailure{CaptureFailure::Stage::Spawn, errno});
  }

  auto pid = spawn_with(program, args, in_r.get(), out_w.get(), err_w.get());
  if (!pid) return std::unexpected(CaptureFailure{CaptureFailure::Stage::Spawn, pid.error()});
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Captured got;
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (in_w) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  if (in_w && pending.empty()) in_w.reset();
  int write_error = 0;
  bool out_marked = false, err_marked = false;
  char buf[65536];
  while (out_r || err_r || in_w) {
    pollfd fds[3];
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r) { idx_out = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r) { idx_err = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_w) { idx_in = static_cast<int>(n); fds[n++] = {in_w.get(), POLLOUT, 0}; }
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(*pid, SIGKILL);
        int status;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(CaptureFailure{CaptureFailure::Stage::Timeout, ETIMEDOUT});
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    auto drain = [&](int idx, UniqueFd& fd, std::string& into, bool& marked) {
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        append_chunk(into, std::string_view(buf, static_cast<std::size_t>(r)), cap, marked);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out_r, got.out, out_marked);
    drain(idx_err, err_r, got.err, err_marked);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const ssize_t w = ::write(in_w.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) in_w.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        in_w.reset();
        if (errno == EPIPE) {
          // The child closed its input, most often because it is ending on its own: what it
          // says and its status tell why, so it is drained and waited for like any other.
          got.input_refused = true;
        } else {
          write_error = errno;
          break;
        }
      }
    }
  }
  if (write_error != 0) {
    // The child may still run and wait for the rest of its input: end it, and reap it.
    ::kill(*pid, SIGKILL);
    int status;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(CaptureFailure{CaptureFailure::Stage::Write, write_error});
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(CaptureFailure{CaptureFailure::Stage::Wait, errno});
  }
  got.wait_status = status;
  return got;
}

}  // namespace

std::expected<Captured, CaptureFailure> run_capture(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<std::string>& input,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  return capture(program, args, input, timeout, std::nullopt);
}

std::expected<Captured, CaptureFailure> run_capture_capped(const std::string& program,
                                                           const std::vector<std::string>& args, std::size_t cap,
                                                           std::string_view marker) {
  return capture(program, args, std::nullopt, std::nullopt, Cap{cap, marker});
}

}  // namespace kelto::support
