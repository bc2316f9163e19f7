// Finding programs on POSIX: PATH and the usual folders, and an execute bit.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "exec/backend.hpp"

namespace kelto::exec::backend {

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

namespace {

// Normal components of a path: "" and "." dropped; whether it is absolute is kept apart.
std::vector<std::string_view> components(std::string_view p, bool& absolute) {
  absolute = p.starts_with('/');
  std::vector<std::string_view> out;
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const auto part = p.substr(i, j - i);
    // A leading "." in a relative path is kept ("./x" differs from "x" only in form; keep it
    // the way the standard path comparison does: CurDir only counts at the start).
    if (!part.empty() && !(part == "." && !(first && !absolute))) out.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) {
  bool abs_a, abs_b;
  const auto ca = components(a, abs_a);
  const auto cb = components(b, abs_b);
  return abs_a == abs_b && ca == cb;
}

std::vector<std::string> PathLocator::search_dirs() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  auto append_once = [&dirs](std::string dir) {
    for (const auto& d : dirs) {
      if (same_path(d, dir)) return;
    }
    dirs.push_back(std::move(dir));
  };
  if (const char* home = std::getenv("HOME")) append_once(join(home, ".local/bin"));
  append_once("/usr/local/bin");
  append_once("/opt/homebrew/bin");
  return dirs;
}

std::optional<std::string> PathLocator::locate(const std::vector<std::string>& names) const {
  for (const auto& dir : search_dirs()) {
    for (const auto& name : names) {
      std::string candidate = join(dir, name);
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string install_hint() { return "~/.local/bin"; }

std::string absolute_example(const std::string& name) { return "/abs/path/to/" + name; }

}  // namespace kelto::exec::backend
