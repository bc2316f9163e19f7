// The peers file: strict reading, resolving a name, and where the file is looked for.

#include "exec/remote/peer_config.hpp"

#include <gtest/gtest.h>

#include "common/helpers.hpp"
#include "common/sshd.hpp"

namespace kelto::exec::remote {
namespace {

using testing::ScopedEnvVar;
using testing::TempDir;

// A document, a name to resolve, and what comes out: the target, or the error's display text
// (for parse errors only a part of it that must be there).
struct Case {
  std::string doc;
  std::string name;
  std::string expect;
};

// Runs one document through both stages, parsing and then resolving, and folds the three possible
// endings into one string so that a single table can hold them all. A parse failure returns before
// resolve is reached; a success gives the transport word, a space and the target, such as "ssh
// u@h".
std::string outcome(const Case& c) {
  // The second argument is just a label for messages here; the document comes from the string, and
  // src.json is not opened.
  auto config = PeerConfig::from_json_str(c.doc, "src.json");
  if (!config) return config.error().display();
  auto host = config->resolve(c.name);
  if (!host) return host.error().display();
  return std::string(host->transport == TransportKind::Ssh ? "ssh " : "mirevox ") + host->target;
}

// Covers what the parser lets pass and what it refuses. Unknown fields are skipped, even when
// repeated, and a repeated peer name keeps the last entry, while a repeated known field such as
// host or peers is an error. A null is accepted for an optional field but not for peers itself.
TEST(PeerConfigParse, DocumentsAndWhatTheyGive) {
  const std::string unknown_a =
      "unknown peer 'a' (known peers: []); peers are resolved from config, never guessed \u2014 add it under "
      "\"peers\" in src.json, e.g. {\"peers\":{\"a\":{\"host\":\"user@host\"}}}";
  const Case cases[] = {
      {"{}", "a", unknown_a},
      {R"({"peers":{}})", "a", unknown_a},
      {" \n{\"peers\":{}}\n\t ", "a", unknown_a},
      {R"({"peers":{"a":{"host":"u@h"}}})", "a", "ssh u@h"},
      {R"({"peers":{"a":{"host":"u@h","transport":"ssh","inbox":"/x","mirevox_code":null}}})", "a", "ssh u@h"},
      {R"({"peers":{"a":{"host":"u@h","inbox":null,"transport":null}}})", "a", "ssh u@h"},
      {R"({"x":[1,{"y":2}],"peers":{"a":{"host":"u@h","extra":{"z":null},"extra":3}},"x":true})", "a", "ssh u@h"},
      {"{\"peers\":{\"a\":{\"host\":\" \\t u@h \\n\"}}}", "a", "ssh u@h"},
      {"{\"peers\":{\"a\":{\"host\":\"\\u00a0u@h\\u3000\"}}}", "a", "ssh u@h"},
      {R"({"peers":{"a":{"host":"first@h"},"a":{"host":"second@h"}}})", "a", "ssh second@h"},
      {R"({"peers":{"a":{"host":"lower@h"},"A":{"host":"upper@h"}}})", "A", "ssh upper@h"},
      {R"({"peers":{"":{"host":"empty@h"}}})", "", "ssh empty@h"},
      {R"({"peers":{"b":{},"B":{},"a":{},"\u00e9":{}}})", "zz",
       "unknown peer 'zz' (known peers: [B, a, b, \u00e9]); peers are resolved from config, never guessed \u2014 "
       "add it under \"peers\" in src.json, e.g. {\"peers\":{\"zz\":{\"host\":\"user@host\"}}}"},
      // Resolution errors.
      {R"({"peers":{"a":{}}})", "a", "peer 'a' is misconfigured: transport 'ssh' requires \"host\": \"user@host\""},
      {R"({"peers":{"a":{"host":" \n "}}})", "a",
       "peer 'a' is misconfigured: transport 'ssh' requires \"host\": \"user@host\""},
      {R"({"peers":{"a":{"host":" -oProxyCommand=x"}}})", "a",
       "peer 'a' is misconfigured: host '-oProxyCommand=x' starts with '-' and would be parsed as an ssh option; "
       "use user@host"},
      {R"({"peers":{"a":{"host":"u@h x"}}})", "a",
       "peer 'a' is misconfigured: host \"u@h x\" contains whitespace/control characters; use a plain user@host "
       "destination"},
      {R"({"peers":{"a":{"host":"u@h\u0000"}}})", "a",
       "peer 'a' is misconfigured: host \"u@h\\0\" contains whitespace/control characters; use a plain user@host "
       "destination"},
      {R"({"peers":{"a":{"host":"u\"@\u001bh"}}})", "a",
       "peer 'a' is misconfigured: host \"u\\\"@\\u{1b}h\" contains whitespace/control characters; use a plain "
       "user@host destination"},
      {R"({"peers":{"a":{"host":"u@h\u0085x"}}})", "a",
       "peer 'a' is misconfigured: host \"u@h\\u{85}x\" contains whitespace/control characters; use a plain "
       "user@host destination"},
      // A host or a transport value that would drive the terminal is shown as a quoted literal.
      {R"({"peers":{"a":{"host":"-\u001b]0;title\u0007"}}})", "a",
       "peer 'a' is misconfigured: host \"-\\u{1b}]0;title\\u{7}\" starts with '-' and would be parsed as an ssh "
       "option; use user@host"},
      {R"({"peers":{"a":{"transport":"mirevox"}}})", "a",
       "peer 'a' is misconfigured: transport 'mirevox' requires \"mirevox_code\": \"<warp code>\""},
      {R"({"peers":{"a":{"transport":"mirevox","mirevox_code":"   "}}})", "a",
       "peer 'a' is misconfigured: transport 'mirevox' requires \"mirevox_code\": \"<warp code>\""},
      {R"({"peers":{"a":{"transport":"mirevox","mirevox_code":" warp-7 ","host":"-x"}}})", "a", "mirevox warp-7"},
      {R"({"peers":{"a":{"transport":"ssh","mirevox_code":"","host":"u@h"}}})", "a", "ssh u@h"},
      // Parse errors.
      {R"({"peers":null})", "a", "could not parse peer config src.json: invalid type: null, expected a map at line 1"},
      {R"("peers")", "a", "invalid type: string \"peers\", expected struct PeerConfigFile at line 1"},
      {R"([])", "a", "expected struct PeerConfigFile"},
      {R"({"peers":{"a":5}})", "a", "invalid type: integer `5`, expected struct PeerEntry at line 1"},
      {R"({"peers":{"a":{"inbox":5}}})", "a", "invalid type: integer `5`, expected a string at line 1"},
      {R"({"peers":{"a":{"host":["u@h"]}}})", "a", "expected a string"},
      {R"({"peers":{"a":{"transport":"SSH"}}})", "a", "unknown variant `SSH`, expected `ssh` or `mirevox` at line 1"},
      {R"({"peers":{"a":{"transport":1}}})", "a", "invalid type: integer `1`, expected variant identifier"},
      {R"({"peers":{"a":{"transport":"\u001b[2J"}}})", "a",
       "unknown variant \"\\u{1b}[2J\", expected `ssh` or `mirevox` at line 1"},
      {"{\"peers\":{\n  \"a\":{\"host\":\"u@h\",\n       \"host\":\"v@h\"}}}", "a",
       "could not parse peer config src.json: duplicate field `host` at line 3 column"},
      {R"({"peers":{},"peers":{}})", "a", "duplicate field `peers` at line 1"},
      {R"({"peers":{"a":{"host":"u@h"}}} x)", "a", "could not parse peer config src.json: "},
      {R"({"peers":{"a":{"host":"u@h"})", "a", "could not parse peer config src.json: "},
      {"{\"peers\":\n{\"a\":{\"host\":\"u@h\",}}}", "a", "line 2 column"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c);
    // The kind of check is picked from the wording of the expectation. Text with one of these four
    // fragments is taken as part of a parse error and searched for; anything else must equal the
    // whole result. A new row for a resolution error must therefore avoid these fragments, or it
    // would be held to the parse error prefix.
    if (c.expect.find("could not parse") != std::string::npos || c.expect.find("expected") != std::string::npos ||
        c.expect.find("duplicate") != std::string::npos || c.expect.find("line ") != std::string::npos) {
      EXPECT_TRUE(got.starts_with("could not parse peer config src.json: ")) << c.doc << "\n  gave: " << got;
      EXPECT_NE(got.find(c.expect), std::string::npos) << c.doc << "\n  gave: " << got;
      // Every parse error has to give a position, even where the row leaves it out of its expected
      // text.
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expect) << c.doc;
    }
  }
}

// Parsing stores entries as written and sorts them by the bytes of their names, so "Alpha" (A is
// 0x41) comes before "zeta" (z is 0x7A) although it stands second in the document. Trimming is
// left to resolve.
TEST(PeerConfigParse, PeerNamesListInByteOrderAndKeepTheirText) {
  auto config = PeerConfig::from_json_str(R"({"peers":{"zeta":{"host":" z@h ","inbox":"in"},"Alpha":{}}})", "s");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->peers().size(), 2u);
  EXPECT_EQ(config->peers().begin()->first, "Alpha");
  const PeerEntry& zeta = config->peers().at("zeta");
  EXPECT_EQ(zeta.host, " z@h ");  // stored untrimmed
  EXPECT_EQ(zeta.inbox, "in");
  EXPECT_EQ(config->source(), "s");
}

// Gives each test a temporary home directory and clears the two variables that would override it,
// so peers files of the person running the tests play no part. Tests then set a variable in an
// inner scope or write files under tmp_.
class PeerConfigLoad : public ::testing::Test {
 protected:
  // Must stay above home_: members are initialised in the order they are declared, and home_ takes
  // its value from this directory's path.
  TempDir tmp_;
  // Each test chooses these itself.
  ScopedEnvVar peers_{"KELTO_PEERS", std::nullopt};
  ScopedEnvVar kelto_home_{"KELTO_HOME", std::nullopt};
  ScopedEnvVar home_{"HOME", tmp_.path()};
};

// A value in KELTO_PEERS settles the choice of file. The valid file under the home directory is
// there to show that it is neither merged in nor used as a fallback, whether the named file is
// good, empty in name or missing.
TEST_F(PeerConfigLoad, ExplicitFileIsTheOnlyOneLooked_at) {
  testing::write_file(tmp_ / ".config/kelto/peers.json", R"({"peers":{"home":{"host":"u@h"}}})");
  testing::write_file(tmp_ / "explicit.json", R"({"peers":{"x":{"host":"x@h"}}})");
  {
    ScopedEnvVar set("KELTO_PEERS", tmp_ / "explicit.json");
    auto c = PeerConfig::load_default();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source(), tmp_ / "explicit.json");
    EXPECT_TRUE(c->resolve("x"));
    // The peer "home" exists in the default file, so finding it here would mean that both files
    // had been read.
    EXPECT_FALSE(c->resolve("home"));
  }
  {
    // Set but empty still counts as set: the empty path is opened and fails, which is why the
    // message has nothing between "config" and the colon.
    ScopedEnvVar set("KELTO_PEERS", "");
    auto c = PeerConfig::load_default();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "could not read peer config : No such file or directory (os error 2)");
  }
  {
    // A missing file is an error when it was named explicitly, unlike a missing file at the
    // default path, which gives an empty configuration.
    ScopedEnvVar set("KELTO_PEERS", tmp_ / "missing.json");
    auto c = PeerConfig::load_default();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is<ConfigRead>());
  }
}

// With no file the load succeeds with no peers, and the failure comes later, when a name is
// resolved. The source must still hold the path that was tried, because the message for an unknown
// peer tells the user to add the entry there.
TEST_F(PeerConfigLoad, NoFileAtTheDefaultPathIsAnEmptyConfiguration) {
  auto c = PeerConfig::load_default();
  ASSERT_TRUE(c) << c.error().display();
  const std::string path = tmp_ / ".config/kelto/peers.json";
  EXPECT_EQ(c->source(), path);
  auto r = c->resolve("lab box");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "unknown peer 'lab box' (known peers: []); peers are resolved from config, never guessed \u2014 add it "
            "under \"peers\" in " + path + ", e.g. {\"peers\":{\"lab box\":{\"host\":\"user@host\"}}}");
}

// KELTO_HOME decides the path by itself. A missing config/peers.json below it gives an empty
// configuration, not a fall back to the valid file under the home directory.
TEST_F(PeerConfigLoad, FleetHomeWinsEvenWithoutAFile) {
  testing::write_file(tmp_ / ".config/kelto/peers.json", R"({"peers":{"home":{"host":"u@h"}}})");
  const std::string fleet = tmp_ / "fleet";
  // Writing this file creates the fleet directory, so the directory exists while its peers file
  // does not.
  testing::write_file(fleet + "/keep", "");
  ScopedEnvVar set("KELTO_HOME", fleet);
  auto c = PeerConfig::load_default();
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(c->peers().empty());
  EXPECT_EQ(c->source(), fleet + "/config/peers.json");

  // The same variable and path now have a file behind them, and a second load has to see it, so
  // the earlier empty result must not be remembered.
  testing::write_file(fleet + "/config/peers.json", R"({"peers":{"f":{"host":"f@h"}}})");
  auto with_file = PeerConfig::load_default();
  ASSERT_TRUE(with_file);
  EXPECT_TRUE(with_file->resolve("f"));
}

// With KELTO_HOME unset, a .kelto directory in the home directory takes its place, and the peers
// file is looked for in its config directory instead of under .config/kelto.
TEST_F(PeerConfigLoad, DefaultHomeFleetDirectoryIsUsedWhenPresent) {
  testing::write_file(tmp_ / ".kelto/config/peers.json", R"({"peers":{"k":{"host":"k@h"}}})");
  auto c = PeerConfig::load_default();
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->source(), tmp_ / ".kelto/config/peers.json");
  EXPECT_TRUE(c->resolve("k"));
}

// An absent default file is acceptable, but one that exists and can't be read must be reported;
// otherwise a broken setup would look like one with no peers.
TEST_F(PeerConfigLoad, UnreadableDefaultFileIsAnError) {
  // A directory where the file should be.
  testing::write_file(tmp_ / ".config/kelto/peers.json/inner", "");
  auto dir = PeerConfig::load_default();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "could not read peer config " + (tmp_ / ".config/kelto/peers.json") +
                                       ": Is a directory (os error 21)");

  // The byte 0xFF can't occur in UTF-8. The text is checked as part of reading, so this is a
  // ConfigRead error and not a ConfigParse error.
  testing::write_file(tmp_ / "bad-utf8.json", "{\"peers\":{\"a\xff\":{}}}");
  auto bad = PeerConfig::from_path(tmp_ / "bad-utf8.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<ConfigRead>());
  EXPECT_TRUE(bad.error().display().starts_with("could not read peer config " + (tmp_ / "bad-utf8.json") + ": "));
}

// Checks how the path string is put together. An unset HOME gives a path starting with "./", while
// an empty HOME gives one without it. A trailing slash on KELTO_HOME isn't doubled.
TEST_F(PeerConfigLoad, DefaultPathFromHome) {
  {
    ScopedEnvVar unset("HOME", std::nullopt);
    EXPECT_EQ(home_config_path(), "./.config/kelto/peers.json");
  }
  {
    ScopedEnvVar empty("HOME", "");
    EXPECT_EQ(home_config_path(), ".config/kelto/peers.json");
  }
  {
    ScopedEnvVar fleet("KELTO_HOME", "/srv/fleet/");
    EXPECT_EQ(home_config_path(), "/srv/fleet/config/peers.json");
  }
}

}  // namespace
}  // namespace kelto::exec::remote
