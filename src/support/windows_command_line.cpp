#include "support/windows_command_line.hpp"

namespace kelto::support {

void append_windows_argument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote doubled, and the quote itself escaped.
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Backslashes before the closing quote are doubled, so that it stays a closing quote.
  line.append(2 * backslashes, '\\');
  line += '"';
}

std::expected<std::string, std::string> windows_command_line(std::string_view program,
                                                             const std::vector<std::string>& args) {
  if (program.empty()) return std::unexpected(std::string("the program name is empty"));
  if (program.find('"') != std::string_view::npos) {
    return std::unexpected(std::string("a program name with a double quote cannot be written on a Windows command line"));
  }
  if (program.find('\0') != std::string_view::npos) return std::unexpected(std::string("the program name holds a NUL"));
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("an argument holds a NUL"));
    line += ' ';
    append_windows_argument(line, a);
  }
  return line;
}

}  // namespace kelto::support
