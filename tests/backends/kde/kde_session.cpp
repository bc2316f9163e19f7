/*
 * Runs a headless KWin session in a private directory under /tmp, with its own bus, home and
 * runtime directory, and starts programs in it as the session's user. The constructor lays out the
 * files first, then starts the bus, then KWin, and returns once Xwayland answers too. Every
 * command goes through user_prefix(), which builds the environment afresh from the current
 * members, so the X display found during startup reaches all later programs. Services and clients
 * are kept in two lists, and the destructor stops the clients before the compositor and bus they
 * depend on, then deletes the directory.
 */
#include "backends/kde/kde_session.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "backends/linux/programs.hpp"
#include "backends/wayland/sway_session.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// The first child of `pid` named `name`, reading /proc; 0 when there is none.
pid_t child_named(pid_t pid, const std::string& name) {
  const std::string children = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  // The kernel writes the pids with a space after each: for "41 57 " the first pass takes 41 and
  // moves to 3, the second takes 57 and moves to 6, the size, which ends the loop. The list covers
  // children of the process's main thread only.
  std::size_t at = 0;
  while (at < children.size()) {
    const std::size_t end = std::min(children.find(' ', at), children.size());
    const pid_t child = static_cast<pid_t>(std::atol(children.substr(at, end - at).c_str()));
    std::string comm = read_file("/proc/" + std::to_string(child) + "/comm");
    // The kernel ends comm with a newline and cuts the name to 15 characters, so a longer `name`
    // would match nothing.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (child > 0 && comm == name) return child;
    at = end + 1;
  }
  return 0;
}

}  // namespace

// The result ends in the assignments of `env`, so a caller may append more NAME=value words and
// then the command. As root, setpriv changes the user first; otherwise the programs run as the
// current user. `env -i` keeps the test's own environment out of the session.
std::vector<std::string> KdeSession::user_prefix() const {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    Account a = account();
    argv = {"setpriv", "--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.gid), "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : session_env()) argv.push_back(kv);
  return argv;
}

// WAYLAND_DISPLAY has to agree with the --socket name given to KWin in the constructor.
std::vector<std::string> KdeSession::session_env() const {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + out_, "XDG_RUNTIME_DIR=" + run_, "LANG=C.UTF-8",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_, "WAYLAND_DISPLAY=wayland-0",
                               "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=KDE"};
  // Empty until Xwayland's display is known: the bus and KWin themselves are started without
  // DISPLAY.
  if (!x_display_.empty()) env.push_back("DISPLAY=" + x_display_);
  return env;
}

KdeSession::KdeSession(int width, int height, const std::string& layout) {
  Account a = account();
  char tmpl[] = "/tmp/kelto-kde.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // the user runs the programs copied here
  run_ = dir_ + "/run";
  out_ = dir_ + "/out";
  bus_ = run_ + "/bus";
  fs::create_directory(run_);
  fs::create_directory(out_);
  own(run_, a, 0700);
  own(out_, a, 0700);
  // The authorised programs, and a copy of them that no desktop file names.
  for (const std::string& to_dir : {dir_, dir_ + "/unauthorised"}) {
    fs::create_directories(to_dir);
    ::chmod(to_dir.c_str(), 0755);
    for (const auto& program : lin_quorl_programs()) {
      const std::string to = to_dir + "/" + fs::path(program).filename().string();
      fs::copy_file(program, to);
      ::chmod(to.c_str(), 0755);
    }
  }
  // What the package installs for /usr/libexec/kelto/lin-quorl-bus, for the copy here.
  const std::string apps = out_ + "/.local/share/applications";
  fs::create_directories(apps);
  // Run as root, the new directories would belong to root, so each level is handed over, not just
  // the last one.
  for (const auto& d : {out_ + "/.local", out_ + "/.local/share", apps}) own(d, a, 0700);
  authorise(dir_ + "/lin-quorl-bus", "org.kelto.lin-quorl.desktop");
  // An empty layout writes no kxkbrc and leaves KWin its default. The file has to be in place
  // before KWin starts below.
  if (!layout.empty()) {
    const std::string config = out_ + "/.config";
    fs::create_directories(config);
    own(config, a, 0700);
    write_file(config + "/kxkbrc", "[Layout]\nLayoutList=" + layout + "\nUse=true\n", 0600);
    own(config + "/kxkbrc", a, 0600);
  }
  // The clients, and the clipboard's X11 holder and readers (the GNOME tests' reader serves here
  // as it is: both sessions bridge CLIPBOARD to Xwayland).
  for (const std::string script : {"/tests/backends/kde/probe.py", "/tests/backends/kde/clipboard.py",
                                   "/tests/backends/gnome/clipboard_reader.py"}) {
    const std::string to = dir_ + "/" + fs::path(script).filename().string();
    fs::copy_file(source_dir() + script, to);
    ::chmod(to.c_str(), 0644);
  }
  // /usr/bin/kwin_wayland carries a file capability (cap_sys_resource, to raise its scheduling
  // limits) that a container's bounding set may not allow: exec then fails with "Operation not
  // permitted" even for root. A plain copy has none and runs the same.
  fs::copy_file("/usr/bin/kwin_wayland", dir_ + "/kwin_wayland");
  ::chmod((dir_ + "/kwin_wayland").c_str(), 0755);

  auto start = [&](std::vector<std::string> cmd, const std::string& log) {
    // setpriv and env each replace themselves with the next program, so the pid kept here becomes
    // that of the service itself.
    std::vector<std::string> argv = user_prefix();
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    services_.push_back(spawn(argv, dir_ + "/" + log));
  };
  // A constructor that throws gets no destructor call, so this does the cleanup itself. The logs
  // are read before the directory holding them is removed.
  auto fail = [&](const std::string& what) {
    std::string logs;
    for (const char* l : {"dbus.log", "kwin.log"}) logs += std::string("\n") + l + ":\n" + read_file(dir_ + "/" + l);
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop(*it);
    fs::remove_all(dir_);
    throw std::runtime_error(what + logs);
  };
  start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_}, "dbus.log");
  // KWin connects to the bus as it starts, so the socket must exist first.
  if (!eventually([&] { return exists(bus_); }, std::chrono::seconds(10))) fail("the session bus did not start");
  // Without --no-lockscreen KWin locks the screen after five idle minutes, and screenshots hang.
  start({dir_ + "/kwin_wayland", "--virtual", "--width", std::to_string(width), "--height", std::to_string(height),
         "--xwayland", "--no-lockscreen", "--socket", "wayland-0"},
        "kwin.log");
  // Valid because KWin was the last service added; its pid is what child_named searches under.
  const pid_t kwin = services_.back();
  // KWin is up when it has its name on the bus and its socket; Xwayland, its child, when its
  // display answers an X client.
  const bool up = eventually(
      [&] {
        if (!exists(run_ + "/wayland-0")) return false;
        // The bus itself answers this, with false while nobody owns the name, so polling early is
        // harmless.
        auto r = as_user({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.KWin"},
                         5);
        if (r.status != 0 || r.out.find("true") == std::string::npos) return false;
        const pid_t x = child_named(kwin, "Xwayland");
        if (x == 0) return false;
        const std::string cmdline = read_file("/proc/" + std::to_string(x) + "/cmdline");
        // Arguments in cmdline are separated by NUL bytes, and the display is expected as the
        // first one. For "Xwayland", NUL, ":1", NUL the first NUL is at 8, the colon at 9 and the
        // next NUL at 11, so two characters, ":1", are taken. Anything else there means another
        // try.
        const std::size_t colon = cmdline.find('\0');
        if (colon == std::string::npos || colon + 1 >= cmdline.size() || cmdline[colon + 1] != ':') return false;
        x_display_ = cmdline.substr(colon + 1, cmdline.find('\0', colon + 1) - colon - 1);
        // The display is set before this call because session_env() passes it on to xdotool. If
        // there is no answer it is cleared again, so the next round starts as the first did.
        if (as_user({"xdotool", "getdisplaygeometry"}, 5).status == 0) return true;
        x_display_.clear();
        return false;
      },
      std::chrono::seconds(40));
  if (!up) fail("kwin_wayland did not start");
}

KdeSession::~KdeSession() {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) stop(*it);
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop(*it);
  // With an error code, remove_all reports a failure instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string KdeSession::user_name() const {
  if (::geteuid() == 0) return sway_user();
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// Makes the folder in the session's home, and may be called again for the same name. Only the last
// level of a nested name is handed to the user.
std::string KdeSession::user_folder(const std::string& name) const {
  const std::string path = out_ + "/" + name;
  fs::create_directories(path);
  own(path, account(), 0700);
  return path;
}

// Copies are kept by file name alone, so a second program of the same name replaces the first.
std::string KdeSession::share(const std::string& program) {
  fs::create_directories(dir_ + "/bin");
  ::chmod((dir_ + "/bin").c_str(), 0755);
  const std::string to = dir_ + "/bin/" + fs::path(program).filename().string();
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  // A separate desktop file name keeps the entry for the copy made by the constructor.
  if (fs::path(program).filename() == "lin-quorl-bus") authorise(to, "org.kelto.lin-quorl-shared.desktop");
  return to;
}

// Fills the packaged desktop file's placeholder with `program`, at its first occurrence only, and
// writes it where the session's user has its applications. That directory must exist already, and
// reusing `name` replaces the earlier entry.
void KdeSession::authorise(const std::string& program, const std::string& name) {
  std::string entry = read_file(source_dir() + "/packaging/org.kelto.lin-quorl.desktop.in");
  const std::string placeholder = "@LIN_QUORL_BUS_PROGRAM@";
  if (const auto at = entry.find(placeholder); at != std::string::npos) entry.replace(at, placeholder.size(), program);
  const std::string file = out_ + "/.local/share/applications/" + name;
  write_file(file, entry, 0600);
  own(file, account(), 0600);
}

pid_t KdeSession::start_keltod(const std::string& keltod, const std::string& home, const std::string& backend,
                               const std::string& allowed_signers, const std::string& log) {
  const pid_t pid = start_keltod_as(user_prefix(), keltod, home, backend, allowed_signers, log);
  // Listed as a client so that the destructor stops it while KWin and the bus still run.
  clients_.push_back(pid);
  return pid;
}

std::string KdeSession::log() const { return read_file(dir_ + "/kwin.log"); }

// Runs the command to its end, unlike launch.
RunResult KdeSession::as_user(const std::vector<std::string>& cmd, int timeout_s) const {
  std::vector<std::string> argv = user_prefix();
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  RunOptions o;
  // This environment serves only to find setpriv and env; the command itself sees what
  // session_env() gives.
  o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  o.timeout_s = timeout_s;
  return run(argv, o);
}

RunResult KdeSession::lin_quorl(const std::vector<std::string>& args, bool authorised, int timeout_s) const {
  std::vector<std::string> cmd{dir_ + (authorised ? "" : "/unauthorised") + "/lin-quorl"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return as_user(cmd, timeout_s);
}

// The entries of `env` follow the session's own, so one of the same name wins: {"LANG=C"} here
// overrides LANG=C.UTF-8. The output of all clients shares one log, which log() does not include.
pid_t KdeSession::launch(const std::vector<std::string>& cmd, const std::vector<std::string>& env) {
  std::vector<std::string> argv = user_prefix();
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  const pid_t pid = spawn(argv, dir_ + "/clients.log");
  clients_.push_back(pid);
  return pid;
}

void KdeSession::stop_client(pid_t pid) {
  const auto it = std::find(clients_.begin(), clients_.end(), pid);
  if (it == clients_.end()) return;
  // Forgotten before it is stopped, so the destructor cannot signal a pid that may by then belong
  // to another process. A pid not in the list is ignored.
  clients_.erase(it);
  stop(pid);
}

pid_t KdeSession::launch_probe(const std::string& toolkit, const std::string& state_file, const std::string& title) {
  return launch({"/usr/bin/python3", dir_ + "/probe.py", toolkit, state_file, title},
                {"QT_QPA_PLATFORM=wayland", "GDK_BACKEND=wayland"});
}

// stty turns off line buffering and echo, so cat gets each character as it is typed rather than at
// Enter. The path stands in single quotes in the shell command and must not contain one itself.
pid_t KdeSession::launch_xterm(const std::string& file, const std::string& title) {
  // xterm pastes CLIPBOARD on no key of its own: ctrl+shift+v does, as in the other terminals.
  return launch({"xterm", "-T", title, "-class", "KeltoXterm", "-xrm",
                 "*VT100.translations: #override Ctrl Shift <Key>V: insert-selection(CLIPBOARD)", "-e", "sh", "-c",
                 "stty -icanon -echo; exec cat > '" + file + "'"});
}

void KdeSession::hold_clipboard(const std::string& text) {
  // Each call waits for a file of its own (clipboard-held-1, then -2); with a shared name the file
  // left by an earlier holder would end the wait at once.
  static int held = 0;
  const std::string ready = out_ + "/clipboard-held-" + std::to_string(++held);
  // An X11 selection lives in the process that owns it, so the holder stays among the clients
  // after this returns.
  launch({"/usr/bin/python3", script("clipboard.py"), "hold", text, ready}, {"QT_QPA_PLATFORM=xcb"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the clipboard's holder did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> KdeSession::clipboard() const {
  const RunResult r = as_user({"env", "QT_QPA_PLATFORM=xcb", "/usr/bin/python3", script("clipboard.py"), "get"});
  // Status 3 becomes nullopt, which keeps it apart from a successful read of empty text; any other
  // failure throws.
  if (r.status == 3) return std::nullopt;
  if (r.status != 0) throw std::runtime_error("cannot read the clipboard: " + r.err);
  return r.out;
}

}  // namespace kelto::testing
