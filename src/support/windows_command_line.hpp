#pragma once
// The command line of a Windows process: one string that the child splits into its arguments
// by the rules of CommandLineToArgvW (and of the C runtime's own start-up, which agree for
// everything written here). Pure text work, so that it is checked on every system.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::support {

// One argument quoted so that the child reads it back exactly: left bare when it is not empty
// and holds no space, tab, newline, vertical tab or double quote; otherwise in double quotes,
// with each quote escaped by a backslash and the backslashes before a quote (or before the
// closing quote) doubled. Nothing else is special to the child: `&|^%<>` are cmd.exe's, and no
// shell reads this line.
void append_windows_argument(std::string& line, std::string_view arg);

// The whole line for `program` and `args`, as UTF-8: the program name in double quotes (its
// rules have no escapes, so a name with a double quote cannot be written and is refused), then
// each argument. A NUL in any word is refused too: the line could not carry it.
std::expected<std::string, std::string> windows_command_line(std::string_view program,
                                                             const std::vector<std::string>& args);

}  // namespace kelto::support
