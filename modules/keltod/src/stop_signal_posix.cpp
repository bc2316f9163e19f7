#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "stop_signal.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

namespace {

// The write end of the pipe that turns SIGTERM and SIGINT into a readable descriptor for the
// serving loop; a signal handler can reach nothing but a global.
int g_stop_pipe = -1;

void on_stop_signal(int) {
  const char b = 1;
  (void)!::write(g_stop_pipe, &b, 1);
}

}  // namespace

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the daemon writes (answers, markers, nonces) is its owner's alone.
  ::umask(077);
}

std::expected<StopSignal, std::string> StopSignal::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected("cannot make the stop pipe: " + support::os_error_text(errno));
  }
  g_stop_pipe = fds[1];
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return StopSignal(fds[0], fds[1]);
}

StopSignal::StopSignal(StopSignal&& other) noexcept : read_(other.read_), write_(other.write_) {
  other.read_ = other.write_ = -1;
}

StopSignal::~StopSignal() {
  if (read_ >= 0) ::close(static_cast<int>(read_));
  // The write end stays open while a handler may still use it: the process is ending.
}

}  // namespace kelto::keltod
