#include "daemon_lock.hpp"

#include <algorithm>

namespace kelto::keltod {

std::string held_by_other(std::string pid_text, const std::string& home) {
  while (!pid_text.empty() && (pid_text.back() == '\n' || pid_text.back() == '\r' || pid_text.back() == ' ')) {
    pid_text.pop_back();
  }
  // Whatever else is in the file is not shown: only a pid is ever written there.
  const bool number = !pid_text.empty() && pid_text.size() <= 10 &&
                      std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return "another keltod" + (number ? " (pid " + pid_text + ")" : std::string()) + " is serving " + home +
         "; stop it first";
}

}  // namespace kelto::keltod
