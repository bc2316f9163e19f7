// support/sys.hpp on Windows: handles instead of descriptors where the system needs them,
// paths and variables as UTF-8 converted to UTF-16 at the call, and children started with
// CreateProcessW inside a job.

#include <io.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/capture_cap.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::support {

using win32::UniqueHandle;

std::string os_error_text(int errnum) {
  std::string text;
  if (errnum >= win32::kErrorBase) {
    const DWORD code = static_cast<DWORD>(errnum - win32::kErrorBase);
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf != nullptr) text = utf8_lossy(std::wstring_view(buf, n));
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
    if (text.empty()) text = "Windows error";
    return text + " (os error " + std::to_string(code) + ")";
  }
  const char* s = std::strerror(errnum);
  return std::string(s != nullptr ? s : "unknown error") + " (os error " + std::to_string(errnum) + ")";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

std::expected<std::string, ReadError> read_file(const std::string& path, std::size_t max_bytes) {
  auto os = [](int e) { return std::unexpected(ReadError{ReadError::Kind::Os, e, 0}); };
  // Others may write, rename or delete the file while it is read (as on POSIX); a reparse
  // point (a symbolic link, a junction) is opened itself and refused, never followed. Backup
  // semantics only so that a folder opens and is reported as one.
  UniqueHandle h(::CreateFileW(utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr));
  if (!h) return os(win32::last_errno());
  // A pipe or a device (NUL, CON) at the path is no file to read.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return std::unexpected(ReadError{ReadError::Kind::NotRegular, 0, 0});
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return os(win32::last_errno());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(ReadError{ReadError::Kind::NotRegular, 0, 0});
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return os(EISDIR);
  const auto too_large = ReadError{ReadError::Kind::TooLarge, 0, max_bytes};
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return std::unexpected(too_large);
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  // The size can change while we read (a file still growing): never read past the cap.
  char buf[65536];
  for (;;) {
    const std::size_t room = max_bytes - data.size() + 1;
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, static_cast<DWORD>(room < sizeof buf ? room : sizeof buf), &n, nullptr)) {
      return os(win32::last_errno());
    }
    if (n == 0) break;
    data.append(buf, n);
    if (data.size() > max_bytes) return std::unexpected(too_large);
  }
  return data;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Bytes as they are, to a pipe, a file or a console alike (a console shows them in its code page).
void write_handle(DWORD which, std::string_view data) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return;
    data.remove_prefix(n);
  }
}

}  // namespace

void write_stdout(std::string_view data) { write_handle(STD_OUTPUT_HANDLE, data); }
void write_stderr(std::string_view data) { write_handle(STD_ERROR_HANDLE, data); }

bool is_directory(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(utf16(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_regular_file(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(utf16(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool exists(const std::string& path) { return ::GetFileAttributesW(utf16(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::string> env_var(const char* name) {
  const std::wstring wname = utf16(name);
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return utf8_lossy(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
  return std::nullopt;
}

// Windows has no signals: an exit code past 255 (an NTSTATUS such as an access violation, or
// the code a terminated process was given) counts as "did not exit normally".
int exit_code_of(int wait_status, int if_signalled) {
  return wait_status >= 0 && wait_status <= 255 ? wait_status : if_signalled;
}

namespace {

using capture_cap::append_chunk;
using capture_cap::Cap;

// The code a child ended at its deadline is given.
constexpr UINT kTimedOutCode = 0x8000'0000u | ERROR_TIMEOUT;

// The threads that drain one child's pipes and feed its input, and the count of those still running.
struct Pumps {
  std::mutex lock;
  std::condition_variable cv;
  int running = 0;
  void done() {
    {
      std::lock_guard g(lock);
      --running;
    }
    cv.notify_all();
  }
  // Waits until every pump has finished, up to `until` when given; true when they all have.
  bool wait(const std::optional<std::chrono::steady_clock::time_point>& until) {
    std::unique_lock g(lock);
    if (!until) {
      cv.wait(g, [&] { return running == 0; });
      return true;
    }
    return cv.wait_until(g, *until, [&] { return running == 0; });
  }
};

std::expected<Captured, CaptureFailure> capture_run(const std::string& program, const std::vector<std::string>& args,
                                                    const std::optional<std::string>& input,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    const std::optional<Cap>& cap) {
  using Stage = CaptureFailure::Stage;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  auto out = win32::make_pipe();
  if (!out) return std::unexpected(CaptureFailure{Stage::Spawn, out.error()});
  auto err = win32::make_pipe();
  if (!err) return std::unexpected(CaptureFailure{Stage::Spawn, err.error()});
  UniqueHandle in_r, in_w;
  if (input) {
    auto in = win32::make_pipe();
    if (!in) return std::unexpected(CaptureFailure{Stage::Spawn, in.error()});
    in_r = std::move(in->read);
    in_w = std::move(in->write);
  } else {
    auto nul = win32::null_device(false);
    if (!nul) return std::unexpected(CaptureFailure{Stage::Spawn, nul.error()});
    in_r = std::move(*nul);
  }
  auto child = win32::spawn(program, args, in_r.get(), out->write.get(), err->write.get());
  if (!child) return std::unexpected(CaptureFailure{Stage::Spawn, child.error()});
  in_r.reset();
  out->write.reset();
  err->write.reset();

  Captured got;
  Pumps pumps;
  std::atomic<int> write_error{0};
  std::atomic<bool> refused{false};
  std::vector<std::thread> threads;
  auto drain = [&pumps, &cap](HANDLE pipe, std::string& into) {
    bool marked = false;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
      append_chunk(into, std::string_view(buf, n), cap, marked);
    }
    pumps.done();
  };
  pumps.running = input ? 3 : 2;
  threads.emplace_back(drain, out->read.get(), std::ref(got.out));
  threads.emplace_back(drain, err->read.get(), std::ref(got.err));
  if (input) {
    threads.emplace_back([&] {
      std::string_view pending(*input);
      while (!pending.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(pending.size(), 1u << 16));
        if (!::WriteFile(in_w.get(), pending.data(), chunk, &n, nullptr)) {
          const DWORD e = ::GetLastError();
          // The child closed its input, most often because it is ending on its own: what it
          // says and its status tell why, so it is drained and waited for like any other.
          if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA) {
            refused = true;
          } else {
            write_error = win32::errno_of(e);
          }
          break;
        }
        pending.remove_prefix(n);
      }
      in_w.reset();
      pumps.done();
    });
  }
  auto finish = [&] {
    for (auto& t : threads) t.join();
  };
  auto end_child = [&](Stage stage, int errnum) -> std::expected<Captured, CaptureFailure> {
    child->terminate(kTimedOutCode);
    (void)::WaitForSingleObject(child->process.get(), INFINITE);
    // With the whole tree ended, every pipe's far end is closed and the pumps return.
    finish();
    return std::unexpected(CaptureFailure{stage, errnum});
  };

  auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!deadline) return std::nullopt;
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
  };
  // The pipes first, as on POSIX (a child is read until both its streams close), then its exit.
  if (!pumps.wait(deadline)) return end_child(Stage::Timeout, ETIMEDOUT);
  if (write_error != 0) return end_child(Stage::Write, write_error);
  auto code = win32::wait_child(*child, left());
  if (!code) return end_child(Stage::Wait, code.error());
  if (!*code) return end_child(Stage::Timeout, ETIMEDOUT);
  finish();
  got.wait_status = static_cast<int>(**code);
  got.input_refused = refused;
  return got;
}

}  // namespace

std::expected<Captured, CaptureFailure> run_capture(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<std::string>& input,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  return capture_run(program, args, input, timeout, std::nullopt);
}

std::expected<Captured, CaptureFailure> run_capture_capped(const std::string& program,
                                                           const std::vector<std::string>& args, std::size_t cap,
                                                           std::string_view marker) {
  return capture_run(program, args, std::nullopt, std::nullopt, Cap{cap, marker});
}

}  // namespace kelto::support
