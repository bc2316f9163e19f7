#pragma once
// Thin, exception-free wrappers over the POSIX calls that several modules share:
// owned descriptors, system-error texts, whole-file reads, and running a short-lived child.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::support {

// The system's description of an errno value followed by " (os error N)".
std::string os_error_text(int errnum);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why a bounded file read failed.
struct ReadError {
  enum class Kind { Os, NotRegular, TooLarge } kind = Kind::Os;
  int errnum = 0;         // the failing call's errno, for Os
  std::size_t limit = 0;  // the cap that was passed, for TooLarge
  // The system's text for Os, "not a regular file", or "larger than the N MiB limit".
  std::string display() const;
  // True when the file does not exist (ENOENT or ENOTDIR on the way).
  bool absent() const { return kind == Kind::Os && (errnum == ENOENT || errnum == ENOTDIR); }
};

// The cap for small configuration and request files.
inline constexpr std::size_t kSmallFileLimit = std::size_t{1} << 20;

// Reads a whole regular file of at most `max_bytes`. The file is opened without blocking, so a
// FIFO or a device at the path fails at once instead of hanging or flooding memory; its type is
// checked on the open descriptor, so a link swapped in after a check cannot slip through.
std::expected<std::string, ReadError> read_file(const std::string& path, std::size_t max_bytes);

// Writes all of `data` to `fd`, retrying on EINTR and short writes; the error is errno.
std::expected<void, int> write_all(int fd, std::string_view data);

// Writes to a standard stream, ignoring failures (a closed pipe is the reader's business).
void write_stdout(std::string_view data);
void write_stderr(std::string_view data);

// True when `path` (followed through symbolic links) is a directory.
bool is_directory(const std::string& path);

// True when `path` (followed through symbolic links) is a regular file.
bool is_regular_file(const std::string& path);

// True when something is at `path` (followed through symbolic links).
bool exists(const std::string& path);

// Value of an environment variable as raw bytes; a set but empty variable is an empty string.
std::optional<std::string> env_var(const char* name);

// What `run_capture` collected from a finished child.
struct Captured {
  std::string out;
  std::string err;
  int wait_status = 0;  // as from waitpid
  // The child closed its standard input before taking all of `input`.
  bool input_refused = false;
};

// Where `run_capture` failed, with the errno of the failing call.
struct CaptureFailure {
  enum class Stage { Spawn, Write, Wait, Timeout } stage;
  int errnum;
};

// Runs `program` (a PATH search when it has no '/') with `args`, SIGPIPE at its default,
// feeding `input` on standard input (or the null device when none) and reading standard
// output and standard error at the same time until both close, then reaps it. A child that
// closes its input early is still drained and reaped (`input_refused`); any other failed write
// of the input kills and reaps it (Stage::Write). With a `timeout`, a child still running (or
// still holding its pipes) after it is killed and reaped, and the failure's stage is Timeout;
// without one there is no deadline.
std::expected<Captured, CaptureFailure> run_capture(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<std::string>& input,
                                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Like `run_capture` with standard input from the null device, but keeps at most `cap` bytes of
// each stream: past it `marker` is appended once and the rest is read and dropped, so the
// child never blocks on a full pipe.
std::expected<Captured, CaptureFailure> run_capture_capped(const std::string& program,
                                                           const std::vector<std::string>& args, std::size_t cap,
                                                           std::string_view marker);

// The exit status of a normal exit, or `if_signalled` when the child did not exit normally.
int exit_code_of(int wait_status, int if_signalled);

}  // namespace kelto::support
