#include "cli.hpp"

#include <gtest/gtest.h>

namespace kelto::drive {
namespace {

// A compact rendering of a parse result, so a table can state each case in one line.
std::string show(const std::expected<Invocation, UsageError>& r) {
  if (!r) return "usage: " + r.error().message;
  auto words = [](const std::vector<std::string>& w) {
    std::string s = "[";
    for (std::size_t i = 0; i < w.size(); ++i) s += (i ? "|" : "") + w[i];
    return s + "]";
  };
  return std::visit(
      [&](const auto& inv) -> std::string {
        using T = std::decay_t<decltype(inv)>;
        if constexpr (std::is_same_v<T, Describe>) {
          return "describe";
        } else if constexpr (std::is_same_v<T, Help>) {
          return "help";
        } else if constexpr (std::is_same_v<T, DoctorRequest>) {
          return "doctor peer=" + inv.peer.value_or("-") + " t=" + std::to_string(inv.timeout.count()) +
                 (inv.json ? " json" : "");
        } else if constexpr (std::is_same_v<T, Run>) {
          return "run peer=" + inv.peer.value_or("-") + " t=" + std::to_string(inv.timeout.count()) +
                 (inv.print_command ? " print" : "") + (inv.passthrough ? " pass" : "") + " " + words(inv.command);
        } else if constexpr (std::is_same_v<T, ServeSsh>) {
          return "serve-ssh";
        } else {
          return "serve actor=" + inv.actor.value_or("-") +
                 " at=" + (inv.issued_at ? std::to_string(*inv.issued_at) : "-") + " nonce=" + inv.nonce.value_or("-") +
                 " sig=" + inv.sig.value_or("-") + " t=" + std::to_string(inv.timeout.count()) + " " +
                 words(inv.command);
        }
      },
      *r);
}

const std::string kMissing =
    "usage: missing command \u2014 e.g. `kelto drive apps`, `kelto drive doctor`; `--help` for kelto's flags, "
    "`mac-quorl help --all` / `lin-quorl help` for the real command surface";
const std::string kServeNeeds = "usage: --serve-local needs a command after `--`, e.g. `--serve-local -- check`";

std::string unknown_flag(const std::string& a) {
  return "usage: unknown flag " + a +
         " before the command \u2014 kelto's own flags are --node/--timeout/--print-command/--describe/--help. "
         "Backend flags go after the command (`kelto drive click --app Safari`), or use `kelto drive -- " +
         a + " \u2026` to pass this straight through.";
}

TEST(Parse, FrontEndFlagsAndCommands) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, kMissing},
      {{"--node", "studio"}, kMissing},
      {{"--timeout", "30"}, kMissing},
      {{"--"}, kMissing},
      {{"apps"}, "run peer=- t=120 [apps]"},
      {{"click", "--app", "Safari"}, "run peer=- t=120 [click|--app|Safari]"},
      {{"click", "--help"}, "run peer=- t=120 [click|--help]"},
      {{"-"}, "run peer=- t=120 [-]"},
      {{"", "x"}, "run peer=- t=120 [|x]"},
      {{"--node", "studio", "--timeout", "+30", "--print-command", "apps"}, "run peer=studio t=30 print [apps]"},
      {{"--node", "-weird", "apps"}, "run peer=-weird t=120 [apps]"},
      {{"--node", "doctor", "apps"}, "run peer=doctor t=120 [apps]"},
      {{"--node=a", "--peer", "b", "apps"}, "run peer=b t=120 [apps]"},
      {{"--peer=", "apps"}, "run peer= t=120 [apps]"},
      {{"--node"}, "usage: --node needs a peer name"},
      {{"--peer", "", "apps"}, "usage: --node needs a peer name"},
      {{"--", "doctor"}, "run peer=- t=120 pass [doctor]"},
      {{"--", "--help"}, "run peer=- t=120 pass [--help]"},
      {{"--print-command", "--", "wez", "send"}, "run peer=- t=120 print pass [wez|send]"},
      {{"--timeout", "5", "--timeout=3600", "x"}, "run peer=- t=3600 [x]"},
      {{"--describe", "--bogus"}, "describe"},
      {{"--bogus", "--describe"}, unknown_flag("--bogus")},
      {{"--node", "n", "-h", "x"}, "help"},
      {{"--help", "--timeout", "0"}, "help"},
      {{"--timeout", "0", "--help"}, "usage: --timeout must be 1-3600 seconds, got 0"},
      {{"--json", "doctor"}, unknown_flag("--json")},
      {{"x", "--serve-local"}, "run peer=- t=120 [x|--serve-local]"},
      {{"--node", "n", "--serve-local", "x"}, unknown_flag("--serve-local")},
      {{"doctor"}, "doctor peer=- t=120"},
      {{"doctor", "--json", "--json"}, "doctor peer=- t=120 json"},
      {{"--print-command", "--node", "studio", "doctor"}, "doctor peer=studio t=120"},
      {{"doctor", "--node", "x"},
       "usage: unknown option --node for `doctor` (--json; --node goes before it). If you meant a backend command "
       "called doctor, use `kelto drive -- doctor \u2026`"},
      {{"Doctor"}, "run peer=- t=120 [Doctor]"},
      {{"--serve-ssh"}, "serve-ssh"},
      {{"--serve-ssh", "--", "apps"},
       "usage: --serve-ssh takes nothing more: the client's command comes in SSH_ORIGINAL_COMMAND"},
      {{"--node", "n", "--serve-ssh"}, unknown_flag("--serve-ssh")},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "<" + a + ">";
    EXPECT_EQ(show(parse(c.args)), c.want) << joined;
  }
}

TEST(Parse, TimeoutValues) {
  const struct {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"3600", "3600"},
      {"1", "1"},
      {"+30", "30"},
      {"007", "7"},
      {"3601", "--timeout must be 1-3600 seconds, got 3601"},
      {"0", "--timeout must be 1-3600 seconds, got 0"},
      {"+0", "--timeout must be 1-3600 seconds, got 0"},
      {"18446744073709551615", "--timeout must be 1-3600 seconds, got 18446744073709551615"},
      {"18446744073709551616", "--timeout \"18446744073709551616\" is not a whole number of seconds"},
      {"", "--timeout \"\" is not a whole number of seconds"},
      {"30s", "--timeout \"30s\" is not a whole number of seconds"},
      {"-5", "--timeout \"-5\" is not a whole number of seconds"},
      {" 5", "--timeout \" 5\" is not a whole number of seconds"},
      {"+", "--timeout \"+\" is not a whole number of seconds"},
      {"\t\"", "--timeout \"\\t\\\"\" is not a whole number of seconds"},
      {std::nullopt, "--timeout needs a value in seconds"},
  };
  for (const auto& c : cases) {
    auto t = parse_timeout(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(t ? std::to_string(t->count()) : t.error(), c.want) << c.value.value_or("<none>");
  }
  EXPECT_EQ(show(parse({"--timeout"})), "usage: --timeout needs a value in seconds");
  EXPECT_EQ(show(parse({"--timeout="})), "usage: --timeout \"\" is not a whole number of seconds");
}

TEST(Parse, ServeLocalGrammar) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--serve-local"}, kServeNeeds},
      {{"--serve-local", "--actor"}, kServeNeeds},
      {{"--serve-local", "--actor", "a"}, kServeNeeds},
      {{"--serve-local", "--"}, kServeNeeds},
      {{"--serve-local", "--actor", "studio", "--", "apps", "--x"}, "serve actor=studio at=- nonce=- sig=- t=120 [apps|--x]"},
      {{"--serve-local", "--actor", "", "--", "a"}, "serve actor=- at=- nonce=- sig=- t=120 [a]"},
      {{"--serve-local", "--issued-at", "+17", "--nonce", "n", "--sig", "--", "--", "x"},
       "serve actor=- at=17 nonce=n sig=-- t=120 [x]"},
      {{"--serve-local", "--issued-at", "5", "--issued-at", "soon", "--", "x"}, "serve actor=- at=- nonce=- sig=- t=120 [x]"},
      {{"--serve-local", "--actor", "a", "--actor", "b", "--timeout", "9", "--", "x"},
       "serve actor=b at=- nonce=- sig=- t=9 [x]"},
      {{"--serve-local", "--timeout", "0", "--", "x"}, "usage: --timeout must be 1-3600 seconds, got 0"},
      {{"--serve-local", "--timeout"}, "usage: --timeout needs a value in seconds"},
      {{"--serve-local", "check"},
       "usage: --serve-local takes --actor/--issued-at/--nonce/--sig/--timeout then `-- <command\u2026>`, got \"check\""},
      {{"--serve-local", "--actor", "a", "it's\n"},
       "usage: --serve-local takes --actor/--issued-at/--nonce/--sig/--timeout then `-- <command\u2026>`, got "
       "\"it's\\n\""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "<" + a + ">";
    EXPECT_EQ(show(parse(c.args)), c.want) << joined;
  }
}

TEST(PaneRedirect, OnlyExactWordsWithoutPassthrough) {
  auto first_word = [](std::vector<std::string> args) {
    auto r = parse(args);
    const auto* run = std::get_if<kelto::drive::Run>(&*r);
    return run != nullptr && pane_redirect(*run).has_value();
  };
  EXPECT_TRUE(first_word({"wez"}));
  EXPECT_TRUE(first_word({"wez", "send", "x"}));
  EXPECT_TRUE(first_word({"--node", "p", "agents"}));
  EXPECT_FALSE(first_word({"--", "wez"}));
  EXPECT_FALSE(first_word({"wezterm"}));
  EXPECT_FALSE(first_word({"Wez"}));
  EXPECT_FALSE(first_word({"apps", "wez"}));
  EXPECT_EQ(PaneRedirect{"agents"}.display(),
            "`kelto drive agents` is a redirect, not a failure: WezTerm panes were extracted out of BOTH backends "
            "into kelto itself \u2014 use `kelto wez` (send|list|read|key|spawn|split|focus|kill|title|register|"
            "roster, --peer for another machine), which is native and cross-OS. Both backends still ship `agents`; "
            "run `kelto drive -- agents \u2026` if you specifically want the backend's copy.");
}

}  // namespace
}  // namespace kelto::drive
