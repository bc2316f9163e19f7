#pragma once
// What the suite's POSIX tests call and MinGW's C library lacks, force-included into their
// Windows build: setenv and unsetenv on _putenv_s (which sets the process's environment as
// GetEnvironmentVariableW reads it), and the calls for links, FIFOs and owners, which fail
// with ENOSYS so that the cases standing on them fail loudly; those cases are left out by name
// (tests/windows/core/CMakeLists.txt).

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && ::getenv(name) != nullptr) return 0;
  return ::_putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return ::_putenv_s(name, "") == 0 ? 0 : -1; }

using uid_t = unsigned;
using gid_t = unsigned;

inline int kelto_no_such_call() {
  errno = ENOSYS;
  return -1;
}
inline int symlink(const char*, const char*) { return kelto_no_such_call(); }
inline int mkfifo(const char*, unsigned) { return kelto_no_such_call(); }
inline int chown(const char*, uid_t, gid_t) { return kelto_no_such_call(); }
inline int lchown(const char*, uid_t, gid_t) { return kelto_no_such_call(); }
inline uid_t geteuid() { return 0; }

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
inline int pipe2(int fds[2], int flags) { return ::_pipe(fds, 1 << 16, _O_BINARY | (flags & _O_NOINHERIT)); }
inline int lstat(const char*, struct stat*) { return kelto_no_such_call(); }
