#include "connection.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "exec/remote/remote_exec.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

extern char** environ;

namespace kelto::mcp {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a master that is starting is looked at, and how long one that is asked to end is
// given before it is killed.
constexpr auto kLookEvery = 5ms;
constexpr auto kEndGrace = 2s;
// After the connect timeout, the time a master may take to log in and open its socket.
constexpr auto kLoginAllowance = 10s;
// The most of a failed master's log that is read for its message.
constexpr std::size_t kMaxLog = 64 * 1024;

bool is_socket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ssh's messages, one line, for the server's log.
std::string last_words(const std::string& log_path) {
  auto text = support::read_file(log_path, kMaxLog);
  if (!text) return "it said nothing";
  std::string out = support::decode_lossy(*text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "it said nothing" : out;
}

// A folder name where a socket path stays short and ssh reads it as it is.
bool usable_base(const std::string& base) {
  if (base.empty() || base.front() != '/' || base.size() > 60) return false;
  return std::ranges::all_of(base, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

// Runs every kelto-drive run of one machine through its master.
class PeerRunner final : public exec::remote::CommandRunner {
 public:
  explicit PeerRunner(Master& master) : master_(master) {}
  std::expected<exec::remote::RawOutput, exec::remote::RemoteExecError> run(const std::string& program,
                                                                          const std::vector<std::string>& args,
                                                                          exec::remote::Duration timeout) override {
    const auto start = Clock::now();
    const auto socket = master_.ensure(timeout);
    const auto left = std::max<exec::remote::Duration>(timeout - (Clock::now() - start), 1s);
    if (!socket) return exec::remote::SystemRunner().run(program, args, left);
    exec::remote::RunnerOptions options;
    options.env = {{exec::remote::kSshControlVar, *socket}};
    return exec::remote::SystemRunner(std::move(options)).run(program, args, left);
  }

 private:
  Master& master_;
};

}  // namespace

Master::Master(std::string target, std::string socket, std::string log_path,
               std::function<void(const std::string&)> log)
    : target_(std::move(target)), socket_(std::move(socket)), log_path_(std::move(log_path)), log_(std::move(log)) {}

Master::~Master() { end(); }

bool Master::running_locked() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_.load(), &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

void Master::stop_locked(bool gently) {
  const pid_t pid = pid_;
  if (pid <= 0) return;
  // The master cleans its socket up when asked to end; its group holds a ProxyCommand too.
  ::kill(pid, gently ? SIGTERM : SIGKILL);
  const auto until = Clock::now() + kEndGrace;
  int status = 0;
  while (gently && Clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) != 0) {
      ::kill(-pid, SIGKILL);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<std::string> Master::ensure(std::chrono::nanoseconds budget) {
  std::lock_guard lock(mutex_);
  if (running_locked()) {
    if (is_socket(socket_)) return socket_;
    stop_locked(false);
  }
  if (started_once_) log_("kelto-mcp: the connection to " + target_ + " has ended: connecting again");
  started_once_ = true;
  ::unlink(socket_.c_str());
  const auto secs = std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(budget).count(), 1, 10);
  std::vector<std::string> words{"ssh",
                                 "-M",
                                 "-N",
                                 "-n",
                                 "-o",
                                 "ControlPath=" + socket_,
                                 "-o",
                                 "ControlPersist=no",
                                 "-o",
                                 "BatchMode=yes",
                                 "-o",
                                 "ConnectTimeout=" + std::to_string(secs),
                                 "-o",
                                 "ServerAliveInterval=15",
                                 "-o",
                                 "ServerAliveCountMax=3",
                                 "-o",
                                 "ClearAllForwardings=yes",
                                 target_};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ssh", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log_("kelto-mcp: cannot start ssh for a kept connection to " + target_ + ": " + support::os_error_text(rc) +
         ": the call connects on its own");
    return std::nullopt;
  }
  pid_ = pid;
  const auto until = Clock::now() + std::min<std::chrono::nanoseconds>(budget, std::chrono::seconds(secs) + kLoginAllowance);
  for (;;) {
    if (!running_locked()) {
      log_("kelto-mcp: no kept connection to " + target_ + " (" + last_words(log_path_) +
           "): the call connects on its own");
      return std::nullopt;
    }
    // The master opens its socket once it has logged in.
    if (is_socket(socket_)) return socket_;
    if (Clock::now() >= until) {
      stop_locked(false);
      log_("kelto-mcp: no kept connection to " + target_ + " within " + std::to_string(secs) +
           " s: the call connects on its own");
      return std::nullopt;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
}

void Master::end() {
  std::lock_guard lock(mutex_);
  stop_locked(true);
  ::unlink(socket_.c_str());
}

void Master::kill_now() {
  // No lock: the process is ending, and a call may hold it while it starts a master.
  const pid_t pid = pid_;
  if (pid > 0) ::kill(-pid, SIGKILL);
}

KeptConnections::KeptConnections(std::string folder, std::function<void(const std::string&)> log)
    : folder_(std::move(folder)), log_(std::move(log)) {}

std::expected<std::unique_ptr<KeptConnections>, std::string> KeptConnections::create(
    std::function<void(const std::string&)> log) {
  std::vector<std::string> bases;
  if (auto runtime = support::env_var("XDG_RUNTIME_DIR"); runtime && usable_base(*runtime)) bases.push_back(*runtime);
  bases.emplace_back("/tmp");
  int last = 0;
  for (const auto& base : bases) {
    std::string name = base + (base.ends_with('/') ? "" : "/") + "kelto-mcp-XXXXXX";
    // mkdtemp makes the folder 0700, with a name no one else has.
    if (::mkdtemp(name.data()) != nullptr) {
      return std::unique_ptr<KeptConnections>(new KeptConnections(std::move(name), std::move(log)));
    }
    last = errno;
  }
  return std::unexpected("cannot make a private folder for the kept connections: " + support::os_error_text(last));
}

KeptConnections::~KeptConnections() {
  runners_.clear();
  masters_.clear();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

void KeptConnections::add(const std::string& machine, const std::string& target) {
  auto it = masters_.find(target);
  if (it == masters_.end()) {
    const std::string n = std::to_string(masters_.size());
    it = masters_
             .emplace(target, std::make_unique<Master>(target, folder_ + "/c" + n, folder_ + "/c" + n + ".log", log_))
             .first;
  }
  runners_[machine] = std::make_unique<PeerRunner>(*it->second);
}

exec::remote::CommandRunner* KeptConnections::runner_for(const std::string& machine) {
  const auto it = runners_.find(machine);
  return it == runners_.end() ? nullptr : it->second.get();
}

void KeptConnections::end_now() {
  for (auto& [target, master] : masters_) master->kill_now();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace kelto::mcp
