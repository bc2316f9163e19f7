#pragma once
// What the element tests run their windows in: a private session bus (and through it the
// accessibility bus), and the probe window of one toolkit (tests/backends/atspi/probe_app.py: a
// button that writes to a label, an entry and a check box).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/helpers.hpp"

namespace kelto::testing {

inline const std::string kProbe = std::string(KELTO_SOURCE_DIR) + "/tests/backends/atspi/probe_app.py";

// A private session bus (and through it the accessibility bus), gone with the object.
class SessionBus {
 public:
  SessionBus() {
    const std::string runtime = dir_.path() + "/run";
    write_file(runtime + "/.keep", "");
    ::chmod(runtime.c_str(), 0700);
    runtime_ = runtime;
    RunOptions o;
    o.env = Env::inherit().set("XDG_RUNTIME_DIR", runtime);
    const RunResult r = run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, o);
    if (r.status != 0) throw std::runtime_error("dbus-daemon: " + r.err);
    std::istringstream in(r.out);
    std::getline(in, address_);
    in >> pid_;
  }
  ~SessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  Env env(const Env& base) const {
    Env e = base;
    return e.set("DBUS_SESSION_BUS_ADDRESS", address_).set("XDG_RUNTIME_DIR", runtime_).unset("AT_SPI_BUS_ADDRESS")
        .unset("NO_AT_BRIDGE").set("GSK_RENDERER", "cairo").set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1")
        .set("GTK_A11Y", "atspi");
  }

 private:
  TempDir dir_;
  std::string address_, runtime_;
  pid_t pid_ = -1;
};

// The probe window of one toolkit, stopped when dropped.
class ProbeApp {
 public:
  ProbeApp(const Env& env, const std::string& kit, const std::string& title, const std::vector<std::string>& more = {}) {
    std::vector<const char*> argv{"python3", kProbe.c_str(), kit.c_str(), title.c_str()};
    for (const auto& m : more) argv.push_back(m.c_str());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::clearenv();
      for (const auto& [k, v] : env.vars) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);  // "ready" once shown
    ::close(fds[0]);
    if (n <= 0) throw std::runtime_error(kit + " probe did not start");
  }
  ~ProbeApp() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kelto::testing
