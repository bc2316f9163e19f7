// Finding and starting kelto-<word> on POSIX: beside the executable (/proc/self/exe), then on
// PATH, by execv.

#include "dispatch.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::dispatch {

namespace {

constexpr std::string_view kPrefix = "kelto-";

// The directory part of `path` ("" when it has no "/", "/" for a file at the root).
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace


std::vector<std::string> search_dirs(const char* argv0, const char* path_env) {
  std::vector<std::string> dirs;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  std::string beside;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof self) {
    beside = parent_of(std::string_view(self, static_cast<std::size_t>(n)));
  } else if (argv0 != nullptr) {
    beside = parent_of(argv0);
  }
  if (!beside.empty()) dirs.push_back(std::move(beside));
  if (path_env != nullptr) {
    std::string_view rest(path_env);
    while (true) {
      const auto colon = rest.find(':');
      const auto entry = rest.substr(0, colon);
      if (!entry.empty()) dirs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::vector<std::string> known_words(const std::vector<std::string>& dirs) {
  std::vector<std::string> words;
  for (const auto& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (!name.starts_with(kPrefix)) continue;
      const auto word = name.substr(kPrefix.size());
      if (valid_word(word) && is_executable_file(dir + "/" + std::string(name))) words.emplace_back(word);
    }
    ::closedir(d);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}


std::optional<int> run_word(std::string_view word, int argc, char** argv, const std::vector<std::string>& dirs) {
  (void)argc;
  int denied = 0;
  std::string denied_path;
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + std::string(kPrefix) + std::string(word);
    // The found program sees its own path as argv[0] and every argument after the word.
    argv[1] = path.data();
    ::execv(path.c_str(), argv + 1);
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) continue;
    if (err == EACCES) {
      // Like execvp: keep looking, and report the refusal only if nothing else runs. A
      // directory of that name is no command at all, as in the listing.
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (denied == 0) {
        denied = err;
        denied_path = std::move(path);
      }
      continue;
    }
    support::write_stderr("kelto: could not run " + path + ": " + support::os_error_text(err) + "\n");
    return 1;
  }
  if (denied != 0) {
    support::write_stderr("kelto: could not run " + denied_path + ": " + support::os_error_text(denied) + "\n");
    return 1;
  }
  return std::nullopt;
}

}  // namespace kelto::dispatch
