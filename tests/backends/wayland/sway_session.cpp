/*
 * Builds throwaway desktops for the Wayland tests: a headless sway or cage run as an unprivileged
 * account, with the backend's programs copied into a temporary folder that account can reach. Each
 * constructor settles the account, fills the folder, spawns the compositor and polls until it
 * answers, so a constructed session is ready for use. Later calls build a command line from the
 * user prefix, a wiped environment and the session's socket names, then either run it to its end
 * or spawn it. Pids kept along the way are what the destructors stop before they delete the
 * folder.
 */
#include "backends/wayland/sway_session.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "backends/linux/programs.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// Whether `pid` is gone (or a zombie that its parent, not us, reaps).
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or parentheses, so the last ')' counts: in "812 (a) b) Z 1" the letter two places after
  // it is Z. An empty read, from a process that ended in between, gives false here, and the next
  // poll's kill finds it gone.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Stops a process this one did not start as its child, by pid.
void stop_other(pid_t pid) {
  // A pid of 0 or below would make kill address a whole process group or more, so it is turned
  // away first.
  if (pid <= 0 || gone(pid)) return;
  ::kill(pid, SIGTERM);
  // Polls up to 300 times 10 ms, about 3 seconds, before SIGKILL. waitpid is no use here because
  // the process is not our child.
  for (int i = 0; i < 300 && !gone(pid); ++i) ::usleep(10000);
  if (!gone(pid)) ::kill(pid, SIGKILL);
}

// The backend's programs into `dir`, where the session's user can run them.
void copy_backend(const std::string& dir) {
  for (const auto& program : lin_quorl_programs()) {
    const std::string to = dir + "/" + fs::path(program).filename().string();
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }
}

}  // namespace

// The session's account: this process's own unless it is root, then an unprivileged system
// user with a private home (sway_home()) and /bin/sh, so that sshd can log it in. Created the
// first time; an account left by an older run (no home, no login shell) is brought to that
// state. A lock keeps test processes that start side by side from doing it at the same time.
Account account() {
  // Without root there is no other user to switch to, so the session runs under the caller's own
  // ids and nothing on the system is changed.
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const int lock = ::open("/run/lock/kelto-desk-account.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the session's account");
  // Closing the descriptor drops the flock, so every return and throw below releases it.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  const std::string home = sway_home();
  passwd* pw = ::getpwnam(sway_user());
  if (!pw) {
    auto r = run({"useradd", "--system", "--no-create-home", "--home-dir", home, "--shell", "/bin/sh", sway_user()});
    // The lookup, not useradd's exit status, decides whether the account exists. It has to be
    // repeated after each change because getpwnam's result describes the entry as it was when
    // read.
    pw = ::getpwnam(sway_user());
    if (!pw) throw std::runtime_error("cannot create the user " + std::string(sway_user()) + ": " + r.err);
  } else if (home != pw->pw_dir || std::string(pw->pw_shell) != "/bin/sh") {
    auto r = run({"usermod", "--home", home, "--shell", "/bin/sh", sway_user()});
    pw = ::getpwnam(sway_user());
    if (!pw || home != pw->pw_dir || std::string(pw->pw_shell) != "/bin/sh")
      throw std::runtime_error("cannot give " + std::string(sway_user()) + " a home and a shell: " + r.err);
  }
  // A locked password ("!") makes sshd refuse every login; "*" has no password yet is not locked.
  if (const spwd* sp = ::getspnam(sway_user()); sp && sp->sp_pwdp && sp->sp_pwdp[0] == '!') {
    auto r = run({"usermod", "--password", "*", sway_user()});
    if (r.status != 0) throw std::runtime_error("cannot unlock " + std::string(sway_user()) + ": " + r.err);
    pw = ::getpwnam(sway_user());
  }
  const Account a{pw->pw_uid, pw->pw_gid};
  // The home: a real folder (never a link) that only the user reads and writes.
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + home);
  // mkdir accepts whatever already has this name, so the kind is checked here. lstat looks at the
  // entry itself: a link to a folder fails S_ISDIR, where stat would follow it and pass.
  struct stat st{};
  if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw std::runtime_error(home + " is not a folder");
  if (::chown(home.c_str(), a.uid, a.gid) != 0 || ::chmod(home.c_str(), 0700) != 0)
    throw std::runtime_error("cannot hand " + home + " to " + sway_user());
  return a;
}

// Hands a path over and sets its mode, or throws. Without root the account is the caller's own, so
// the chown changes nothing and succeeds.
void own(const std::string& path, const Account& a, mode_t mode) {
  if (::chown(path.c_str(), a.uid, a.gid) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot hand " + path + " to the session's user");
}

// The prefix must end in a command that takes NAME=value words, such as env, because the backend
// setting is placed straight after it. Spawned output is appended to the log, so the log must not
// already hold a "serving" line from an earlier start. On success the caller owns the pid and has
// to stop it; on failure it is stopped here and the log goes into the exception.
pid_t start_keltod_as(const std::vector<std::string>& prefix, const std::string& keltod, const std::string& home,
                      const std::string& backend, const std::string& allowed_signers, const std::string& log) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"KELTO_DRIVE_BACKEND=" + backend, keltod, "--home", home, "--allowed-signers",
                           allowed_signers});
  const pid_t pid = spawn(argv, log);
  const bool serving = eventually(
      [&] { return read_file(log).find("keltod: serving") != std::string::npos || ::kill(pid, 0) != 0; },
      std::chrono::seconds(20));
  if (!serving || read_file(log).find("keltod: serving") == std::string::npos) {
    stop(pid);
    throw std::runtime_error("keltod did not start: " + read_file(log));
  }
  return pid;
}

// Starts argv as a child with empty input and both outputs appended to the log, and returns at
// once. A failed exec is not reported here: the child exits with 127, which a caller notices only
// by waiting for it. The child gets its own process group, so a signal sent to the test's group,
// such as Ctrl-C in a terminal, does not reach it.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    // execvp wants a null-terminated array of mutable pointers. They point into the child's own
    // copy of argv, which lasts until exec replaces the process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// For children of this process only, since waitpid is what sees the end and reaps it. SIGTERM gets
// about 3 seconds, then SIGKILL and a blocking wait leave no zombie. The constructors set a pid to
// -1 once they have reaped it, and the first check keeps that from reaching kill, where -1 means
// every process we may signal.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The name goes into the shell text unquoted, so it must be a plain program name.
bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

const char* sway_user() { return "kelto-desk"; }

std::string sway_home() { return "/var/lib/kelto-desk"; }

// Names the same user that account() picks, without creating it; empty if the current uid has no
// passwd entry.
std::string SwaySession::user_name() const {
  if (::geteuid() == 0) return sway_user();
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// The copy keeps only the file name, so programs that look for each other side by side still find
// each other, and a second program of the same name replaces the first.
std::string SwaySession::share(const std::string& program) {
  fs::create_directories(dir_ + "/bin");
  ::chmod((dir_ + "/bin").c_str(), 0755);
  const std::string to = dir_ + "/bin/" + fs::path(program).filename().string();
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

// Lies under out_, which the session's user owns, and is handed over as well because a folder made
// by root would belong to root.
std::string SwaySession::user_folder(const std::string& name) const {
  const std::string path = out_ + "/" + name;
  fs::create_directories(path);
  own(path, account(), 0700);
  return path;
}

pid_t SwaySession::start_keltod(const std::string& script, const std::string& keltod, const std::string& home,
                                const std::string& backend, const std::string& allowed_signers) {
  // The script as installed names the installed keltod: this one names the shared copy.
  std::string text = read_file(script);
  // The leading newline ties the match to the start of a line, so at + 1 is the line's first
  // character and end - at - 1 its length without either newline. For "\nkeltod='/usr/x'\n" at is
  // 0 and end is 16, so the 15 characters between them are replaced.
  const auto at = text.find("\nkeltod='");
  if (at == std::string::npos) throw std::runtime_error("the session script names no keltod: " + script);
  const auto end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, "keltod='" + keltod + "'");
  const std::string shared = dir_ + "/bin/keltod-session";
  fs::create_directories(dir_ + "/bin");
  ::chmod((dir_ + "/bin").c_str(), 0755);
  write_file(shared, text, 0755);
  // sway passes the exec text to a shell; single quotes keep spaces in paths intact, but the paths
  // themselves must hold no single quote.
  const auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  swaymsg({"exec", "env KELTO_DRIVE_BACKEND=" + quoted(backend) + " " + quoted(shared) + " --home " + quoted(home) +
                       " --allowed-signers " + quoted(allowed_signers)});
  // The script writes a line with keltod's pid before it becomes keltod.
  pid_t pid = -1;
  const bool serving = eventually(
      [&] {
        const std::string log = read_file(keltod_log());
        if (pid < 0) {
          const auto p = log.find("keltod starting (pid ");
          // 21 is the length of the searched text, so atoi starts at the first digit and stops at
          // the bracket: "keltod starting (pid 4321)" gives 4321. The pid is kept between polls,
          // since the serving line may come later.
          if (p != std::string::npos) pid = static_cast<pid_t>(std::atoi(log.c_str() + p + 21));
        }
        return pid > 0 && log.find("keltod: serving") != std::string::npos;
      },
      std::chrono::seconds(20));
  // Recorded before the check for failure, so that a keltod which started but did not get as far
  // as serving is still stopped by the destructor.
  if (pid > 0) started_by_sway_.push_back(pid);
  if (!serving) throw std::runtime_error("keltod did not start: " + read_file(keltod_log()));
  return pid;
}

// If a constructor throws, the destructor does not run, which is why the failed start below stops
// sway and removes the folder itself.
SwaySession::SwaySession(int width, int height) {
  Account a = account();
  char tmpl[] = "/tmp/kelto-sway.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // the user reads the config, the driver and the probe here
  run_ = dir_ + "/run";
  out_ = dir_ + "/out";
  fs::create_directory(run_);
  fs::create_directory(out_);
  own(run_, a, 0700);
  own(out_, a, 0700);
  write_file(dir_ + "/config",
             "output HEADLESS-1 resolution " + std::to_string(width) + "x" + std::to_string(height) +
                 " position 0 0\n"
                 "default_border none\n"
                 "default_floating_border none\n"
                 "focus_follows_mouse no\n"
                 "xwayland disable\n"
                 // Combinations only the compositor sees: each leaves a file behind.
                 "bindsym Mod4+Return exec touch " + out_ + "/super-return\n"
                 "bindsym Mod1+F4 exec touch " + out_ + "/alt-f4\n",
             0644);
  driver_ = dir_ + "/wlr_driver";
  fs::copy_file(WLR_DRIVER_BIN, driver_);
  ::chmod(driver_.c_str(), 0755);
  lin_quorl_ = dir_ + "/lin-quorl";
  copy_backend(dir_);
  fs::copy_file(source_dir() + "/tests/backends/wayland/gtk_probe.py", dir_ + "/gtk_probe.py");
  ::chmod((dir_ + "/gtk_probe.py").c_str(), 0644);

  // setpriv and env both replace themselves with the next program, so the pid that spawn returns
  // ends up being sway's own. The environment is wiped so that nothing of the developer's desktop,
  // such as its WAYLAND_DISPLAY, leaks in.
  std::vector<std::string> argv = as_user();
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : user_env()) argv.push_back(kv);
  argv.insert(argv.end(), {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway",
                           "-c", dir_ + "/config"});
  sway_ = spawn(argv, dir_ + "/sway.log");
  // sway is up when both its Wayland socket and its IPC socket are there.
  bool up = eventually(
      [&] {
        // A sway that has exited ends the wait early. It has just been reaped, so sway_ becomes
        // -1, and the check after the wait uses that to tell this true from a real start.
        if (::waitpid(sway_, nullptr, WNOHANG) == sway_) {
          sway_ = -1;
          return true;
        }
        if (!exists(run_ + "/wayland-1")) return false;
        // The IPC socket's name contains sway's pid, so it is found by its prefix.
        for (const auto& e : fs::directory_iterator(run_))
          if (e.path().filename().string().starts_with("sway-ipc.")) socket_ = e.path().string();
        return !socket_.empty();
      },
      std::chrono::seconds(20));
  if (!up || sway_ < 0) {
    // The log lives in the folder about to be deleted, so it is read first.
    std::string log = read_file(dir_ + "/sway.log");
    stop(sway_);
    fs::remove_all(dir_);
    throw std::runtime_error("sway did not start: " + log);
  }
}

// Clients go before the compositor they are connected to, the newest first. The error_code
// overload keeps a failed removal from throwing out of the destructor.
SwaySession::~SwaySession() {
  for (pid_t pid : started_by_sway_) stop_other(pid);
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) stop(*it);
  stop(sway_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

namespace {
// The command prefix that runs a program as the session's user.
std::vector<std::string> user_prefix() {
  // Empty without root, so callers can put it in front of any command line. As root it drops uid,
  // gid and the supplementary groups, which would otherwise stay root's.
  if (::geteuid() != 0) return {};
  Account a = account();
  return {"setpriv", "--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.gid), "--clear-groups", "--"};
}
}  // namespace

std::vector<std::string> SwaySession::as_user() const { return user_prefix(); }

// NAME=value words for `env -i`. HOME and the runtime folder are the two folders handed to the
// session's user, and the UTF-8 locale lets clients handle text beyond ASCII.
std::vector<std::string> SwaySession::user_env() const {
  return {"PATH=/usr/bin:/bin", "HOME=" + out_, "XDG_RUNTIME_DIR=" + run_, "LANG=C.UTF-8"};
}

RunResult SwaySession::driver(const std::vector<std::string>& args, int timeout_s, bool ipc) const {
  std::vector<std::string> argv = as_user();
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : user_env()) argv.push_back(kv);
  // With ipc false the program gets no SWAYSOCK and has only the Wayland socket to go by.
  if (ipc) argv.push_back("SWAYSOCK=" + socket_);
  argv.push_back("WAYLAND_DISPLAY=wayland-1");
  argv.push_back(driver_);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  o.timeout_s = timeout_s;
  return run(argv, o);
}

// Only builds the command line; the caller runs it.
std::vector<std::string> SwaySession::user_command(const std::vector<std::string>& argv_in,
                                                   const std::vector<std::string>& env) const {
  std::vector<std::string> argv = as_user();
  argv.insert(argv.end(), {"/usr/bin/env", "-i"});
  for (const auto& kv : user_env()) argv.push_back(kv);
  argv.push_back("SWAYSOCK=" + socket_);
  argv.push_back("WAYLAND_DISPLAY=wayland-1");
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());
  return argv;
}

RunResult SwaySession::lin_quorl(const std::vector<std::string>& args, bool ipc, int timeout_s,
                                 const std::vector<std::string>& env) const {
  std::vector<std::string> argv = as_user();
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : user_env()) argv.push_back(kv);
  if (ipc) argv.push_back("SWAYSOCK=" + socket_);
  argv.push_back("WAYLAND_DISPLAY=wayland-1");
  // Follows the defaults because env lets the last assignment of a name win, so a test can replace
  // even WAYLAND_DISPLAY. It must precede the program, since env takes the first word without '='
  // as the command.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(lin_quorl_);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  o.timeout_s = timeout_s;
  return run(argv, o);
}

// The pid is not added to clients_, so the caller must stop and reap it before the session goes.
pid_t SwaySession::start_driver(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = as_user();
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : user_env()) argv.push_back(kv);
  argv.push_back("WAYLAND_DISPLAY=wayland-1");
  argv.push_back(driver_);
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, dir_ + "/driver.log");
}

std::string SwaySession::swaymsg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = as_user();
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : user_env()) argv.push_back(kv);
  argv.insert(argv.end(), {"SWAYSOCK=" + socket_, "swaymsg"});
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  auto r = run(argv, o);
  // A refused command throws with both outputs, so callers may use the returned text unchecked.
  if (r.status != 0) throw std::runtime_error("swaymsg failed: " + r.out + r.err);
  return r.out;
}

nlohmann::json SwaySession::tree() const { return nlohmann::json::parse(swaymsg({"-t", "get_tree"})); }

namespace {
// Depth-first search, tiled children before floating ones, that returns the first match. The
// pointer leads into the caller's JSON and is valid only as long as that is. Containers that are
// not windows can have a null app_id, hence the check for a string.
const nlohmann::json* find_app(const nlohmann::json& node, const std::string& app_id) {
  if (node.contains("app_id") && node["app_id"].is_string() && node["app_id"] == app_id) return &node;
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (!node.contains(key)) continue;
    for (const auto& child : node[key])
      if (auto* hit = find_app(child, app_id)) return hit;
  }
  return nullptr;
}
}  // namespace

std::vector<int> SwaySession::window_rect(const std::string& app_id) const {
  // Kept in a local because find_app's result points into it.
  auto t = tree();
  auto* n = find_app(t, app_id);
  if (!n) throw std::runtime_error("no window with app id " + app_id);
  const auto& r = (*n)["rect"];
  const auto& w = (*n)["window_rect"];
  // sway gives window_rect relative to rect, so the sum is the content's place in the layout: rect
  // at 100,50 with window_rect at 2,2 and 800x600 gives {102, 52, 800, 600}.
  return {r["x"].get<int>() + w["x"].get<int>(), r["y"].get<int>() + w["y"].get<int>(), w["width"].get<int>(),
          w["height"].get<int>()};
}

void SwaySession::wait_window(const std::string& app_id) const {
  bool ok = eventually(
      [&] {
        auto t = tree();
        auto* n = find_app(t, app_id);
        // Being in the tree is not enough: the window must also be shown and have a width, so that
        // it can be focused and measured.
        return n && (*n)["visible"] == true && (*n)["window_rect"]["width"].get<int>() > 0;
      },
      std::chrono::seconds(20));
  if (!ok) throw std::runtime_error("the window " + app_id + " did not appear");
}

pid_t SwaySession::launch(const std::vector<std::string>& argv_in, const std::vector<std::string>& env) {
  std::vector<std::string> argv = as_user();
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : user_env()) argv.push_back(kv);
  argv.push_back("WAYLAND_DISPLAY=wayland-1");
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), argv_in.begin(), argv_in.end());
  pid_t pid = spawn(argv, dir_ + "/clients.log");
  // From here on the session owns the client, and the destructor stops and reaps it.
  clients_.push_back(pid);
  return pid;
}

// Turning off icanon hands cat each byte as it comes; in line mode the terminal would hold text
// back until Enter and cut lines over 4096 bytes. The shell opens the file as the session's user,
// so it must lie where that user can write, such as out_. The pid is foot's, not cat's.
pid_t SwaySession::launch_foot(const std::string& file, const std::string& title, const std::string& app_id) {
  return launch({"foot", "--app-id=" + app_id, "--title=" + title, "sh", "-c",
                 "stty -icanon -echo; exec cat > '" + file + "'"});
}

// GDK_BACKEND keeps GTK from trying another display system, and NO_AT_BRIDGE spares it the
// accessibility bus, which this bare session does not start.
pid_t SwaySession::launch_gtk(const std::string& state_file) {
  return launch({"/usr/bin/python3", dir_ + "/gtk_probe.py", state_file}, {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
}

CageSession::CageSession() {
  Account a = account();
  char tmpl[] = "/tmp/kelto-cage.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  run_ = dir_ + "/run";
  fs::create_directory(run_);
  own(run_, a, 0700);
  lin_quorl_ = dir_ + "/lin-quorl";
  copy_backend(dir_);
  std::vector<std::string> argv = user_prefix();
  // cage lives as long as the program it shows, so foot runs a cat that waits for input and
  // discards it.
  argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + run_, "XDG_RUNTIME_DIR=" + run_,
                           "LANG=C.UTF-8", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                           "WLR_LIBINPUT_NO_DEVICES=1", "cage", "--", "foot", "sh", "-c", "exec cat > /dev/null"});
  cage_ = spawn(argv, dir_ + "/cage.log");
  // cage is up when its socket answers a screenshot with foot drawn on it (anything but black).
  std::string why;
  const bool up = eventually(
      [&] {
        if (::waitpid(cage_, nullptr, WNOHANG) == cage_) {
          cage_ = -1;
          return true;
        }
        if (!exists(run_ + "/wayland-0")) return false;
        // Already uses run_ and lin_quorl_, so both must be set before this wait. Each try has 5
        // seconds, and the last error is kept for the exception.
        const RunResult r = lin_quorl({"screen"}, 5);
        why = r.err;
        return r.status == 0;
      },
      std::chrono::seconds(20));
  if (!up || cage_ < 0) {
    const std::string log = read_file(dir_ + "/cage.log");
    stop(cage_);
    fs::remove_all(dir_);
    throw std::runtime_error("cage did not start: " + why + log);
  }
}

CageSession::~CageSession() {
  stop(cage_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Passes no SWAYSOCK, as cage has no sway IPC, and names wayland-0, the socket the constructor
// waited for.
RunResult CageSession::lin_quorl(const std::vector<std::string>& args, int timeout_s) const {
  std::vector<std::string> argv = user_prefix();
  argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + run_, "XDG_RUNTIME_DIR=" + run_,
                           "LANG=C.UTF-8", "WAYLAND_DISPLAY=wayland-0", lin_quorl_});
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  o.timeout_s = timeout_s;
  return run(argv, o);
}

}  // namespace kelto::testing
