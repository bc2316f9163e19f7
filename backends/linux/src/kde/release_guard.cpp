#include "kde/release_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kde/wayland.hpp"

namespace kelto::lin_quorl::kde {

namespace {

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

Result<ReleaseGuard> ReleaseGuard::start(const std::string& socket, int own_fd, std::vector<std::uint32_t> keys) {
  int told[2], ready[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return std::unexpected(fail("cannot make a pipe: " + std::string(strerror(errno))));
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all({told[0], told[1]});
    return std::unexpected(fail("cannot make a pipe: " + std::string(strerror(e))));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_all({told[0], told[1], ready[0], ready[1]});
    return std::unexpected(fail("cannot start the process that guards the held keys: " + std::string(strerror(e))));
  }
  if (pid == 0) {
    // Out of the run's process group, so that a run killed with its group leaves it to work.
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (own_fd >= 0) ::close(own_fd);
    // Nothing of the run's output stays open in it: whoever reads the run sees its end.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
    }
    close_all({told[1], ready[0]});
    (void)!::write(ready[1], "r", 1);
    ::close(ready[1]);
    char c = 0;
    ssize_t n;
    while ((n = ::read(told[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) ::_exit(0);  // released by the run itself
    if (auto own = Connection::open(socket); own && (*own)->has_fake_input()) {
      if ((*own)->ready_input()) {
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) (*own)->key(*it, false);
        (void)(*own)->sync();
      }
    }
    ::_exit(0);
  }
  close_all({told[0], ready[1]});
  char c = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  ReleaseGuard guard(pid, told[1]);
  if (n != 1) return std::unexpected(fail("the process that guards the held keys did not start"));
  return guard;
}

ReleaseGuard::ReleaseGuard(ReleaseGuard&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), told_(std::exchange(o.told_, -1)) {}

ReleaseGuard::~ReleaseGuard() {
  if (told_ >= 0) {
    (void)!::write(told_, "d", 1);
    ::close(told_);
  }
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kelto::lin_quorl::kde
