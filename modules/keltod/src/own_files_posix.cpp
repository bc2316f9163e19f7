#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "own_files.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::keltod {

namespace {

// What sits at a path instead of a regular file, for a message.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Why `st` is not a file keltod wrote at `path`, or none.
std::optional<std::string> foreign_file(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return support::quoted_literal(path) + " is " + kind_of(st.st_mode) + ", not a file keltod wrote";
  }
  if (st.st_uid != ::geteuid()) {
    return support::quoted_literal(path) + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this user (uid " + std::to_string(::geteuid()) + "), so keltod did not write it";
  }
  return std::nullopt;
}

// The system's refusal of `path`.
OwnFileError os_fault(const std::string& path, int err) {
  return OwnFileError{err == ENOENT, false, support::quoted_literal(path) + ": " + support::os_error_text(err)};
}

// Opens a file of keltod's own state with `flags` (O_RDONLY, or O_WRONLY with O_APPEND, O_CREAT),
// never through a link and never waiting, and checks on the open descriptor that it is a
// regular file of this user.
std::expected<support::UniqueFd, OwnFileError> open_own(const std::string& path, int flags) {
  // Looked at before the open, so that a FIFO or a device is never opened at all; looked at
  // again on the descriptor, so that nothing swapped in between slips through.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT || (flags & O_CREAT) == 0) return std::unexpected(os_fault(path, err));
  } else if (auto bad = foreign_file(path, st)) {
    return std::unexpected(OwnFileError{false, false, *bad});
  }
  support::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0) {
      if (auto bad = foreign_file(path, st)) return std::unexpected(OwnFileError{false, false, *bad});
    }
    return std::unexpected(os_fault(path, err));
  }
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return std::unexpected(os_fault(path, err));
  }
  if (auto bad = foreign_file(path, st)) return std::unexpected(OwnFileError{false, false, *bad});
  return fd;
}

}  // namespace

std::optional<Entry> look(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Entry e;
  e.kind = S_ISREG(st.st_mode)   ? Entry::Kind::File
           : S_ISDIR(st.st_mode) ? Entry::Kind::Folder
           : S_ISLNK(st.st_mode) ? Entry::Kind::Link
                                 : Entry::Kind::Other;
  e.own = st.st_uid == ::geteuid();
  e.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  e.what = kind_of(st.st_mode);
  if (!e.own) e.what = "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
  return e;
}

std::expected<void, std::string> make_private_dirs(const std::string& dir) {
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot make " + prefix + ": " + support::os_error_text(errno));
    }
    if (pos == std::string::npos) return {};
  }
}

bool rename_file(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

std::expected<void, std::string> create_new(const std::string& path, std::string_view text) {
  support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(support::os_error_text(errno));
  if (auto w = support::write_all(fd.get(), text); !w) {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(support::os_error_text(w.error()));
  }
  return {};
}

std::expected<std::string, OwnFileError> read_own(const std::string& path, std::size_t limit) {
  auto fd = open_own(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(os_fault(path, err));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) {
      const std::string what = support::quoted_literal(path) + " is larger than " + std::to_string(limit) + " bytes";
      return std::unexpected(OwnFileError{false, true, what});
    }
  }
}

std::expected<void, OwnFileError> append_own(const std::string& path, std::string_view text, std::string_view header) {
  auto fd = open_own(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::unexpected(fd.error());
  std::string line(text);
  struct stat st{};
  if (::fstat(fd->get(), &st) == 0 && st.st_size == 0) line = std::string(header) + line;
  if (auto w = support::write_all(fd->get(), line); !w) return std::unexpected(os_fault(path, w.error()));
  return {};
}

std::expected<void, OwnFileError> truncate_own(const std::string& path, std::size_t size) {
  auto fd = open_own(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) return std::unexpected(os_fault(path, errno));
  return {};
}

Followed follow(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {Followed::Kind::Missing, support::os_error_text(errno)};
  return {S_ISREG(st.st_mode) ? Followed::Kind::File : Followed::Kind::NotFile, {}};
}

std::expected<bool, std::string> same_file(const std::string& a, const std::string& b) {
  struct stat want{}, named{};
  if (::stat(a.c_str(), &want) != 0) return std::unexpected(support::os_error_text(errno));
  return ::stat(b.c_str(), &named) == 0 && named.st_dev == want.st_dev && named.st_ino == want.st_ino;
}

}  // namespace kelto::keltod
