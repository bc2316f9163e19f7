// Finding programs on Windows: PATH, then the install folder (%ProgramFiles%\kelto); a program
// is a regular file named *.exe, and ".exe" is added to a name without an extension.

#include <cwctype>

#include "exec/backend.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::exec::backend {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_extension(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

bool ends_with_exe(std::string_view path) {
  if (path.size() < 4) return false;
  const auto ext = path.substr(path.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
}

// The components of a path without empty and "." ones, each in the case Windows compares
// names in; the root ("C:", "\\" for a share or a path from the drive's root) kept apart.
std::vector<std::wstring> components(const std::string& p, std::wstring& root) {
  std::size_t i = 0;
  root.clear();
  if (p.size() >= 2 && p[1] == ':') {
    root = support::utf16(p.substr(0, 2));
    i = 2;
  }
  if (i < p.size() && is_separator(p[i])) root += L'\\';
  std::vector<std::wstring> out;
  while (i <= p.size()) {
    std::size_t j = i;
    while (j < p.size() && !is_separator(p[j])) ++j;
    const std::string part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(support::utf16(part));
    i = j + 1;
  }
  auto upper = [](std::wstring s) {
    if (!s.empty()) ::CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  root = upper(root);
  for (auto& c : out) c = upper(std::move(c));
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (is_separator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

}  // namespace

bool is_executable_file(const std::string& path) { return ends_with_exe(path) && support::is_regular_file(path); }

bool same_path(const std::string& a, const std::string& b) {
  std::wstring root_a, root_b;
  const auto ca = components(a, root_a);
  const auto cb = components(b, root_b);
  return root_a == root_b && ca == cb;
}

std::vector<std::string> PathLocator::search_dirs() {
  std::vector<std::string> dirs;
  if (auto path = support::env_var("PATH")) {
    std::string_view rest(*path);
    for (;;) {
      const auto semi = rest.find(';');
      std::string dir(rest.substr(0, semi));
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      // An empty entry would be the working folder, which is never searched.
      if (!dir.empty()) dirs.push_back(std::move(dir));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (auto programs = support::env_var("ProgramFiles"); programs && !programs->empty()) {
    std::string dir = join(*programs, "kelto");
    bool seen = false;
    for (const auto& d : dirs) seen = seen || same_path(d, dir);
    if (!seen) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::optional<std::string> PathLocator::locate(const std::vector<std::string>& names) const {
  for (const auto& dir : search_dirs()) {
    for (const auto& name : names) {
      std::string candidate = join(dir, has_extension(name) ? name : name + ".exe");
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string install_hint() { return "%ProgramFiles%\\kelto"; }

std::string absolute_example(const std::string& name) { return "C:\\path\\to\\" + name + ".exe"; }

}  // namespace kelto::exec::backend
