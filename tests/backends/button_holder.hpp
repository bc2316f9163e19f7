#pragma once
// The processes that keep a button down between runs (the holders that lin-quorl's mouse down
// starts) of one session: told by their command line and their runtime folder.

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelto::testing {

// The words of /proc/PID/FILE, split at its NULs (cmdline, environ).
inline std::vector<std::string> proc_words(const std::string& pid, const char* file) {
  std::ifstream in("/proc/" + pid + "/" + file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The holders running with XDG_RUNTIME_DIR `runtime_dir`.
inline std::vector<pid_t> button_holders(const std::string& runtime_dir) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto argv = proc_words(pid, "cmdline");
    if (argv.size() < 3 || argv[1] != "mouse" || argv[2] != "hold") continue;
    for (const auto& v : proc_words(pid, "environ")) {
      if (v == "XDG_RUNTIME_DIR=" + runtime_dir) out.push_back(static_cast<pid_t>(std::atol(pid.c_str())));
    }
  }
  ::closedir(proc);
  return out;
}

// The sockets of the holders of the session with XDG_RUNTIME_DIR `runtime_dir` (a holder that
// ended without letting go in order leaves its socket behind).
inline std::vector<std::string> holder_sockets(const std::string& runtime_dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir((runtime_dir + "/lin-quorl").c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.starts_with("button-held-") && !name.ends_with(".released")) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Whether process `pid` is gone (a zombie counts as gone: it holds nothing).
inline bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

}  // namespace kelto::testing
