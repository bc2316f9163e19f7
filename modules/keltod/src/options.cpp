#include "options.hpp"

#include <charconv>

#include "config/home.hpp"
#include "support/text.hpp"

namespace kelto::keltod {

namespace {

// A whole number of seconds from 1 to a day; anything else is refused.
std::optional<std::uint64_t> seconds(const std::string& text) {
  std::uint64_t v = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v == 0 || v > 86'400) return std::nullopt;
  return v;
}

}  // namespace

std::string usage_text() {
  return "usage: keltod [--home DIR] [--allowed-signers FILE] [--allow-unsigned] [--skew SECONDS]\n"
         "              [--run-timeout SECONDS] [--once]\n"
         "       keltod check [the same flags]\n"
         "       keltod install [the same flags] | keltod uninstall   (Windows)\n"
         "\n"
         "Serves the drive channel of the fleet home: runs this machine's desktop backend for the\n"
         "requests that `kelto drive --node` sends here, after checking their signatures.\n"
         "\n"
         "  --home DIR             the fleet home (default: KELTO_HOME, else ~/.kelto)\n"
         "  --allowed-signers FILE who may drive this desktop (default: <home>/config/allowed_signers)\n"
         "  --allow-unsigned       also serve requests without a signature\n"
         "  --skew SECONDS         how far a request's issue time may lie from this clock (default 300)\n"
         "  --run-timeout SECONDS  how long the backend may run before it is killed (default 110)\n"
         "  --once                 serve what is pending, then exit\n"
         "  check                  report whether this machine is ready to be driven (exit 0 or 4)\n"
         "  install                start keltod, with these flags, at this user's logon (a scheduled task)\n"
         "  uninstall              remove that task\n";
}

std::expected<Invocation, std::string> parse_args(const std::vector<std::string>& args) {
  Invocation inv;
  std::size_t i = 0;
  if (!args.empty() && (args[0] == "check" || args[0] == "install" || args[0] == "uninstall")) {
    inv.mode = args[0] == "check"     ? Invocation::Mode::Check
               : args[0] == "install" ? Invocation::Mode::Install
                                      : Invocation::Mode::Uninstall;
    i = 1;
  }
  if (inv.mode == Invocation::Mode::Install) inv.serve_args.assign(args.begin() + 1, args.end());
  if (inv.mode == Invocation::Mode::Uninstall && args.size() > 1) {
    return std::unexpected("uninstall takes no arguments, not " + support::quoted_literal(args[1]));
  }
  for (; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return std::unexpected("missing value after " + flag);
      return args[++i];
    };
    auto no_value = [&]() -> std::optional<std::string> {
      if (inline_value) return flag + " takes no value";
      return std::nullopt;
    };
    if (flag == "--help" || flag == "-h") {
      if (auto e = no_value()) return std::unexpected(*e);
      inv.mode = Invocation::Mode::Help;
    } else if (flag == "--home" || flag == "--allowed-signers") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(flag + " needs a path");
      (flag == "--home" ? inv.options.home : inv.options.allowed_signers) = *v;
    } else if (flag == "--skew" || flag == "--run-timeout") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto s = seconds(*v);
      if (!s) {
        return std::unexpected(flag + " wants whole seconds from 1 to 86400, not " + support::quoted_literal(*v));
      }
      (flag == "--skew" ? inv.options.skew_s : inv.options.run_timeout_s) = *s;
    } else if (flag == "--allow-unsigned") {
      if (auto e = no_value()) return std::unexpected(*e);
      inv.options.allow_unsigned = true;
    } else if (flag == "--once") {
      if (auto e = no_value()) return std::unexpected(*e);
      inv.options.once = true;
    } else {
      return std::unexpected("unknown argument " + support::quoted_literal(args[i]));
    }
  }
  return inv;
}

std::expected<Paths, std::string> resolve_paths(const Options& options) {
  std::optional<std::string> home = options.home;
  if (!home) home = config::home::home_base_live();
  if (!home) {
    return std::unexpected(std::string(
        "no fleet home on this machine (KELTO_HOME is unset and ~/.kelto is not a directory), so there is no "
        "drive channel to serve. Run `kelto init` here first, or `mkdir -m 700 ~/.kelto`, or pass --home DIR."));
  }
  Paths p;
  p.home = *home;
  p.allowed_signers = options.allowed_signers.value_or(*home + "/config/allowed_signers");
  return p;
}

}  // namespace kelto::keltod
