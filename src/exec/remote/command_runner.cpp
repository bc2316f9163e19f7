#include "exec/remote/command_runner.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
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
// never blocks on a full pipe. With a `stop` descriptor (the pipe is then non-blocking), it
// also ends once `stop` becomes readable, after taking only what the pipe holds at that moment.
void drain_pipe(UniqueFd pipe, std::shared_ptr<CaptureBuffer> buffer, std::size_t cap,
                std::shared_ptr<Completion> done, int stop = -1) {
  char chunk[kReadChunk];
  bool capturing = true;
  bool splicing = true;
  auto keep = [&](ssize_t n) {
    if (!capturing) return;
    try {
      capturing = append_capped(*buffer, std::string_view(chunk, static_cast<std::size_t>(n)), cap);
    } catch (const std::bad_alloc&) {
      // No memory for more of this stream: keep what is there and go on draining.
      capturing = false;
    }
  };
  for (;;) {
    if (stop >= 0) {
      pollfd watch[2] = {{pipe.get(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watch[1].revents != 0) {
        // What is in the pipe now, and not a byte that a leftover writer adds after.
        int held = 0;
        if (::ioctl(pipe.get(), FIONREAD, &held) != 0) held = 0;
        for (std::size_t left = static_cast<std::size_t>(std::max(held, 0)); left > 0;) {
          const ssize_t n = ::read(pipe.get(), chunk, std::min(left, sizeof chunk));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          left -= std::min(left, static_cast<std::size_t>(n));
          keep(n);
        }
        break;
      }
    } else if (!capturing && splicing) {
      if (discard_rest(pipe.get())) break;
      splicing = false;
    }
    const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    keep(n);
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

// A pipe with both ends off the standard streams; `roomy` asks for a larger buffer, for output.
std::expected<Pipe, int> make_pipe(bool roomy = true) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (int e = keep_off_stdio(p.read)) return std::unexpected(e);
  if (int e = keep_off_stdio(p.write)) return std::unexpected(e);
  if (roomy) (void)::fcntl(p.read.get(), F_SETPIPE_SZ, static_cast<int>(kPipeCapacity));
  return p;
}

// Starts `program` (a PATH search when it has no '/') with standard input from `in_fd`,
// standard output and error into the two write ends, and SIGPIPE at its default, as the leader
// of a process group of its own: what it starts (an ssh ProxyCommand, a wrapper's children)
// stays in that group, and the group can be ended with it.
std::expected<pid_t, int> spawn(const std::string& program, char* const argv[], char* const envp[], int in_fd,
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
  if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// The files that a PATH search for `program` tries, in order, as posix_spawnp and execvp try
// them: the name itself when it holds a '/'.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* set = std::getenv("PATH");
  const std::string path = set != nullptr ? set : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const auto colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// Reads one int, or learns that the writing end closed first (nullopt). The error is errno.
std::expected<std::optional<int>, int> read_int(int fd) {
  int value = 0;
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return got == 0 ? std::optional<int>() : std::optional<int>(EIO);
    got += static_cast<std::size_t>(n);
  }
  return value;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The same start as `spawn`, by fork and exec, for what posix_spawn cannot do: the child asks
// to die with the thread that forks it, and waits until `started` has seen its pid. Everything
// the child uses is made before the fork: in a threaded process the child may only make
// async-signal-safe calls. An exec that fails is reported through a pipe that the exec closes.
std::expected<pid_t, int> fork_exec(const std::string& program, char* const argv[], char* const envp[], int in_fd,
                                    int out_fd, int err_fd, const RunnerOptions& options) {
  const std::vector<std::string> candidates = exec_candidates(program);
  std::vector<const char*> files;
  for (const auto& c : candidates) files.push_back(c.c_str());
  auto gate = make_pipe(false);
  if (!gate) return std::unexpected(gate.error());
  auto report = make_pipe(false);
  if (!report) return std::unexpected(report.error());
  const pid_t parent = ::getpid();
  const bool die_with_thread = options.die_with_thread;
  struct sigaction by_default{};
  by_default.sa_handler = SIG_DFL;

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    // The child: nothing here may allocate or take a lock.
    ::setpgid(0, 0);
    if (die_with_thread && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(127);
    ::close(gate->write.get());  // else the child would hold the gate open itself
    char go = 0;
    ssize_t n;
    while ((n = ::read(gate->read.get(), &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(127);  // the caller gave up on it
    if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
      const int e = errno;
      (void)!::write(report->write.get(), &e, sizeof e);
      ::_exit(127);
    }
    ::sigaction(SIGPIPE, &by_default, nullptr);
    int failure = ENOENT;
    for (const char* file : files) {
      ::execve(file, argv, envp);
      // As execvp: a file that is missing or not permitted lets the search go on; a permission
      // failure is what is reported when nothing else is found.
      if (errno == EACCES) {
        failure = EACCES;
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
        failure = errno;
        break;
      }
    }
    (void)!::write(report->write.get(), &failure, sizeof failure);
    ::_exit(127);
  }

  gate->read.reset();
  report->write.reset();
  // Both sides make the group, so that it exists whichever runs first: `started` sees it.
  (void)::setpgid(pid, pid);
  if (options.started) {
    if (auto noted = options.started(pid); !noted) {
      ::kill(pid, SIGKILL);
      reap(pid);
      return std::unexpected(noted.error());
    }
  }
  const char go = 1;
  if (::write(gate->write.get(), &go, 1) != 1) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    reap(pid);
    return std::unexpected(e);
  }
  gate->write.reset();
  const auto failed = read_int(report->read.get());
  if (!failed) ::kill(pid, SIGKILL);  // whether it runs the program is unknown: it must not
  if (!failed || *failed) {
    reap(pid);
    return std::unexpected(failed ? **failed : failed.error());
  }
  return pid;
}

// Kills the child's whole process group, then reaps the child, ignoring failures (it may
// already have ended). The group is signalled before the child is reaped, so its id cannot
// have been reused by then.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
  reap(pid);
}

// This process's environment with `extra` set over it, as the strings that envp points into.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The two draining threads of a run that ends its program's group at exit: they are told to
// stop through an event descriptor and joined, so that none outlives the run.
struct StoppableDrains {
  UniqueFd stop;
  std::vector<std::thread> threads;

  ~StoppableDrains() {
    if (stop) (void)::eventfd_write(stop.get(), 1);
    for (auto& t : threads) t.join();
  }
};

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

std::expected<RawOutput, RemoteExecError> SystemRunner::run(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            Duration timeout) {
  // A hard timeout is mandatory; a negative one cannot be a deadline either.
  if (timeout <= Duration::zero()) return std::unexpected(RemoteExecError{ZeroTimeout{}});

  auto spawn_failure = [&](int errnum) { return std::unexpected(RemoteExecError{Spawn{program, SystemError::from_errno(errnum)}}); };
  const bool end_group = options_.end_group_at_exit;

  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return spawn_failure(errno);
  if (int e = keep_off_stdio(null_in)) return spawn_failure(e);
  auto out_pipe = make_pipe();
  if (!out_pipe) return spawn_failure(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return spawn_failure(err_pipe.error());
  StoppableDrains stoppable;
  if (end_group) {
    stoppable.stop.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stoppable.stop) return spawn_failure(errno);
    // The draining threads must never block in a read past their stop.
    for (const auto* p : {&out_pipe->read, &err_pipe->read}) {
      if (::fcntl(p->get(), F_SETFL, ::fcntl(p->get(), F_GETFL) | O_NONBLOCK) != 0) return spawn_failure(errno);
    }
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (!options_.env.empty()) {
    env_strings = environment_with(options_.env);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* env = options_.env.empty() ? environ : envp.data();

  auto pid = options_.die_with_thread || options_.started
                 ? fork_exec(program, argv.data(), env, null_in.get(), out_pipe->write.get(), err_pipe->write.get(),
                             options_)
                 : spawn(program, argv.data(), env, null_in.get(), out_pipe->write.get(), err_pipe->write.get());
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
    if (end_group) {
      stoppable.threads.emplace_back(drain_pipe, std::move(out_pipe->read), out_buf, kCaptureCap, done,
                                     stoppable.stop.get());
      stoppable.threads.emplace_back(drain_pipe, std::move(err_pipe->read), err_buf, kCaptureCap, done,
                                     stoppable.stop.get());
    } else {
      std::thread(drain_pipe, std::move(out_pipe->read), out_buf, kCaptureCap, done, -1).detach();
      std::thread(drain_pipe, std::move(err_pipe->read), err_buf, kCaptureCap, done, -1).detach();
    }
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
  siginfo_t info{};
  for (;;) {
    // When the group is to be ended, the program is left unreaped until then, so that its pid,
    // the group's id, cannot be taken by another process before the group is signalled.
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | (end_group ? WNOWAIT : 0)) < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      kill_and_reap(*pid);
      return std::unexpected(RemoteExecError{Wait{SystemError::from_errno(errnum)}});
    }
    if (info.si_pid == *pid) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(*pid);
      return std::unexpected(RemoteExecError{Timeout{program, whole_millis(timeout)}});
    }
    pause_between_queries(exit_watch, std::min<Clock::duration>(kPollInterval, deadline - now));
  }

  if (end_group) {
    // Whatever the program left in its group goes now; the draining threads take what the
    // pipes hold and close them, whoever else may still have them open.
    kill_and_reap(*pid);
    (void)::eventfd_write(stoppable.stop.get(), 1);
    for (auto& t : stoppable.threads) t.join();
    stoppable.threads.clear();
  } else {
    // The program has ended. Give the draining threads a short while to reach end of file; a
    // grandchild that still holds a pipe must not hold the run.
    const auto now = Clock::now();
    const auto drain_deadline = std::min(std::max(now + kDrainAtLeast, deadline), now + kDrainAtMost);
    std::unique_lock guard(done->lock);
    done->cv.wait_until(guard, drain_deadline, [&] { return done->messages >= 2; });
  }

  RawOutput raw;
  raw.out = snapshot(*out_buf);
  raw.err = snapshot(*err_buf);
  raw.exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
  return raw;
}

}  // namespace kelto::exec::remote
