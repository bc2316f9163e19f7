#include "exec/remote/command_runner.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "support/sys.hpp"

extern char** environ;

namespace kelto::exec::remote {

namespace {

using Clock = std::chrono::steady_clock;
using support::UniqueFd;

constexpr std::size_t kReadChunk = 8192;
// What each output pipe is asked to hold (the system may refuse; the default then stays), so
// that a chatty program and the draining thread wake each other less often.
constexpr std::size_t kPipeCapacity = 1 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kDrainAtLeast = std::chrono::milliseconds(25);
constexpr auto kDrainAtMost = std::chrono::milliseconds(250);

// One stream's capture, shared by the run and the thread that drains the stream. The thread
// may outlive the run, so both hold it through a shared_ptr.
struct CaptureBuffer {
  std::mutex lock;
  std::string bytes;
  bool marked = false;    // the truncation marker has been appended
  bool finished = false;  // the draining thread will not touch `bytes` again
};

// The completion channel: each draining thread posts one message when it is done.
struct Completion {
  std::mutex lock;
  std::condition_variable cv;
  int messages = 0;

  void send() {
    {
      std::lock_guard guard(lock);
      ++messages;
    }
    cv.notify_all();
  }
};

// Asks for huge pages behind a capture buffer's reserved storage: filling 16 MiB page by page
// costs thousands of page faults, which dominate a large capture. Only a hint; failure is fine.
void prefer_huge_pages(std::string& bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes.capacity()) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A stream that grows past this gets the whole cap reserved at once, with huge pages behind it,
// so that it is never copied again while it grows. Below it, the common case of a short output
// costs only what it holds: a long-lived caller (the desktop daemon) must not keep a 16 MiB
// region around per stream, which the allocator would then serve from its heap and, with huge
// pages, make resident two megabytes at a time.
constexpr std::size_t kReserveWholeCapAt = 256 * 1024;

// Appends one chunk under the cap; past the cap the marker goes in once and the rest is dropped.
// Returns whether the buffer is still taking bytes, that is, no chunk has overflowed it yet.
bool append_capped(CaptureBuffer& buffer, std::string_view chunk, std::size_t cap) {
  std::lock_guard guard(buffer.lock);
  const std::size_t whole = cap + kTruncationMarker.size();
  if (buffer.bytes.capacity() < whole && buffer.bytes.size() + chunk.size() > kReserveWholeCapAt) {
    buffer.bytes.reserve(whole);
    prefer_huge_pages(buffer.bytes);
  }
  if (buffer.bytes.size() < cap) {
    const std::size_t room = cap - buffer.bytes.size();
    if (chunk.size() <= room) {
      buffer.bytes.append(chunk);
      return true;
    }
    buffer.bytes.append(chunk.substr(0, room));
  }
  if (!buffer.marked) {
    buffer.bytes.append(kTruncationMarker);
    buffer.marked = true;
  }
  return false;
}

// Throws away the rest of a pipe once its capture is over: the kernel moves the pages into
// /dev/null without copying them through this process, in as few calls as the pipe allows.
// Returns false when that cannot be done here, and the caller goes on reading.
bool discard_rest(int pipe) {
  UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!sink) return false;
  for (;;) {
    const ssize_t n = ::splice(pipe, nullptr, sink.get(), nullptr, kPipeCapacity, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return false;
    return true;  // end of file, or a read error, which ends the draining like end of file
  }
}

// Copies one pipe into one capture buffer until end of file or a read error, then closes the
// pipe and posts on `done`. Everything past the cap is read and thrown away so that the writer
// never blocks on a full pipe.
void drain_pipe(UniqueFd pipe, std::shared_ptr<CaptureBuffer> buffer, std::size_t cap,
                std::shared_ptr<Completion> done) {
  char chunk[kReadChunk];
  bool capturing = true;
  bool splicing = true;
  for (;;) {
    if (!capturing && splicing) {
      if (discard_rest(pipe.get())) break;
      splicing = false;
    }
    const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!capturing) continue;
    try {
      capturing = append_capped(*buffer, std::string_view(chunk, static_cast<std::size_t>(n)), cap);
    } catch (const std::bad_alloc&) {
      // No memory for more of this stream: keep what is there and go on draining.
      capturing = false;
    }
  }
  pipe.reset();
  {
    std::lock_guard guard(buffer->lock);
    buffer->finished = true;
  }
  done->send();
}

// A copy of the buffer's contents; once its thread has finished, the bytes are taken instead
// of copied, which keeps a large capture from existing twice.
std::string snapshot(CaptureBuffer& buffer) {
  std::lock_guard guard(buffer.lock);
  if (buffer.finished) return std::move(buffer.bytes);
  return buffer.bytes;
}

// Moves a descriptor that sits on 0, 1 or 2 out of the way, so that setting up the child's
// standard streams cannot overwrite it. Returns an errno on failure.
int keep_off_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (int e = keep_off_stdio(p.read)) return std::unexpected(e);
  if (int e = keep_off_stdio(p.write)) return std::unexpected(e);
  (void)::fcntl(p.read.get(), F_SETPIPE_SZ, static_cast<int>(kPipeCapacity));
  return p;
}

// Starts `program` (a PATH search when it has no '/') with standard input from `in_fd`,
// standard output and error into the two write ends, and SIGPIPE at its default, as the leader
// of a process group of its own: what it starts (an ssh ProxyCommand, a wrapper's children)
// stays in that group, and the group can be ended with it.
std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args, int in_fd,
                                int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) return std::unexpected(rc);
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(rc);
  }
  int rc = posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Kills the child's whole process group, then reaps the child, ignoring failures (it may
// already have ended). The group is signalled before the child is reaped, so its id cannot
// have been reused by then.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits `span` (at most one poll interval), or less when `exit_watch` reports that the program
// has ended.
void pause_between_queries(const UniqueFd& exit_watch, Clock::duration span) {
  if (!exit_watch) {
    std::this_thread::sleep_for(span);
    return;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(span).count();
  pollfd watch{exit_watch.get(), POLLIN, 0};
  (void)::poll(&watch, 1, static_cast<int>(ms));  // an interruption only ends the pause early
}

Clock::time_point saturating_add(Clock::time_point t, Duration d) {
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::uint64_t whole_millis(Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::expected<RawOutput, RemoteExecError> SystemRunner::run(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            Duration timeout) {
  // A hard timeout is mandatory; a negative one cannot be a deadline either.
  if (timeout <= Duration::zero()) return std::unexpected(RemoteExecError{ZeroTimeout{}});

  auto spawn_failure = [&](int errnum) { return std::unexpected(RemoteExecError{Spawn{program, SystemError::from_errno(errnum)}}); };

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return spawn_failure(errno);
  if (int e = keep_off_stdio(null_in)) return spawn_failure(e);
  auto out_pipe = make_pipe();
  if (!out_pipe) return spawn_failure(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return spawn_failure(err_pipe.error());

  auto pid = spawn(program, args, null_in.get(), out_pipe->write.get(), err_pipe->write.get());
  if (!pid) return spawn_failure(pid.error());
  // The child holds its own copies; ours would keep the pipes from reaching end of file.
  null_in.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();

  std::shared_ptr<CaptureBuffer> out_buf, err_buf;
  auto done = std::make_shared<Completion>();
  try {
    out_buf = std::make_shared<CaptureBuffer>();
    err_buf = std::make_shared<CaptureBuffer>();
    std::thread(drain_pipe, std::move(out_pipe->read), out_buf, kCaptureCap, done).detach();
    std::thread(drain_pipe, std::move(err_pipe->read), err_buf, kCaptureCap, done).detach();
  } catch (const std::system_error& e) {
    // A draining thread could not be started: the run cannot go on without both.
    kill_and_reap(*pid);
    return spawn_failure(e.code().value());
  } catch (const std::bad_alloc&) {
    kill_and_reap(*pid);
    return spawn_failure(ENOMEM);
  }

  // The pause between status queries ends early when the program exits: a descriptor for the
  // process becomes readable then. Without one (an old kernel) the pause is a plain sleep.
  const UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

  const auto deadline = saturating_add(Clock::now(), timeout);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      kill_and_reap(*pid);
      return std::unexpected(RemoteExecError{Wait{SystemError::from_errno(errnum)}});
    }
    if (r == *pid) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(*pid);
      return std::unexpected(RemoteExecError{Timeout{program, whole_millis(timeout)}});
    }
    pause_between_queries(exit_watch, std::min<Clock::duration>(kPollInterval, deadline - now));
  }

  // The program has ended. Give the draining threads a short while to reach end of file; a
  // grandchild that still holds a pipe must not hold the run.
  const auto now = Clock::now();
  const auto drain_deadline = std::min(std::max(now + kDrainAtLeast, deadline), now + kDrainAtMost);
  {
    std::unique_lock guard(done->lock);
    done->cv.wait_until(guard, drain_deadline, [&] { return done->messages >= 2; });
  }

  RawOutput raw;
  raw.out = snapshot(*out_buf);
  raw.err = snapshot(*err_buf);
  raw.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return raw;
}

}  // namespace kelto::exec::remote
