#include "exec/backend.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::backend {

Os Os::current() {
#if defined(__APPLE__)
  return Os{Kind::Mac, {}};
#elif defined(__linux__)
  return Os{Kind::Linux, {}};
#elif defined(_WIN32)
  return Os{Kind::Windows, {}};
#elif defined(__FreeBSD__)
  return Os{Kind::Other, "freebsd"};
#elif defined(__OpenBSD__)
  return Os{Kind::Other, "openbsd"};
#elif defined(__NetBSD__)
  return Os{Kind::Other, "netbsd"};
#else
  return Os{Kind::Other, "unknown"};
#endif
}

std::string Os::backend_name() const {
  switch (kind) {
    case Kind::Mac: return "mac-quorl";
    case Kind::Linux: return "lin-quorl";
    case Kind::Windows: return "win-quorl";
    case Kind::Other: break;
  }
  return {};
}

std::string Os::label() const {
  switch (kind) {
    case Kind::Mac: return "macos";
    case Kind::Linux: return "linux";
    case Kind::Windows: return "windows";
    case Kind::Other: break;
  }
  return other;
}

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

std::string ResolveError::display() const {
  if (const auto* e = std::get_if<NoBackend>(&value)) {
    return "there is no desktop-automation backend for " + e->os +
           ": `kelto drive` runs mac-quorl on macOS and lin-quorl on Linux. Drive a machine that has one with "
           "`kelto drive --node <peer> \u2026`.";
  }
  if (const auto* e = std::get_if<NotInstalled>(&value)) {
    return "`" + e->backend + "` is not installed (the " + e->label +
           " desktop driver): put it on PATH or in ~/.local/bin, or set KELTO_DRIVE_BACKEND=/abs/path/to/" +
           e->backend + ". `kelto drive --node <peer> \u2026` drives a machine that has one.";
  }
  const auto& e = std::get<NotExecutable>(value);
  return "KELTO_DRIVE_BACKEND=" + support::message_text(e.path) + " is not an executable file";
}

std::expected<ResolvedBackend, ResolveError> resolve(const Os& os, const Locator& locator,
                                                     const std::optional<std::string>& override_path) {
  if (os.kind == Os::Kind::Other) return std::unexpected(ResolveError{NoBackend{os.other}});
  const std::string name = os.backend_name();
  if (override_path) {
    if (is_executable_file(*override_path)) return ResolvedBackend{*override_path, name, true};
    return std::unexpected(ResolveError{NotExecutable{support::decode_lossy(*override_path)}});
  }
  if (auto found = locator.locate({name})) return ResolvedBackend{std::move(*found), name, false};
  return std::unexpected(ResolveError{NotInstalled{name, os.label()}});
}

}  // namespace kelto::exec::backend
