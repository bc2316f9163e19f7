#include "kde/authorisation.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/text.hpp"

#ifndef LIN_QUORL_KWIN_DESKTOP_FILE
#define LIN_QUORL_KWIN_DESKTOP_FILE "/usr/share/applications/org.kelto.lin-quorl.desktop"
#endif
#ifndef LIN_QUORL_INSTALLED_BUS
#define LIN_QUORL_INSTALLED_BUS "/usr/libexec/kelto/lin-quorl-bus"
#endif

namespace kelto::lin_quorl::kde {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 8192;
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> split(const std::string& value, const char* separators) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= value.size()) {
    const std::size_t end = std::min(value.find_first_of(separators, at), value.size());
    std::string item = std::string(support::trim_ws(std::string_view(value).substr(at, end - at)));
    if (!item.empty()) out.push_back(std::move(item));
    at = end + 1;
  }
  return out;
}

// The Exec line's program: its first word, unquoted.
std::string exec_program(const std::string& exec) {
  std::string_view e = support::trim_ws(exec);
  if (!e.empty() && e.front() == '"') {
    const auto close = e.find('"', 1);
    return std::string(e.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(e.substr(0, e.find_first_of(" \t")));
}

std::optional<Grant> read_grant(const fs::path& file, const std::string& program) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line, exec, wayland, dbus, type;
  bool entry = false;
  std::size_t read = 0;
  while (std::getline(in, line) && (read += line.size() + 1) <= kMaxFileSize) {
    if (!line.empty() && line.front() == '[') {
      entry = line.rfind("[Desktop Entry]", 0) == 0;
      continue;
    }
    if (!entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(support::trim_ws(std::string_view(line).substr(0, eq)));
    const std::string value(support::trim_ws(std::string_view(line).substr(eq + 1)));
    if (key == "Exec") exec = value;
    if (key == "Type") type = value;
    if (key == "X-KDE-Wayland-Interfaces") wayland = value;
    if (key == "X-KDE-DBUS-Restricted-Interfaces") dbus = value;
  }
  if (type != "Application" || exec.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path named = exec_program(exec);
  if (!named.is_absolute()) return std::nullopt;
  const fs::path canonical = fs::canonical(named, ec);
  if (ec || canonical != fs::path(program)) return std::nullopt;
  return Grant{file.string(), split(wayland, ",;"), split(dbus, ",;")};
}

}  // namespace

std::vector<std::string> application_folders() {
  std::vector<std::string> out;
  std::string home = env("XDG_DATA_HOME");
  if (home.empty() && !env("HOME").empty()) home = env("HOME") + "/.local/share";
  if (!home.empty()) out.push_back(home + "/applications");
  std::string dirs = env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (const auto& d : split(dirs, ":")) out.push_back(d + "/applications");
  return out;
}

std::optional<Grant> find_grant(const std::string& program, const std::vector<std::string>& folders) {
  std::size_t seen = 0;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && seen < kMaxFiles; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code e2;
      if (entry.path().extension() != ".desktop" || !entry.is_regular_file(e2)) continue;
      ++seen;
      if (entry.file_size(e2) > kMaxFileSize || e2) continue;
      if (auto g = read_grant(entry.path(), program)) return g;
    }
  }
  return std::nullopt;
}

std::string own_executable() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof self) return {};
  return std::string(self, static_cast<std::size_t>(n));
}

std::string installed_desktop_file() { return LIN_QUORL_KWIN_DESKTOP_FILE; }

std::string authorisation_hint() {
  const std::string exe = support::message_text(own_executable());
  if (own_executable() == LIN_QUORL_INSTALLED_BUS) {
    return "KWin grants it only to a program that a desktop file names, and " + installed_desktop_file() +
           ", which names " + exe + ", is missing: reinstall kelto";
  }
  return "KWin grants it only to a program that a desktop file names, as " + installed_desktop_file() + " names " +
         LIN_QUORL_INSTALLED_BUS + ": for " + exe + ", put a copy of that file with Exec=" + exe +
         " in ~/.local/share/applications";
}

}  // namespace kelto::lin_quorl::kde
