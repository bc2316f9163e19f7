#include "app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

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
  if (!serve.peers.empty()) {
    auto peers = exec::remote::PeerConfig::load_default();
    if (!peers) return fail(peers.error().display(), 2);
    for (const auto& name : serve.peers) {
      if (name == kLocalMachine) {
        return fail("a peer called \"local\" cannot be told from this machine, which the tools call local", 2);
      }
      if (auto r = peers->resolve(name); !r) return fail(r.error().display(), 2);
      config.machines.push_back(name);
    }
  }
  config.drive = find_drive();
  if (config.drive.empty()) return fail("cannot find kelto-drive beside kelto-mcp or on PATH", 1);
  config.timeout = serve.timeout;
  config.jobs = serve.jobs;

  // Each run is killed with the worker thread that started it, so with this process.
  exec::remote::SystemRunner runner(exec::remote::RunnerOptions{.die_with_thread = true});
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
                                "\n");
        }
      },
      [](const std::string& line) { support::write_stderr(line + "\n"); });
  std::string allowed;
  for (const auto& m : config.machines) allowed += (allowed.empty() ? "" : ", ") + m;
  support::write_stderr("kelto-mcp: serving " + allowed + " through " + config.drive + "\n");
  serve_stdin(server);
  server.finish();
  return 0;
}

}  // namespace kelto::mcp
