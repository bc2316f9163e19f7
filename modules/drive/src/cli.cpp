#include "cli.hpp"

#include "support/text.hpp"

namespace kelto::drive {

const std::string_view kDescription =
    "drive \u2014 desktop automation for this OS: `kelto drive <anything>` passes straight through to mac-quorl "
    "(macOS) / lin-quorl (Linux) / win-quorl (Windows), local or --node <peer>; `doctor` reports what is "
    "installed and operable";

const std::string_view kHelp =
    "kelto-drive \u2014 desktop/GUI automation, passed through to this OS's driver\n"
    "\n"
    "usage:\n"
    "  kelto drive <anything\u2026>                exec mac-quorl (macOS) / lin-quorl (Linux) /\n"
    "                                         win-quorl (Windows), verbatim\n"
    "  kelto drive --node <peer> <anything\u2026>  the same, on a peer, over kelto's SSH exec\n"
    "  kelto drive doctor [--node N] [--json] which backend is installed, where, and operable?\n"
    "  kelto drive -- <anything\u2026>             pass everything through, including `doctor`\n"
    "  kelto drive --describe                 one-line module summary\n"
    "\n"
    "kelto does NOT model the backend's commands. Whatever you type after kelto's own\n"
    "flags is the backend's argv, unread and unmodified \u2014 so `kelto drive --help` is\n"
    "kelto's help, while `kelto drive help --all` is the backend's. Run\n"
    "`mac-quorl help --all` / `lin-quorl help` / `win-quorl help` for the real surface.\n"
    "\n"
    "options (before the command):\n"
    "      --node PEER      run on a peer from ~/.config/kelto/peers.json\n"
    "      --timeout S      hard deadline for a --node run, 1-3600 (default 120)\n"
    "      --print-command  print what would run, and exit\n"
    "\n"
    "exit codes are the backend's own (0 ok \u00b7 1 fail \u00b7 2 usage \u00b7 3 biometric gate \u00b7\n"
    "4 unsupported/not available); kelto adds no meanings of its own.\n"
    "\n"
    "terminal panes are NOT here: `kelto wez send|read|spawn|\u2026` owns them natively and\n"
    "cross-OS (--peer aware). Both backends also ship `wez`, which is why it was\n"
    "extracted into kelto in the first place \u2014 use `kelto drive -- wez \u2026` if you\n"
    "specifically want the backend's copy.\n"
    "\n"
    "env:\n"
    "  KELTO_DRIVE_BACKEND  absolute path to a backend binary, overriding resolution\n"
    "  KELTO_PEERS          peer config for --node (default ~/.config/kelto/peers.json)";

namespace {

constexpr std::string_view kMissingCommand =
    "missing command \u2014 e.g. `kelto drive apps`, `kelto drive doctor`; `--help` for kelto's flags, "
    "`mac-quorl help --all` / `lin-quorl help` for the real command surface";

constexpr std::string_view kServeLocalNeedsCommand =
    "--serve-local needs a command after `--`, e.g. `--serve-local -- check`";

UsageError usage(std::string_view message) { return UsageError{std::string(message)}; }

// An unsigned 64-bit decimal: optional "+", one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::expected<Invocation, UsageError> parse_serve_local(const std::vector<std::string>& args) {
  ServeLocal out;
  std::size_t i = 1;
  bool dashdash = false;
  while (i < args.size()) {
    const std::string& flag = args[i];
    if (flag == "--") {
      dashdash = true;
      ++i;
      break;
    }
    const bool has_value = i + 1 < args.size();
    if (flag == "--timeout") {
      auto t = parse_timeout(has_value ? std::optional<std::string_view>(args[i + 1]) : std::nullopt);
      if (!t) return std::unexpected(UsageError{t.error()});
      out.timeout = *t;
    } else if (flag == "--actor" || flag == "--nonce" || flag == "--sig") {
      if (!has_value) break;  // a trailing value flag leaves its field unset and ends the flags
      auto& field = flag == "--actor" ? out.actor : flag == "--nonce" ? out.nonce : out.sig;
      field = args[i + 1].empty() ? std::nullopt : std::optional<std::string>(args[i + 1]);
    } else if (flag == "--issued-at") {
      if (!has_value) break;
      out.issued_at = parse_u64(args[i + 1]);
    } else {
      return std::unexpected(
          UsageError{"--serve-local takes --actor/--issued-at/--nonce/--sig/--timeout then `-- <command\u2026>`, got " +
                     support::quoted_literal(flag)});
    }
    i += 2;
  }
  if (!dashdash || i >= args.size()) return std::unexpected(usage(kServeLocalNeedsCommand));
  out.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string unknown_flag(const std::string& arg) {
  return "unknown flag " + arg +
         " before the command \u2014 kelto's own flags are --node/--timeout/--print-command/--describe/--help. "
         "Backend flags go after the command (`kelto drive click --app Safari`), or use `kelto drive -- " +
         arg + " \u2026` to pass this straight through.";
}

}  // namespace

std::expected<Seconds, std::string> parse_timeout(const std::optional<std::string_view>& value) {
  if (!value) return std::unexpected(std::string("--timeout needs a value in seconds"));
  const auto n = parse_u64(*value);
  if (!n) return std::unexpected("--timeout " + support::quoted_literal(*value) + " is not a whole number of seconds");
  if (*n < 1 || *n > 3600) return std::unexpected("--timeout must be 1-3600 seconds, got " + std::to_string(*n));
  return Seconds(static_cast<Seconds::rep>(*n));
}

std::expected<Invocation, UsageError> parse(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(usage(kMissingCommand));
  if (args[0] == "--serve-local") return parse_serve_local(args);
  if (args[0] == "--serve-ssh") {
    if (args.size() > 1) {
      return std::unexpected(usage("--serve-ssh takes nothing more: the client's command comes in SSH_ORIGINAL_COMMAND"));
    }
    return ServeSsh{};
  }

  std::optional<std::string> peer;
  Seconds timeout = kDefaultTimeout;
  bool print_command = false;
  bool passthrough = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--describe") return Describe{};
    if (a == "--help" || a == "-h") return Help{};
    if (a == "--print-command") {
      print_command = true;
    } else if (a == "--node" || a == "--peer") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(usage("--node needs a peer name"));
      peer = args[++i];
    } else if (a.starts_with("--node=") || a.starts_with("--peer=")) {
      peer = a.substr(7);
    } else if (a == "--timeout") {
      auto t = parse_timeout(i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt);
      if (!t) return std::unexpected(UsageError{t.error()});
      timeout = *t;
      ++i;
    } else if (a.starts_with("--timeout=")) {
      auto t = parse_timeout(std::string_view(a).substr(10));
      if (!t) return std::unexpected(UsageError{t.error()});
      timeout = *t;
    } else if (a == "--") {
      passthrough = true;
      ++i;
      break;
    } else if (a.empty() || a == "-" || !a.starts_with('-')) {
      break;
    } else {
      return std::unexpected(UsageError{unknown_flag(a)});
    }
  }
  if (i >= args.size()) return std::unexpected(usage(kMissingCommand));

  if (!passthrough && args[i] == "doctor") {
    DoctorRequest d{peer, timeout, false};
    for (std::size_t k = i + 1; k < args.size(); ++k) {
      if (args[k] != "--json") {
        return std::unexpected(UsageError{
            "unknown option " + args[k] +
            " for `doctor` (--json; --node goes before it). If you meant a backend command called doctor, use "
            "`kelto drive -- doctor \u2026`"});
      }
      d.json = true;
    }
    return d;
  }
  Run run;
  run.peer = std::move(peer);
  run.timeout = timeout;
  run.print_command = print_command;
  run.passthrough = passthrough;
  run.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return run;
}

std::optional<PaneRedirect> pane_redirect(const Run& run) {
  if (run.passthrough) return std::nullopt;
  const auto& first = run.command.front();
  if (first == "wez" || first == "agents") return PaneRedirect{first};
  return std::nullopt;
}

std::string PaneRedirect::display() const {
  return "`kelto drive " + word +
         "` is a redirect, not a failure: WezTerm panes were extracted out of BOTH backends into kelto itself "
         "\u2014 use `kelto wez` (send|list|read|key|spawn|split|focus|kill|title|register|roster, --peer for "
         "another machine), which is native and cross-OS. Both backends still ship `" +
         word + "`; run `kelto drive -- " + word + " \u2026` if you specifically want the backend's copy.";
}

}  // namespace kelto::drive
