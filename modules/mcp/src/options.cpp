#include "options.hpp"

#include <algorithm>
#include <charconv>

#include "support/text.hpp"
#include "tools.hpp"

namespace kelto::mcp {

const char* const kUsage =
    "kelto-mcp \xe2\x80\x94 the fleet's desktops as MCP tools, over standard input and output\n"
    "\n"
    "usage: kelto mcp [--local] [--peer NAME]... [--timeout S] [--jobs N]\n"
    "                 [--confirm[=TOOL,...]] [--log-text]\n"
    "\n"
    "  --local        allow this machine (the tools call it \"local\")\n"
    "  --peer NAME    allow a peer of the peers file (repeatable)\n"
    "  --timeout S    deadline of one tool call, 1-3600 seconds (default 60)\n"
    "  --jobs N       tool calls running at once, on different machines, 1-64 (default 4)\n"
    "  --confirm      ask the user, through the client, before every call that acts;\n"
    "                 --confirm=click,type asks before those tools only. A client that\n"
    "                 cannot ask gets those calls refused\n"
    "  --log-text     keep typed text in the audit file (by default only its length)\n"
    "\n"
    "Nothing is allowed by default. Every call is one `kelto drive` run (with --node for a\n"
    "peer): signed, checked by the peer's keltod, and subject to its sleep policy; a peer\n"
    "is reached over one SSH connection, kept while the server runs. Every call is\n"
    "recorded, one JSON line each, in <fleet home>/mcp/audit.jsonl.\n"
    "Standard output carries the protocol only; messages go to standard error.\n";

namespace {

std::expected<long, std::string> number(const std::vector<std::string>& args, std::size_t& i, long min, long max) {
  const std::string& flag = args[i];
  if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
  const std::string& text = args[++i];
  long v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < min || v > max) {
    return std::unexpected(flag + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                           ", not " + support::quoted_literal(text));
  }
  return v;
}

}  // namespace

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Serve s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return ShowHelp{};
    if (a == "--version") return ShowVersion{};
    if (a == "--local") {
      s.local = true;
    } else if (a == "--peer") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(std::string("--peer needs a peer name"));
      const std::string& name = args[++i];
      if (std::ranges::find(s.peers, name) == s.peers.end()) s.peers.push_back(name);
    } else if (a == "--timeout") {
      auto v = number(args, i, 1, 3600);
      if (!v) return std::unexpected(v.error());
      s.timeout = std::chrono::seconds(*v);
    } else if (a == "--confirm") {
      for (const auto& t : tool_defs()) {
        if (!t.read_only && t.on_machine) s.confirm.insert(t.name);
      }
    } else if (a.starts_with("--confirm=")) {
      std::string_view rest = std::string_view(a).substr(10);
      for (;;) {
        const auto comma = rest.find(',');
        const std::string name(rest.substr(0, comma));
        const ToolDef* tool = find_tool(name);
        if (tool == nullptr || !tool->on_machine) {
          std::string names;
          for (const auto& t : tool_defs()) {
            if (t.on_machine) names += (names.empty() ? "" : ", ") + t.name;
          }
          return std::unexpected("--confirm names a tool that runs on a machine (" + names + "), not " +
                                 support::quoted_literal(name));
        }
        s.confirm.insert(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (a == "--log-text") {
      s.log_text = true;
    } else if (a == "--jobs") {
      auto v = number(args, i, 1, 64);
      if (!v) return std::unexpected(v.error());
      s.jobs = static_cast<std::size_t>(*v);
    } else {
      return std::unexpected("unknown argument " + support::quoted_literal(a) + " (see kelto mcp --help)");
    }
  }
  return s;
}

}  // namespace kelto::mcp
