#pragma once
// Windows' own means, shared by the core's Windows files and the Windows programs: owned
// handles, Win32 error codes in the errno space the rest of the core speaks, and starting a
// child process (found without a shell, its command line quoted, its whole tree in a job).
// Only for code built for Windows.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelto::support::win32 {

// An owned handle, closed when dropped. INVALID_HANDLE_VALUE and null are both "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Win32 error codes that have an errno of the same meaning become it (ENOENT for a missing
// file or folder, EACCES, EEXIST, ...), so that callers test one set of values; any other code
// is carried as kErrorBase + code, which `os_error_text` shows with the system's own text.
inline constexpr int kErrorBase = 0x10000;
int errno_of(DWORD error);
// `errno_of(GetLastError())`.
int last_errno();

// The folders searched for a program named without a folder: PATH, then Windows' own OpenSSH
// folder (%SystemRoot%\System32\OpenSSH, where ssh.exe and ssh-keygen.exe are installed).
std::vector<std::string> program_dirs();

// The program that `name` names: a name with a folder as given (".exe" added when it has no
// extension), else the first "<dir>\<name>[.exe]" of `program_dirs` that is a regular file.
// Only .exe programs are run: a .bat or .cmd would go through cmd.exe, which reads the command
// line by rules of its own. Never the working folder.
std::optional<std::string> find_program(const std::string& name);

// How a child is started.
struct SpawnOptions {
  // Variables set in the child's environment over this process's own (or, with `env_alone`,
  // the child's whole environment).
  std::vector<std::pair<std::string, std::string>> env = {};
  bool env_alone = false;
  // The child's working folder; this process's when none.
  std::optional<std::string> cwd = std::nullopt;
  // The child and everything it starts go into a job that ends them all when the job's last
  // handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), so that nothing outlives its owner.
  bool job = true;
  // Extra creation flags (for example CREATE_NEW_PROCESS_GROUP).
  DWORD flags = 0;
  // Called with the child's id once it exists (in its job), before it runs: an errno ends it
  // unrun, as a failed start.
  std::function<std::expected<void, int>(DWORD pid)> started = {};
};

// A running child: its process handle, its id, and its job (none without SpawnOptions::job).
struct Child {
  UniqueHandle process;
  UniqueHandle job;
  DWORD pid = 0;
  // Ends the child and, through its job, every process it started. Harmless when it has ended.
  void terminate(UINT code);
};

// Starts `program` (found with `find_program`) with `args` on a properly quoted UTF-16 command
// line and the three standard handles given (which are the only handles it inherits). The
// error is an errno (ENOENT when the program is not found, EINVAL for an argument the command
// line cannot carry).
std::expected<Child, int> spawn(const std::string& program, const std::vector<std::string>& args, HANDLE in,
                                HANDLE out, HANDLE err, const SpawnOptions& options = {});

// A pipe whose ends are not inheritable; `spawn` makes the ends it is given inheritable for the child alone.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};
std::expected<Pipe, int> make_pipe();

// The null device, for reading or writing, not inheritable.
std::expected<UniqueHandle, int> null_device(bool write);

// Waits for the child for at most `timeout` (for ever without one): its exit code, or none at
// the deadline. The error is an errno.
std::expected<std::optional<DWORD>, int> wait_child(const Child& child, std::optional<std::chrono::milliseconds> timeout);

}  // namespace kelto::support::win32
