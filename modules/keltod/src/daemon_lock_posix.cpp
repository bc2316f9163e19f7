#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon_lock.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::keltod {

DaemonLock& DaemonLock::operator=(DaemonLock&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

DaemonLock::~DaemonLock() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

std::expected<DaemonLock, std::string> DaemonLock::take(const std::string& path, const std::string& home) {
  support::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected("cannot open the lock " + path + ": " + support::os_error_text(errno));
  if (struct stat st{}; ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected("refusing to serve: the lock " + support::quoted_literal(path) +
                           " is not a regular file of this user");
  }
  // A program that asks whether anybody serves this home holds a shared lock for an instant;
  // only a lock still held after a short while is another keltod.
  int locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  for (int tries = 0; locked != 0 && errno == EWOULDBLOCK && tries < 50; ++tries) {
    ::usleep(10'000);
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  }
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected("cannot lock " + path + ": " + support::os_error_text(errno));
    return std::unexpected(held_by_other(support::read_file(path, 64).value_or(""), home));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.get(), 0) == 0) (void)::pwrite(lock.get(), pid.data(), pid.size(), 0);
  return DaemonLock(lock.release());
}

}  // namespace kelto::keltod
