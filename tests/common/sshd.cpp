#include "common/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace kelto::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(3);

std::string sq(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A port that was free a moment ago on 127.0.0.1.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The real ssh client: the first `ssh` on PATH outside `skip_dir`.
std::optional<std::string> real_ssh(const std::string& skip_dir) {
  if (::access("/usr/bin/ssh", X_OK) == 0) return "/usr/bin/ssh";
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (dir.empty() || dir == skip_dir) continue;
    const std::string cand = dir + "/ssh";
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return std::nullopt;
}

std::expected<void, std::string> keygen(const std::string& path, const std::string& comment) {
  const auto r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path},
                     RunOptions{.env = Env::inherit(), .input = std::nullopt, .cwd = std::nullopt, .timeout_s = 30});
  if (r.status != 0) return std::unexpected("ssh-keygen failed (status " + std::to_string(r.status) + "): " + r.err);
  return {};
}

std::expected<pid_t, std::string> spawn_sshd(const std::string& config, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args{kSshd, "-D", "-e", "-f", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kSshd, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("cannot start ") + kSshd + ": " + std::strerror(rc));
  return pid;
}

// Waits a bounded time for a child to end; true when it has been reaped.
bool reap_within(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::expected<std::unique_ptr<LoopbackSshd>, std::string> LoopbackSshd::start(SshdOptions options) {
  if (::access(kSshd, X_OK) != 0) return std::unexpected(std::string(kSshd) + " is not installed (openssh-server)");
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return std::unexpected("the current user has no passwd entry");
  if (::geteuid() == 0) {
    // sshd insists on its privilege-separation directory when started as root.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    ::chmod("/run/sshd", 0755);
  }

  std::unique_ptr<LoopbackSshd> s(new LoopbackSshd());
  s->options_ = std::move(options);
  s->dir_ = std::make_unique<TempDir>();
  s->user_ = pw->pw_name;
  const std::string& d = s->dir_->path();
  s->user_key_ = d + "/id_ed25519";
  s->ssh_config_ = d + "/ssh_config";
  s->wrapper_dir_ = d + "/bin";
  s->log_path_ = d + "/sshd.log";
  s->session_script_ = d + "/session.sh";
  std::string authorized_keys = d + "/authorized_keys";
  if (s->options_.login_user && *s->options_.login_user != s->user_) {
    if (::geteuid() != 0) return std::unexpected("only root can serve a login of another user");
    const passwd* lp = ::getpwnam(s->options_.login_user->c_str());
    if (lp == nullptr) return std::unexpected("no user " + *s->options_.login_user);
    s->user_ = lp->pw_name;
    s->login_uid_ = lp->pw_uid;
    s->login_gid_ = lp->pw_gid;
    // The user's own <home>/.ssh (made theirs, 0700, when missing) holds a folder per server,
    // so that servers started side by side never share an authorized_keys file.
    const std::string ssh_dir = std::string(lp->pw_dir) + "/.ssh";
    struct stat st{};
    if (::lstat(lp->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != lp->pw_uid)
      return std::unexpected(s->user_ + " has no home folder of their own at " + lp->pw_dir);
    if (::mkdir(ssh_dir.c_str(), 0700) == 0) {
      if (::chown(ssh_dir.c_str(), lp->pw_uid, lp->pw_gid) != 0) return std::unexpected("cannot hand over " + ssh_dir);
    } else if (errno != EEXIST || ::lstat(ssh_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
               st.st_uid != lp->pw_uid) {
      return std::unexpected(ssh_dir + " is not a folder of " + s->user_);
    }
    std::string tmpl = ssh_dir + "/kelto-test.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder in " + ssh_dir);
    s->login_dir_ = tmpl;
    if (::chown(tmpl.c_str(), lp->pw_uid, lp->pw_gid) != 0) return std::unexpected("cannot hand over " + tmpl);
    s->session_script_ = s->login_dir_ + "/session.sh";
    authorized_keys = s->login_dir_ + "/authorized_keys";
  }
  if (!s->options_.session_env.contains("PATH")) {
    const char* path = std::getenv("PATH");
    s->options_.session_env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  }

  if (auto r = keygen(d + "/host_ed25519", "kelto-test-host"); !r) return std::unexpected(r.error());
  if (auto r = keygen(s->user_key_, "kelto-test-user"); !r) return std::unexpected(r.error());
  s->write_session_script();

  std::string script_opt = s->options_.forced_command.value_or(s->session_script_);
  // sshd takes a backslash in the option as it is, but for one before a double quote.
  std::string escaped;
  for (char c : script_opt) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  write_file(authorized_keys,
             "command=\"" + escaped + "\",no-pty,no-port-forwarding,no-agent-forwarding,no-X11-forwarding " +
                 read_file(s->user_key_ + ".pub"),
             0600);
  if (!s->login_dir_.empty() && ::chown(authorized_keys.c_str(), s->login_uid_, s->login_gid_) != 0)
    return std::unexpected("cannot hand over " + authorized_keys);

  const auto ssh = real_ssh(s->wrapper_dir_);
  if (!ssh) return std::unexpected("no ssh client on PATH (openssh-client)");
  write_file(s->wrapper_dir_ + "/ssh", "#!/bin/sh\nexec " + sq(*ssh) + " -F " + sq(s->ssh_config_) + " \"$@\"\n",
             0755);

  // A forced command runs without the session script: sshd itself gives it the session
  // environment (values in double quotes, which SetEnv takes).
  std::string forced_env;
  if (s->options_.forced_command) {
    for (const auto& [k, v] : s->options_.session_env) {
      if (v.find_first_of("\"\\\n") != std::string::npos) return std::unexpected("SetEnv cannot carry " + k);
      forced_env += " \"" + k + "=" + v + "\"";
    }
  }

  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    if (port == 0) return std::unexpected("no free port on 127.0.0.1");
    // SHLVL=1 keeps bash (when it is the login shell) from reading ~/.bashrc for the session.
    write_file(d + "/sshd_config",
               "Port " + std::to_string(port) +
                   "\n"
                   "ListenAddress 127.0.0.1\n"
                   "HostKey " + d + "/host_ed25519\n"
                   "PidFile none\n"
                   "AuthorizedKeysFile " + authorized_keys + "\n" +
                   // Another user's files sit in their home, where sshd's ownership checks hold.
                   (s->login_dir_.empty() ? "StrictModes no\n" : "StrictModes yes\n") +
                   "UsePAM no\n"
                   "PubkeyAuthentication yes\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\n"
                   "AllowUsers " + s->user_ + "\n"
                   "PrintMotd no\n"
                   "PrintLastLog no\n"
                   "X11Forwarding no\n"
                   "MaxStartups 64\n"
                   "MaxSessions 64\n"
                   "SetEnv SHLVL=1" + forced_env + "\n",
               0644);
    ::truncate(s->log_path_.c_str(), 0);
    auto pid = spawn_sshd(d + "/sshd_config", s->log_path_);
    if (!pid) return std::unexpected(pid.error());

    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    bool exited = false;
    bool ready = false;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = true;
        break;
      }
      if (read_file(s->log_path_).find("Server listening on") != std::string::npos) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    last_log = read_file(s->log_path_);
    if (ready) {
      s->pid_ = *pid;
      s->port_ = port;
      break;
    }
    if (!exited) {
      ::kill(*pid, SIGKILL);
      reap_within(*pid, kStopLimit);
      return std::unexpected("sshd did not start listening within 10 s: " + last_log);
    }
    if (last_log.find("Address already in use") == std::string::npos) {
      return std::unexpected("sshd exited at start: " + last_log);
    }
  }
  if (s->pid_ < 0) return std::unexpected("sshd found no free port: " + last_log);

  write_file(s->ssh_config_,
             "Host " + s->options_.alias +
                 "\n"
                 "  HostName 127.0.0.1\n"
                 "  Port " + std::to_string(s->port_) + "\n"
                 "  User " + s->user_ + "\n"
                 "  IdentityFile " + s->user_key_ + "\n"
                 "  IdentitiesOnly yes\n"
                 "  IdentityAgent none\n"
                 "  StrictHostKeyChecking no\n"
                 "  UserKnownHostsFile /dev/null\n"
                 "  GlobalKnownHostsFile /dev/null\n"
                 "  PasswordAuthentication no\n"
                 "  KbdInteractiveAuthentication no\n"
                 "  LogLevel ERROR\n" +
                 s->options_.extra_ssh_config + "\n",
             0644);
  return s;
}

LoopbackSshd::~LoopbackSshd() {
  stop();
  if (!login_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(login_dir_, ec);
  }
}

void LoopbackSshd::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap_within(pid_, kStopLimit)) {
    ::kill(pid_, SIGKILL);
    reap_within(pid_, kStopLimit);
  }
  pid_ = -1;
}

namespace {

// How often `needle` occurs in `text`.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Whether `pid` has ended (gone, or a zombie that its new parent has yet to reap).
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.find(" Z ", close) == close + 1;
}

}  // namespace

int LoopbackSshd::logins() const { return occurrences(read_file(log_path_), "Accepted publickey for "); }

std::expected<void, std::string> LoopbackSshd::restart() {
  // Each connection has a process of its own below the listener: ending those closes them.
  const std::vector<pid_t> connections = children_of(pid_);
  for (const pid_t c : connections) ::kill(c, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  for (const pid_t c : connections) {
    while (!ended(c) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended(c)) ::kill(c, SIGKILL);
  }
  stop();
  const int listening = occurrences(read_file(log_path_), "Server listening on");
  auto pid = spawn_sshd(dir_->path() + "/sshd_config", log_path_);
  if (!pid) return std::unexpected(pid.error());
  const auto up = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < up) {
    int status;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) return std::unexpected("sshd exited at restart: " + read_file(log_path_));
    if (occurrences(read_file(log_path_), "Server listening on") > listening) {
      pid_ = *pid;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(*pid, SIGKILL);
  reap_within(*pid, kStopLimit);
  return std::unexpected("sshd did not listen again within 10 s: " + read_file(log_path_));
}

std::string LoopbackSshd::wrapped_path() const {
  const char* path = std::getenv("PATH");
  return wrapper_dir_ + ":" + (path ? path : "/usr/bin:/bin");
}

void LoopbackSshd::set_session_env(const std::string& name, const std::string& value) {
  options_.session_env[name] = value;
  write_session_script();
}

void LoopbackSshd::write_session_script() const {
  std::string script = "#!/bin/sh\n# The session of every login to this test server.\n";
  for (const auto& [k, v] : options_.session_env) script += "export " + k + "=" + sq(v) + "\n";
  script +=
      "if [ -n \"${SSH_ORIGINAL_COMMAND+set}\" ]; then exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"; fi\n"
      "exec /bin/sh\n";
  // Written under another name and renamed, so a session never sees half a script.
  const std::string tmp = session_script_ + ".tmp";
  write_file(tmp, script, 0755);
  if (!login_dir_.empty()) (void)::chown(tmp.c_str(), login_uid_, login_gid_);
  std::filesystem::rename(tmp, session_script_);
}

ScopedEnvVar::ScopedEnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnvVar::~ScopedEnvVar() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace kelto::testing
