#pragma once
// How this system writes a path: the separator it joins folders with, and the variable that
// names the user's own folder (HOME on POSIX, USERPROFILE on Windows).

#include <string>
#include <string_view>

namespace kelto::support {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kUserHomeVariable = "USERPROFILE";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kUserHomeVariable = "HOME";
#endif

// `dir` and `name` joined by the separator (none added when `dir` ends in one; on Windows '/'
// counts as one too); `name` alone when `dir` is empty.
inline std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  if (last == kPathSeparator || last == '/') return dir + name;
  return dir + kPathSeparator + name;
}

// Whether `path` names a folder, rather than being a bare name: it holds a separator (on
// Windows '/', '\\' or a drive's ':').
inline bool has_folder(std::string_view path) {
#if defined(_WIN32)
  return path.find_first_of("/\\:") != std::string_view::npos;
#else
  return path.find('/') != std::string_view::npos;
#endif
}

}  // namespace kelto::support
