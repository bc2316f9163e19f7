// The drive channel's files on POSIX: folders of mode 0700, files of mode 0600 renamed into
// place, and the requester's streams watched with poll(2).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "exec/drive_channel.hpp"
#include "exec/drive_channel_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::drive_channel {

namespace {

// mkdir -p with mode 0700; an existing directory is fine, an existing non-directory is ENOTDIR.
std::expected<void, int> make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0) {
      const int e = errno;
      if (e != EEXIST) return std::unexpected(e);
      if (!support::is_directory(prefix)) return std::unexpected(ENOTDIR);
    }
    if (pos == std::string::npos) return {};
  }
}

// The path with its last extension replaced by "<random>.part", so that nobody who knows the
// target's name (a request id is guessable) can have a file or a link waiting at the temporary one.
std::expected<std::string, int> part_path(const std::string& path) {
  unsigned char noise[8];
  for (std::size_t got = 0; got < sizeof noise;) {
    const ssize_t n = ::getrandom(noise + got, sizeof noise - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return files::with_part_suffix(path, noise, "/");
}

// A path as a shell word for a command shown in a message; a path with characters that would
// reach the terminal raw is shown in the escaped form instead.
std::string command_word(const std::string& path) {
  const std::string quoted = support::quoted_literal(path);
  return quoted == "\"" + path + "\"" ? support::sh_quote(path) : quoted;
}

}  // namespace

std::optional<std::string> private_dir_fault(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return "cannot check the drive channel directory " + support::quoted_literal(dir) + ": " +
           support::os_error_text(errno);
  }
  // Something else in the way is for the writer to report when it gets there.
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  const uid_t me = ::geteuid();
  const std::string word = command_word(dir);
  if (st.st_uid != me) {
    return "the drive channel is not this user's: " + support::quoted_literal(dir) + " belongs to uid " +
           std::to_string(st.st_uid) + ", not to uid " + std::to_string(me) + "; `chown " + std::to_string(me) +
           " " + word + " && chmod 700 " + word + "` as root fixes it";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the drive channel is open to other users: " + support::quoted_literal(dir) +
           " is writable by group or others (mode " + mode + "); `chmod 700 " + word + "` fixes it";
  }
  return std::nullopt;
}

std::expected<void, int> write_atomic(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = make_dirs(path.substr(0, slash)); !made) return made;
  }
  // O_EXCL|O_NOFOLLOW: whatever already sits at the name (a planted link above all) is never
  // opened; a clash with another random name is only retried a few times.
  std::string tmp;
  support::UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    auto name = part_path(path);
    if (!name) return std::unexpected(name.error());
    tmp = std::move(*name);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || attempt == 3)) return std::unexpected(errno);
  }
  auto fail = [&tmp](int errnum) -> std::expected<void, int> {
    ::unlink(tmp.c_str());
    return std::unexpected(errnum);
  };
  if (auto w = support::write_all(fd.get(), bytes); !w) return fail(w.error());
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

namespace files {

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, int> remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

RequesterWatch::RequesterWatch(std::vector<int> fds, const std::string& responses_dir) : fds_(std::move(fds)) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return;
  if (::inotify_add_watch(fd, responses_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ::close(fd);
    return;
  }
  changes_ = fd;
}

RequesterWatch::~RequesterWatch() {
  if (changes_ >= 0) ::close(static_cast<int>(changes_));
}

// A descriptor that is not open is dropped from the watch.
bool RequesterWatch::hung_up(std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  for (const int fd : fds_) {
    if (fd >= 0) fds.push_back(pollfd{fd, 0, 0});
  }
  if (changes_ >= 0) fds.push_back(pollfd{static_cast<int>(changes_), POLLIN, 0});
  if (fds.empty()) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (changes_ >= 0) {
    // What the watch gathered is read, so that the next wait waits for what comes after.
    alignas(inotify_event) char buf[4096];
    while (::read(static_cast<int>(changes_), buf, sizeof buf) > 0) {
    }
    fds.pop_back();
  }
  if (n <= 0) return false;  // the time passed, or a signal: look again
  bool gone = false;
  for (const auto& p : fds) {
    if ((p.revents & POLLNVAL) != 0) std::erase(fds_, p.fd);
    if ((p.revents & (POLLERR | POLLHUP)) != 0) gone = true;
  }
  return gone;
}

}  // namespace files

}  // namespace kelto::exec::drive_channel
