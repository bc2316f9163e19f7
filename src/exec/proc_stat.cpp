#include "exec/proc_stat.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "support/sys.hpp"

namespace kelto::exec {

std::optional<ProcStat> proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = support::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name may hold anything, parentheses too: the fields start after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 of the file
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (fields.size() < 20) {
    const auto from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) break;
    rest.remove_prefix(from);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  ProcStat st;
  auto number = [](std::string_view f, auto& v) {
    return std::from_chars(f.data(), f.data() + f.size(), v).ec == std::errc();
  };
  if (fields.size() < 20 || fields[0].size() != 1 || !number(fields[2], st.group) || !number(fields[3], st.session) ||
      !number(fields[19], st.start)) {
    return std::nullopt;
  }
  st.state = fields[0][0];
  return st;
}

}  // namespace kelto::exec
