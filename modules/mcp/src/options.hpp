#pragma once
// The command line of kelto-mcp: which machines it may drive, and how.

#include <chrono>
#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kelto::mcp {

// Serve over standard input and output.
struct Serve {
  bool local = false;
  std::vector<std::string> peers;  // as given, each once, in order
  std::chrono::seconds timeout{60};
  std::size_t jobs = 4;
  // The tools that ask the user before each call (--confirm: every tool that acts).
  std::set<std::string> confirm;
  // The audit trail keeps typed text as it was, not only its length.
  bool log_text = false;
};
struct ShowHelp {};
struct ShowVersion {};

using Options = std::variant<Serve, ShowHelp, ShowVersion>;

// Parses the arguments (without the program name); the error is a usage message.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

// The help text, ending in a line feed.
extern const char* const kUsage;

}  // namespace kelto::mcp
