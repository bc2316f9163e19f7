#include "app.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "audit.hpp"
#include "config/home.hpp"
#include "connection.hpp"
#include "exec/remote/peer_config.hpp"
#include "options.hpp"
#include "server.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::mcp {

namespace {

int fail(const std::string& message, int status) {
  support::write_stderr("kelto-mcp: " + message + "\n");
  return status;
}

bool executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The write end of the pipe through which the signal handler wakes the watcher: the one piece
// of process-wide state here, as a handler can reach nothing else.
int g_end_signal_pipe = -1;

extern "C" void on_end_signal(int sig) {
  const auto s = static_cast<unsigned char>(sig);
  (void)!::write(g_end_signal_pipe, &s, 1);
}

// The server, once it serves, for the signal's watcher to stop it from starting runs; and the
// kept connections, for it to end them and remove their folder.
std::atomic<Server*> g_server{nullptr};
std::atomic<KeptConnections*> g_connections{nullptr};

// Kills every child of this process with its process group: each kelto-drive run leads a group
// of its own, with whatever it started (ssh, the backend). Returns how many it found.
int end_children() {
  int found = 0;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto stat = support::read_file("/proc/" + std::string(e->d_name) + "/stat", 4096);
    if (!stat) continue;
    // After the name in parentheses: state, parent, process group.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    long ppid = 0, group = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &state, &ppid, &group) != 3 || ppid != self) continue;
    ::kill(group == pid ? static_cast<pid_t>(-pid) : static_cast<pid_t>(pid), SIGKILL);
    ++found;
  }
  ::closedir(proc);
  return found;
}

// On SIGTERM, SIGINT or SIGHUP (a client that gives up on the server), the runs still going are
// ended with their groups, then the process ends as the signal would have ended it. The runs
// are started without a tie to this process (that costs a copy of it per run), so this is
// what keeps them from outliving it.
void end_runs_on_signals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_end_signal_pipe = fds[1];
  struct sigaction action{};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  std::thread([fd = fds[0]] {
    unsigned char sig = 0;
    while (::read(fd, &sig, 1) < 0 && errno == EINTR) {
    }
    // No call starts after this; one that a worker was starting as the signal came shows up
    // in a later look, so the children are ended until two looks in a row find none.
    if (Server* server = g_server.load()) server->halt();
    for (int quiet = 0, looks = 0; quiet < 2 && looks < 100; ++looks) {
      quiet = end_children() == 0 ? quiet + 1 : 0;
      if (quiet < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (KeptConnections* kept = g_connections.load()) kept->end_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
}

// Whether the reader of standard output has gone: a pipe or socket whose other end is closed
// says so at once, before anything is written to it.
bool stdout_gone() {
  pollfd p{STDOUT_FILENO, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Reads standard input a line at a time, each bounded, and hands the lines to the server.
void serve_stdin(Server& server) {
  std::string line;
  bool skipping = false;  // inside a line that was too long, until its line feed
  std::size_t skipped = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (skipping) {
        skipped += piece.size();
      } else if (line.size() + piece.size() > kMaxLine) {
        skipping = true;
        skipped = line.size() + piece.size();
        std::string().swap(line);
      } else {
        line.append(piece);
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        server.line_too_long(skipped);
        skipping = false;
      } else {
        server.handle_line(line);
      }
      line.clear();
    }
  }
  // A last message without its line feed is still a message.
  if (skipping) {
    server.line_too_long(skipped);
  } else if (!line.empty()) {
    server.handle_line(line);
  }
}

}  // namespace

std::string find_drive() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof self) {
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "kelto-drive";
    if (executable(path)) return path;
  }
  const auto path_env = support::env_var("PATH");
  std::string_view rest = path_env ? std::string_view(*path_env) : std::string_view();
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && executable(dir + "/kelto-drive")) return dir + "/kelto-drive";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

int run_main(const std::vector<std::string>& args) {
  auto parsed = parse_options(args);
  if (!parsed) return fail(parsed.error(), 2);
  if (std::holds_alternative<ShowHelp>(*parsed)) {
    support::write_stdout(kUsage);
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(*parsed)) {
    support::write_stdout("kelto-mcp 0.1.0\n");
    return 0;
  }
  const Serve& serve = std::get<Serve>(*parsed);
  if (!serve.local && serve.peers.empty()) {
    return fail("nothing to drive: allow this machine with --local and peers with --peer NAME (see --help)", 2);
  }
  ServerConfig config;
  if (serve.local) config.machines.emplace_back(kLocalMachine);
  std::vector<std::pair<std::string, std::string>> over_ssh;  // machine, destination
  if (!serve.peers.empty()) {
    auto peers = exec::remote::PeerConfig::load_default();
    if (!peers) return fail(peers.error().display(), 2);
    for (const auto& name : serve.peers) {
      if (name == kLocalMachine) {
        return fail("a peer called \"local\" cannot be told from this machine, which the tools call local", 2);
      }
      auto r = peers->resolve(name);
      if (!r) return fail(r.error().display(), 2);
      if (r->transport == exec::remote::TransportKind::Ssh) over_ssh.emplace_back(name, r->target);
      config.machines.push_back(name);
    }
  }
  const auto log_line = [](const std::string& line) { support::write_stderr(line + "\n"); };
  std::unique_ptr<KeptConnections> kept;
  if (!over_ssh.empty()) {
    auto made = KeptConnections::create(log_line);
    if (!made) return fail(made.error(), 1);
    kept = std::move(*made);
    for (const auto& [machine, target] : over_ssh) kept->add(machine, target);
    config.runner_for = [k = kept.get()](const std::string& machine) { return k->runner_for(machine); };
  }
  // The audit trail, under the fleet home (the default one, made when there is none yet).
  std::optional<std::string> home = config::home::home_base_live();
  if (!home) {
    const auto user_home = support::env_var("HOME");
    if (!user_home || user_home->empty()) return fail("no fleet home for the audit file: set KELTO_HOME or HOME", 1);
    home = *user_home + (user_home->ends_with('/') ? "" : "/") + ".kelto";
  }
  auto audit = AuditFile::open(*home);
  if (!audit) return fail("cannot keep the audit file: " + audit.error(), 1);
  config.audit = [a = *audit](const std::string& line) { return a.append(line); };
  config.audit_check = [a = *audit] { return a.check(); };
  config.log_text = serve.log_text;
  config.confirm = serve.confirm;
  config.drive = find_drive();
  if (config.drive.empty()) return fail("cannot find kelto-drive beside kelto-mcp or on PATH", 1);
  config.timeout = serve.timeout;
  config.jobs = serve.jobs;
  config.client_gone = stdout_gone;

  g_connections.store(kept.get());
  end_runs_on_signals();
  exec::remote::SystemRunner runner;
  bool broken = false;
  Server server(
      config, runner,
      [&broken](const std::string& line) {
        if (broken) return;
        std::string out = line;
        out += '\n';
        if (auto r = support::write_all(STDOUT_FILENO, out); !r) {
          broken = true;
          support::write_stderr("kelto-mcp: cannot write to standard output: " + support::os_error_text(r.error()) +
                                ": the calls still waiting are not run\n");
          // Nothing more can be answered, so nothing more is run.
          if (Server* s = g_server.load()) s->halt();
        }
      },
      log_line);
  std::string allowed;
  for (const auto& m : config.machines) allowed += (allowed.empty() ? "" : ", ") + m;
  support::write_stderr("kelto-mcp: serving " + allowed + " through " + config.drive + "; every call recorded in " +
                        audit->path() + (config.confirm.empty() ? "" : "; asking the user before calls that act") +
                        "\n");
  g_server.store(&server);
  serve_stdin(server);
  server.finish();
  g_server.store(nullptr);
  // The masters end with the server: nothing runs on them any more.
  g_connections.store(nullptr);
  kept.reset();
  return 0;
}

}  // namespace kelto::mcp
