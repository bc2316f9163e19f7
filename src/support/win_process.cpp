#include <algorithm>
#include <mutex>
#include <string_view>

#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"
#include "support/windows_command_line.hpp"

namespace kelto::support::win32 {

using namespace std::string_view_literals;

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    default:
      break;
  }
  // Codes past 16 bits (HRESULTs, NTSTATUS values) have no place here.
  if (error > 0xffff) return EIO;
  return kErrorBase + static_cast<int>(error);
}

int last_errno() { return errno_of(::GetLastError()); }

namespace {

bool is_regular(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_folder(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

// The extension of the last component, dot included; empty when it has none.
std::string_view extension(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\:");
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return name.substr(dot);
}

bool is_exe(std::string_view name) {
  const auto ext = extension(name);
  return ext.size() == 4 && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
}

// The environment with `extra` set over it, as a block for CreateProcessW (case-insensitive
// names, as Windows compares them).
std::wstring environment_with(const std::vector<std::pair<std::string, std::string>>& extra, bool alone) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = alone ? nullptr : ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wstring_view(p).size() + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) {
    const std::wstring wname = utf16(name);
    std::erase_if(entries, [&](const std::wstring& e) {
      return e.size() > wname.size() && e[wname.size()] == L'=' &&
             ::_wcsnicmp(e.c_str(), wname.c_str(), wname.size()) == 0;
    });
    entries.push_back(wname + L"=" + utf16(value));
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  if (entries.empty()) out += L'\0';  // an empty block is two NULs
  out += L'\0';
  return out;
}

// Handles are made inheritable only for the moment of one CreateProcessW, and only the ones
// that child is given: one start at a time, so that no other child takes them too.
std::mutex spawn_lock;

}  // namespace

std::vector<std::string> program_dirs() {
  std::vector<std::string> dirs;
  if (auto path = env_var("PATH")) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t semi = path->find(';', start);
      std::string dir = path->substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      // A quoted entry ("C:\Program Files\x") is the folder inside the quotes.
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      if (!dir.empty()) dirs.push_back(std::move(dir));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  if (auto root = env_var("SystemRoot"); root && !root->empty()) dirs.push_back(*root + "\\System32\\OpenSSH");
  return dirs;
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string file = extension(name).empty() ? name + ".exe" : name;
  if (has_folder(name)) {
    if (is_regular(utf16(file))) return file;
    return std::nullopt;
  }
  for (const auto& dir : program_dirs()) {
    const std::string candidate = dir + (dir.ends_with('\\') || dir.ends_with('/') ? "" : "\\") + file;
    if (is_regular(utf16(candidate))) return candidate;
  }
  return std::nullopt;
}

void Child::terminate(UINT code) {
  if (job) (void)::TerminateJobObject(job.get(), code);
  if (process) (void)::TerminateProcess(process.get(), code);
}

std::expected<Child, int> spawn(const std::string& program, const std::vector<std::string>& args, HANDLE in,
                                HANDLE out, HANDLE err, const SpawnOptions& options) {
  const auto path = find_program(program);
  if (!path) return std::unexpected(ENOENT);
  if (!is_exe(*path)) return std::unexpected(ENOEXEC);
  const auto line = windows_command_line(*path, args);
  if (!line) return std::unexpected(EINVAL);
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find_first_of("=\0"sv) != std::string::npos || value.find('\0') != std::string::npos) {
      return std::unexpected(EINVAL);
    }
  }
  const std::wstring wpath = utf16(*path);
  std::wstring wline = utf16(*line);
  std::wstring env;
  if (!options.env.empty() || options.env_alone) env = environment_with(options.env, options.env_alone);
  const std::wstring cwd = options.cwd ? utf16(*options.cwd) : std::wstring();

  Child child;
  if (options.job) {
    child.job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!child.job) return std::unexpected(last_errno());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return std::unexpected(last_errno());
    }
  }

  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T size = 0;
  (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return std::unexpected(last_errno());
  struct AttrsGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrs_guard{attrs};
  if (!inherit.empty() && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                       inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(last_errno());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | options.flags;
  const bool suspended = options.job || static_cast<bool>(options.started);
  if (suspended) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard guard(spawn_lock);
    std::vector<std::pair<HANDLE, DWORD>> was;
    for (HANDLE h : inherit) {
      DWORD f = 0;
      if (::GetHandleInformation(h, &f)) {
        was.emplace_back(h, f & HANDLE_FLAG_INHERIT);
        (void)::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      }
    }
    const BOOL ok =
        ::CreateProcessW(wpath.c_str(), wline.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                         env.empty() ? nullptr : env.data(), options.cwd ? cwd.c_str() : nullptr, &si.StartupInfo,
                         &pi);
    const DWORD error = ::GetLastError();
    for (const auto& [h, f] : was) (void)::SetHandleInformation(h, HANDLE_FLAG_INHERIT, f);
    if (!ok) return std::unexpected(errno_of(error));
  }
  UniqueHandle thread(pi.hThread);
  child.process.reset(pi.hProcess);
  child.pid = pi.dwProcessId;
  auto unrun = [&](int e) -> std::expected<Child, int> {
    (void)::TerminateProcess(child.process.get(), 1);
    (void)::WaitForSingleObject(child.process.get(), INFINITE);
    return std::unexpected(e);
  };
  if (options.job && !::AssignProcessToJobObject(child.job.get(), child.process.get())) return unrun(last_errno());
  if (options.started) {
    if (auto r = options.started(child.pid); !r) return unrun(r.error());
  }
  if (suspended) {
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const int e = last_errno();
      child.terminate(1);
      return std::unexpected(e);
    }
  }
  return child;
}

std::expected<Pipe, int> make_pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 1 << 16)) return std::unexpected(last_errno());
  return Pipe{UniqueHandle(r), UniqueHandle(w)};
}

std::expected<UniqueHandle, int> null_device(bool write) {
  UniqueHandle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) return std::unexpected(last_errno());
  return h;
}

std::expected<std::optional<DWORD>, int> wait_child(const Child& child,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  DWORD ms = INFINITE;
  if (timeout) ms = static_cast<DWORD>(std::clamp<long long>(timeout->count(), 0, INFINITE - 1));
  const DWORD r = ::WaitForSingleObject(child.process.get(), ms);
  if (r == WAIT_TIMEOUT) return std::optional<DWORD>();
  if (r != WAIT_OBJECT_0) return std::unexpected(last_errno());
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) return std::unexpected(last_errno());
  return std::optional<DWORD>(code);
}

}  // namespace kelto::support::win32
