// The shared test helpers on Windows (run under Wine): the built programs' paths as Windows
// paths, temporary folders under the system's temporary folder, and children started with
// CreateProcessW (the core's spawn) with exactly the environment, input and folder given.

#include "common/helpers.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sys.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::testing {

namespace {

namespace fs = std::filesystem;
using support::utf16;
using support::utf8_lossy;
using support::win32::UniqueHandle;

// A path of the build machine ("/work/x") as Wine shows it to Windows programs ("Z:\work\x").
std::string windows_path(std::string path) {
  if (path.starts_with('/')) path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

fs::path native(const std::string& path) { return fs::path(utf16(path)); }

}  // namespace

std::string drive_bin() { return windows_path(KELTO_DRIVE_BIN); }
std::string keltod_bin() { return windows_path(KELTOD_BIN); }
std::string source_dir() { return windows_path(KELTO_SOURCE_DIR); }
std::string binary_dir() { return windows_path(KELTO_BINARY_DIR); }

std::string standin(const std::string& name) {
  const std::string built = binary_dir() + "\\testing\\" + name + ".exe";
  if (support::exists(built)) return built;
  return source_dir() + "\\testing\\" + name;
}

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = utf8_lossy(std::wstring_view(base, n)) + "kelto-test-" + std::to_string(rd());
    if (::CreateDirectoryW(utf16(candidate).c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("CreateDirectoryW failed");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(native(path_), ec);
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  (void)mode;  // no modes on Windows
  std::error_code ec;
  fs::create_directories(native(path).parent_path(), ec);
  std::ofstream f(native(path), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(native(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return support::exists(path); }

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(native(path), ec)) names.push_back(utf8_lossy(e.path().filename().wstring()));
  std::sort(names.begin(), names.end());
  return names;
}

Env Env::clean() { return Env{}; }

Env Env::inherit() {
  Env e;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wstring_view(p).size() + 1) {
      const std::string entry = utf8_lossy(p);
      const std::size_t eq = entry.find('=', 1);  // "=C:=C:\x" entries start with '='
      if (eq != std::string::npos && !entry.starts_with('=')) e.vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  return e;
}

Env& Env::set(const std::string& k, const std::string& v) {
  vars[k] = v;
  return *this;
}

Env& Env::unset(const std::string& k) {
  vars.erase(k);
  return *this;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  // A bare name is looked up on the child's PATH, as on POSIX.
  std::string program = argv.at(0);
  if (program.find_first_of("/\\:") == std::string::npos) {
    const auto it = options.env.vars.find("PATH");
    std::stringstream ss(it != options.env.vars.end() ? it->second : std::string());
    std::string dir;
    while (std::getline(ss, dir, ';')) {
      for (const std::string& cand : {dir + "\\" + program, dir + "\\" + program + ".exe"}) {
        if (!dir.empty() && support::is_regular_file(cand)) {
          program = cand;
          break;
        }
      }
      if (program != argv.at(0)) break;
    }
  }
  auto out = support::win32::make_pipe();
  auto err = support::win32::make_pipe();
  auto in = support::win32::make_pipe();
  if (!out || !err || !in) throw std::runtime_error("CreatePipe failed");
  UniqueHandle nul;
  if (!options.input) {
    auto n = support::win32::null_device(false);
    if (!n) throw std::runtime_error("cannot open NUL");
    nul = std::move(*n);
  }
  support::win32::SpawnOptions spawn_options;
  spawn_options.env_alone = true;
  for (const auto& [k, v] : options.env.vars) spawn_options.env.emplace_back(k, v);
  spawn_options.cwd = options.cwd;
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  RunResult result;
  auto child = support::win32::spawn(program, args, options.input ? in->read.get() : nul.get(), out->write.get(),
                                     err->write.get(), spawn_options);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  nul.reset();
  if (!child) {
    // As a shell reports a program it cannot start.
    result.status = 127;
    result.err = "cannot start " + program + ": " + support::os_error_text(child.error()) + "\n";
    return result;
  }
  auto pump = [](HANDLE h, std::string& into) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  };
  std::thread out_thread(pump, out->read.get(), std::ref(result.out));
  std::thread err_thread(pump, err->read.get(), std::ref(result.err));
  std::thread in_thread([&] {
    std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
    while (!pending.empty()) {
      DWORD n = 0;
      if (!::WriteFile(in->write.get(), pending.data(), static_cast<DWORD>(pending.size()), &n, nullptr)) break;
      pending.remove_prefix(n);
    }
    in->write.reset();
  });
  auto code = support::win32::wait_child(*child, std::chrono::seconds(options.timeout_s));
  if (!code || !*code) {
    child->terminate(1);
    (void)::WaitForSingleObject(child->process.get(), INFINITE);
    result.signalled = true;
  }
  // The whole tree ends with the job, so that no pipe stays open behind a grandchild.
  child->terminate(1);
  in_thread.join();
  out_thread.join();
  err_thread.join();
  if (code && *code) result.status = static_cast<int>(**code);
  if (result.signalled) result.status = 128 + 9;
  return result;
}

RunResult run_drive(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{drive_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

// Windows keeps no list of descriptors to count: the tests that count them are left out.
int open_fd_count() { return -1; }

}  // namespace kelto::testing
