#pragma once
// The daemon's command line: `keltod [flags]` serves the drive channel, `keltod check [flags]`
// reports whether this machine is ready for a first remote drive, and on Windows `keltod install
// [flags]` and `keltod uninstall` register and remove the task that starts it at logon.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelto::keltod {

// The daemon's settings, as given on the command line.
struct Options {
  std::optional<std::string> home;             // --home; else the fleet home
  std::optional<std::string> allowed_signers;  // --allowed-signers; else <home>/config/allowed_signers
  bool allow_unsigned = false;
  std::uint64_t skew_s = 300;
  std::uint64_t run_timeout_s = 110;
  bool once = false;
};

// What the command line asks for.
struct Invocation {
  enum class Mode { Serve, Check, Install, Uninstall, Help } mode = Mode::Serve;
  Options options;
  // For install: the flags given after it, which the logon task gives keltod.
  std::vector<std::string> serve_args;
};

// The usage text, ending with a line feed.
std::string usage_text();

// Parses the arguments after the program name; the error is the usage message (exit 2).
std::expected<Invocation, std::string> parse_args(const std::vector<std::string>& args);

// The fleet home to serve, and the allowed-signers file: given, else defaulted. The error is
// the message for a machine without a fleet home (exit 1).
struct Paths {
  std::string home;
  std::string allowed_signers;
};
std::expected<Paths, std::string> resolve_paths(const Options& options);

}  // namespace kelto::keltod
