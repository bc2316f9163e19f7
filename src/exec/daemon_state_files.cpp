// The daemon's lock and session record on POSIX: an flock probe, and a record read from a
// descriptor whose owner and mode are checked.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exec/daemon_state.hpp"
#include "exec/daemon_state_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::daemon_state {

Serving serving_daemon(const std::string& home) {
  Serving out;
  const std::string path = lock_path(home);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out.state = Serving::State::Missing;
      return out;
    }
    out.why = "cannot open " + support::quoted_literal(path) + ": " + support::os_error_text(errno);
    return out;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    out.why = "cannot look at " + support::quoted_literal(path) + ": " + support::os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    out.why = support::quoted_literal(path) + " is not a regular file of this user";
    return out;
  }
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    (void)::flock(fd.get(), LOCK_UN);
    out.state = Serving::State::Free;
    return out;
  }
  if (errno != EWOULDBLOCK) {
    out.why = "cannot probe the lock " + support::quoted_literal(path) + ": " + support::os_error_text(errno);
    return out;
  }
  out.state = Serving::State::Serving;
  char buf[32];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n > 0) out.pid = parse_pid(std::string_view(buf, static_cast<std::size_t>(n)));
  return out;
}

std::expected<SessionRecord, std::string> read_session(const std::string& home) {
  const std::string path = session_path(home);
  const std::string shown = support::quoted_literal(path);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected("cannot open " + shown + ": " + support::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("cannot look at " + shown + ": " + support::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(shown + " is not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return std::unexpected(shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(shown + " is writable by group or others");
  if (static_cast<std::uint64_t>(st.st_size) > kSessionFileLimit) return std::unexpected(shown + " is larger than 64 KiB");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + shown + ": " + support::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto rec = parse_session(text);
  if (!rec) return std::unexpected(shown + ": " + rec.error());
  return rec;
}

}  // namespace kelto::exec::daemon_state
