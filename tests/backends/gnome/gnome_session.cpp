#include "backends/gnome/gnome_session.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "backends/linux/programs.hpp"
#include "backends/wayland/sway_session.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

template <class Pred>
bool poll_for(Pred done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace

std::vector<std::string> GnomeSession::user_prefix() const {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    Account a = account();
    argv = {"setpriv", "--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.gid), "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {"env", "-i"});
  for (const auto& kv : session_env()) argv.push_back(kv);
  return argv;
}

std::vector<std::string> GnomeSession::session_env() const {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + out_, "XDG_RUNTIME_DIR=" + run_, "LANG=C.UTF-8",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_, "WAYLAND_DISPLAY=wayland-0",
                               "XDG_SESSION_TYPE=wayland"};
  if (!layout_.empty()) {
    // The user's settings from a file in the session's home; the shell's system services
    // (logind and the like) on a bus of its own, where it finds none and goes on without them.
    env.push_back("GSETTINGS_BACKEND=keyfile");
    // A user of that layout's country: GNOME Shell adds the layout of the user's language to
    // the keymap when it differs (a second group, for shortcuts), which a German user's "de"
    // does not. (Only the language's name: its translations need not be installed.)
    std::string country = layout_;
    for (auto& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.push_back("LANGUAGE=" + layout_ + "_" + country);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + run_ + "/system_bus");
  }
  return env;
}

GnomeSession::GnomeSession(int width, int height, const std::string& layout, bool xwayland)
    : layout_(layout), xwayland_(xwayland) {
  Account a = account();
  char tmpl[] = "/tmp/kelto-gnome.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // the user runs the programs and the window copied here
  run_ = dir_ + "/run";
  out_ = dir_ + "/out";
  bus_ = run_ + "/bus";
  fs::create_directory(run_);
  fs::create_directory(out_);
  own(run_, a, 0700);
  own(out_, a, 0700);
  for (const auto& program : lin_quorl_programs()) {
    const std::string to = dir_ + "/" + fs::path(program).filename().string();
    fs::copy_file(program, to);
    ::chmod(to.c_str(), 0755);
  }
  if (!layout_.empty()) {
    const std::string settings = out_ + "/.config/glib-2.0/settings";
    fs::create_directories(settings);
    write_file(settings + "/keyfile", "[org/gnome/desktop/input-sources]\nsources=[('xkb', '" + layout_ + "')]\n");
    for (const auto& d : {out_ + "/.config", out_ + "/.config/glib-2.0", settings}) own(d, a, 0700);
    own(settings + "/keyfile", a, 0600);
  }
  for (const char* script : {"gtk_window.py", "clipboard.py", "clipboard_reader.py", "hold_devices.py"}) {
    fs::copy_file(source_dir() + "/tests/backends/gnome/" + script, dir_ + "/" + script);
    ::chmod((dir_ + "/" + script).c_str(), 0644);
  }

  auto start = [&](std::vector<std::string> cmd, const std::string& log) {
    std::vector<std::string> argv = user_prefix();
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    services_.push_back(spawn(argv, dir_ + "/" + log));
  };
  auto fail = [&](const std::string& what) {
    std::string logs;
    for (const char* l : {"dbus.log", "pipewire.log", "mutter.log", "system-bus.log"}) logs += std::string("\n") + l + ":\n" + read_file(dir_ + "/" + l);
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop(*it);
    fs::remove_all(dir_);
    throw std::runtime_error(what + logs);
  };
  start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_}, "dbus.log");
  if (!poll_for([&] { return exists(bus_); }, std::chrono::seconds(10))) fail("the session bus did not start");
  if (!layout_.empty()) {
    const std::string system_bus = run_ + "/system_bus";
    start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + system_bus}, "system-bus.log");
    if (!poll_for([&] { return exists(system_bus); }, std::chrono::seconds(10))) fail("the system bus did not start");
  }
  start({"pipewire"}, "pipewire.log");
  // WirePlumber links the screen-cast streams; it gives up when PipeWire is not there yet.
  if (!poll_for([&] { return exists(run_ + "/pipewire-0"); }, std::chrono::seconds(10))) fail("pipewire did not start");
  start({"wireplumber"}, "pipewire.log");
  std::vector<std::string> compositor{layout_.empty() ? "mutter" : "gnome-shell", "--headless", "--wayland",
                                      "--virtual-monitor", std::to_string(width) + "x" + std::to_string(height)};
  if (!xwayland_) compositor.push_back("--no-x11");
  start(compositor, "mutter.log");
  // Mutter is up when its remote desktop has a name on the bus and its Wayland socket exists.
  const bool up = poll_for(
      [&] {
        if (!exists(run_ + "/wayland-0")) return false;
        auto r = as_user({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                          "org.gnome.Mutter.RemoteDesktop"},
                         5);
        if (r.status != 0 || r.out.find("true") == std::string::npos) return false;
        // GNOME Shell applies the user's input sources as it starts, before it says it has.
        return layout_.empty() || read_file(dir_ + "/mutter.log").find("GNOME Shell started") != std::string::npos;
      },
      std::chrono::seconds(layout_.empty() ? 30 : 60));
  if (!up) fail("mutter did not start");
  if (!layout_.empty()) {
    // GNOME Shell starts in its overview, as after a login, where typed keys go to its search:
    // it is left as a user leaves it, and stays left (its startup may show it once more).
    auto overview = [&](const char* method, std::vector<std::string> args) {
      std::vector<std::string> cmd{"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                                   "/org/gnome/Shell", "--method", std::string("org.freedesktop.DBus.Properties.") + method,
                                   "org.gnome.Shell", "OverviewActive"};
      cmd.insert(cmd.end(), args.begin(), args.end());
      return as_user(cmd, 5);
    };
    int left = 0;
    const bool hidden = poll_for(
        [&] {
          overview("Set", {"<false>"});
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          left = overview("Get", {}).out.find("false") != std::string::npos ? left + 1 : 0;
          return left >= 3;
        },
        std::chrono::seconds(20));
    if (!hidden) fail("GNOME Shell kept its overview");
  }
}

GnomeSession::~GnomeSession() {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) stop(*it);
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) stop(*it);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void GnomeSession::set_clipboard(const std::string& text) const {
  auto r = as_user({"/usr/bin/python3", dir_ + "/clipboard.py", "set", text});
  if (r.status != 0) throw std::runtime_error("cannot set the clipboard: " + r.err);
}

std::optional<std::string> GnomeSession::clipboard() const {
  auto r = as_user({"/usr/bin/python3", dir_ + "/clipboard.py", "get"});
  if (r.status == 3) return std::nullopt;
  if (r.status != 0) throw std::runtime_error("cannot read the clipboard: " + r.err);
  return r.out;
}

std::string GnomeSession::user_name() const {
  if (::geteuid() == 0) return sway_user();
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

std::string GnomeSession::user_folder(const std::string& name) const {
  const std::string path = out_ + "/" + name;
  fs::create_directories(path);
  own(path, account(), 0700);
  return path;
}

std::string GnomeSession::share(const std::string& program) {
  fs::create_directories(dir_ + "/bin");
  ::chmod((dir_ + "/bin").c_str(), 0755);
  const std::string to = dir_ + "/bin/" + fs::path(program).filename().string();
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
  return to;
}

pid_t GnomeSession::start_keltod(const std::string& keltod, const std::string& home, const std::string& backend,
                                 const std::string& allowed_signers, const std::string& log) {
  const pid_t pid = start_keltod_as(user_prefix(), keltod, home, backend, allowed_signers, log);
  clients_.push_back(pid);
  return pid;
}

std::string GnomeSession::log() const { return read_file(dir_ + "/mutter.log"); }

RunResult GnomeSession::as_user(const std::vector<std::string>& cmd, int timeout_s) const {
  std::vector<std::string> argv = user_prefix();
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  o.timeout_s = timeout_s;
  return run(argv, o);
}

RunResult GnomeSession::lin_quorl(const std::vector<std::string>& args, int timeout_s) const {
  std::vector<std::string> cmd{dir_ + "/lin-quorl"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return as_user(cmd, timeout_s);
}

std::vector<std::string> GnomeSession::x11_env() const {
  if (!xwayland_) throw std::runtime_error("this GNOME session runs no Xwayland");
  // Mutter names the display it chose in its log, and gives Xwayland an authority file in the
  // runtime folder.
  std::string display, auth;
  const bool up = poll_for(
      [&] {
        const std::string log = read_file(dir_ + "/mutter.log");
        constexpr std::string_view kUsing = "Using public X11 display ";
        const auto at = log.find(kUsing);
        if (at == std::string::npos) return false;
        const auto end = log.find_first_of(", \n", at + kUsing.size());
        display = log.substr(at + kUsing.size(), end - at - kUsing.size());
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(run_, ec)) {
          if (e.path().filename().string().starts_with(".mutter-Xwaylandauth.")) auth = e.path().string();
        }
        return !display.empty() && !auth.empty();
      },
      std::chrono::seconds(20));
  if (!up) throw std::runtime_error("Xwayland did not start: " + read_file(dir_ + "/mutter.log"));
  return {"DISPLAY=" + display, "XAUTHORITY=" + auth, "GDK_BACKEND=x11"};
}

pid_t GnomeSession::launch(const std::vector<std::string>& cmd, const std::vector<std::string>& env) {
  std::vector<std::string> argv = user_prefix();
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  const pid_t pid = spawn(argv, dir_ + "/clients.log");
  clients_.push_back(pid);
  return pid;
}

void GnomeSession::stop_client(pid_t pid) {
  const auto it = std::find(clients_.begin(), clients_.end(), pid);
  if (it == clients_.end()) return;
  clients_.erase(it);
  stop(pid);
}

void GnomeSession::hold_devices() {
  const std::string ready = out_ + "/devices-held";
  launch({"/usr/bin/python3", dir_ + "/hold_devices.py", ready});
  if (!poll_for([&] { return exists(ready); }, std::chrono::seconds(10))) {
    throw std::runtime_error("the session's own keyboard and pointer did not come: " + read_file(dir_ + "/clients.log"));
  }
}

pid_t GnomeSession::launch_gtk(const std::string& state_file, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", dir_ + "/gtk_window.py", state_file};
  argv.insert(argv.end(), args.begin(), args.end());
  return launch(argv, {"GDK_BACKEND=wayland"});
}

pid_t GnomeSession::launch_foot(const std::string& file, const std::string& title, const std::string& app_id) {
  return launch({"foot", "--app-id=" + app_id, "--title=" + title, "sh", "-c",
                 "stty -icanon -echo; exec cat > '" + file + "'"});
}

}  // namespace kelto::testing
