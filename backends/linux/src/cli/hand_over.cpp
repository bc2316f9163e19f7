#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/extras.hpp"
#include "support/sys.hpp"

namespace kelto::lin_quorl::cli {

namespace {

std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

constexpr const char* kInstalledFolder = "/usr/libexec/kelto";

struct ProgramInfo {
  const char* name;
  const char* serves;  // for the message when it is missing
};

ProgramInfo info(Program p) {
  switch (p) {
    case Program::Display: return {"lin-quorl-display", "X11 and Wayland sessions"};
    case Program::Bus: break;
  }
  return {"lin-quorl-bus", "the accessibility bus and GNOME's sessions"};
}

// The folder this program was started from, for the programs built or installed beside it.
std::string own_folder() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof self) return {};
  std::string path(self, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> candidates(Program p) {
  std::vector<std::string> out;
  const std::string name = info(p).name;
  if (const std::string here = own_folder(); !here.empty()) out.push_back(here + "/" + name);
  out.push_back(std::string(kInstalledFolder) + "/" + name);
  return out;
}

}  // namespace

void remember_arguments(const std::vector<std::string>& args) { arguments() = args; }

bool program_present(Program program) {
  for (const auto& path : candidates(program)) {
    if (is_executable_file(path)) return true;
  }
  return false;
}

Failure hand_over(Program program) {
  const ProgramInfo p = info(program);
  for (const auto& path : candidates(program)) {
    if (!is_executable_file(path)) continue;
    std::vector<char*> argv;
    std::string name = p.name;
    argv.push_back(name.data());
    for (auto& a : arguments()) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    ::execv(path.c_str(), argv.data());
    return unavailable("cannot start " + path + ": " + support::os_error_text(errno));
  }
  return unavailable(std::string("this needs ") + p.name + " (" + p.serves +
                     "), which is not installed beside lin-quorl nor in " + kInstalledFolder);
}

}  // namespace kelto::lin_quorl::cli
