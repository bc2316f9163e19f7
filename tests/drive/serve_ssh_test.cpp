// Reading a restricted key's client command: the requester's own lines come back word for word,
// the probe only byte for byte, and every other text is refused with the place that stopped it.

#include "serve_ssh.hpp"

#include <gtest/gtest.h>

#include "probe.hpp"
#include "remote_drive.hpp"
#include "support/text.hpp"

namespace kelto::drive {
namespace {

// Words that a shell, cmd.exe or PowerShell would split, expand or unescape, and bytes that are
// not text: quoted, each must come back as it was.
const std::vector<std::string> kHostileWords{
    "a & calc", "%PATH%", "^", "|", "> file", "\"", "two\nlines", "`calc`", "$(id)", "it's", "'", "''", "\\'",
    "'\\''", "back\\slash\\", "", " ", "*", "~", "a;b", "#x", "--", "--serve-ssh", "tab\there", "\r\n",
    "Zürich ✓ 日本語", std::string("\xff\xfe", 2), "!event"};

// Puts one space between the quoted words. Asking whether the line is still empty is enough to
// spot the first word, because even an empty word is quoted to a non-empty text: it must come back
// as a word, while the empty text gives none.
std::string quoted_line(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + support::sh_quote(w);
  return line;
}

TEST(SshWords, QuotedWordsComeBackExactly) {
  auto words = ssh_words(quoted_line(kHostileWords));
  // An ASSERT, because reading the value of an expected that holds an error is undefined; the same
  // holds for each `one` below.
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(*words, kHostileWords);
  // Each word is also read alone, so that a failure names the word that broke and no neighbour can
  // hide it.
  for (const auto& w : kHostileWords) {
    auto one = ssh_words(support::sh_quote(w));
    ASSERT_TRUE(one) << support::quoted_literal(w) << ": " << one.error();
    EXPECT_EQ(*one, std::vector<std::string>{w});
  }
  // Plain words, and runs of spaces between words and at the ends.
  EXPECT_EQ(ssh_words("  kelto drive --timeout 30 a-b_c.d,e:f/g=h+i@j  'x'  "),
            (std::vector<std::string>{"kelto", "drive", "--timeout", "30", "a-b_c.d,e:f/g=h+i@j", "x"}));
  // The empty text is a success with no words, unlike a quoted empty word, which gives one empty
  // word.
  EXPECT_EQ(ssh_words(""), std::vector<std::string>{});
}

// Places count bytes from 1. The reason depends on where reading stopped: in "a & calc" the "&" at
// byte 3 would begin a word, so it is "outside single quotes"; in "a|b" the "|" at byte 2 follows
// a word already begun, so the word is not "plain or single-quoted whole". A backslash after the
// start of a word has a reason of its own, as it may only belong to an escaped quote.
TEST(SshWords, AnythingElseIsRefusedWithItsPlace) {
  // `why` is the whole message, compared for equality, so a change of wording in the reader has to
  // be made here too. In "'a'\'' " the escape takes bytes 4 and 5, the quote at byte 6 opens
  // again, and the last space falls inside it, hence "never closed".
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"a & calc", "\"&\" at byte 3 is not taken outside single quotes"},
      {"%PATH%", "\"%\" at byte 1 is not taken outside single quotes"},
      {"'a' ^", "\"^\" at byte 5 is not taken outside single quotes"},
      {"a|b", "\"|\" at byte 2 is not taken: a word is plain or single-quoted whole"},
      {"a > file", "\">\" at byte 3 is not taken outside single quotes"},
      {"\"calc\"", "\"\\\"\" at byte 1 is not taken outside single quotes"},
      {"a\ncalc", "\"\\n\" at byte 2 is not taken: a word is plain or single-quoted whole"},
      {"a\tb", "\"\\t\" at byte 2 is not taken: a word is plain or single-quoted whole"},
      {"`calc`", "\"`\" at byte 1 is not taken outside single quotes"},
      {"$(id)", "\"$\" at byte 1 is not taken outside single quotes"},
      {"'a'$(id)", "\"$\" at byte 4 is not taken: a word is plain or single-quoted whole"},
      {"x 'unbalanced", "the single quote at byte 3 is never closed"},
      {"'a'\\'", "\"\\\\\" at byte 4 is not part of an escaped quote '\\''"},
      {"'a'\\'' ", "the single quote at byte 6 is never closed"},
      {"'a'\\\"'", "\"\\\\\" at byte 4 is not part of an escaped quote '\\''"},
      {"back\\slash", "\"\\\\\" at byte 5 is not part of an escaped quote '\\''"},
      {"\\'", "\"\\\\\" at byte 1 is not taken outside single quotes"},
      {"a'b'", "\"'\" at byte 2 is not taken: a word is plain or single-quoted whole"},
      {"'a'b", "\"b\" at byte 4 is not taken: a word is plain or single-quoted whole"},
      {"*", "\"*\" at byte 1 is not taken outside single quotes"},
      {"~/x", "\"~\" at byte 1 is not taken outside single quotes"},
      {"Zürich", "the byte 0xc3 at byte 2 is not taken: a word is plain or single-quoted whole"},
  };
  for (const auto& c : cases) {
    auto words = ssh_words(c.text);
    ASSERT_FALSE(words) << support::quoted_literal(c.text);
    EXPECT_EQ(words.error(), c.why) << support::quoted_literal(c.text);
  }
}

// What read_ssh_command made of a line, compactly.
std::string show(const std::expected<SshRequest, std::string>& r) {
  // The refusal has to be handled first, since the lines below dereference the result.
  if (!r) return "refused: " + r.error();
  if (std::holds_alternative<ProbeRequest>(*r)) return "probe";
  const auto& s = std::get<ServeLocal>(*r);
  // An absent field prints as "-", so a field that really holds "-" would look the same; the tests
  // here send no such value.
  std::string out = "serve actor=" + s.actor.value_or("-") +
                    " at=" + (s.issued_at ? std::to_string(*s.issued_at) : "-") + " nonce=" + s.nonce.value_or("-") +
                    " sig=" + s.sig.value_or("-") + " t=" + std::to_string(s.timeout.count());
  // The brackets keep word boundaries visible: {"type", "a & b"} prints as " <type> <a & b>", not
  // as four loose words.
  for (const auto& w : s.command) out += " <" + w + ">";
  return out;
}

// A round trip: remote_command builds the line and read_ssh_command takes it apart, so a change to
// the format on one side alone fails here.
TEST(ReadSshCommand, TheRequestersLinesAreServedAsSent) {
  const SigWire sig{.nonce = "3039-17979cfe3d85cd15-0", .signature = "LS0tLS1CRUdJTg==", .issued_at = 1700000000};
  auto signed_line = read_ssh_command(remote_command(kHostileWords, "it's me", sig, std::chrono::seconds(108)));
  ASSERT_TRUE(signed_line) << signed_line.error();
  // std::get throws if the line was taken for the probe, which also fails the test.
  const auto& s = std::get<ServeLocal>(*signed_line);
  EXPECT_EQ(s.command, kHostileWords);
  EXPECT_EQ(s.actor, "it's me");
  EXPECT_EQ(s.issued_at, 1700000000u);
  EXPECT_EQ(s.nonce, sig.nonce);
  EXPECT_EQ(s.sig, sig.signature);
  EXPECT_EQ(s.timeout, std::chrono::seconds(108));

  // Without a signature its three fields are all absent, not empty, and the timeout reads as 120
  // seconds.
  EXPECT_EQ(show(read_ssh_command(remote_command({"type", "a & b"}, "studio", std::nullopt))),
            "serve actor=studio at=- nonce=- sig=- t=120 <type> <a & b>");
  EXPECT_EQ(show(read_ssh_command(std::string(kProbeCommand))), "probe");
}

TEST(ReadSshCommand, EveryOtherCommandIsRefused) {
  // The refusal for a text whose words can be read but do not form one of the two accepted
  // commands; the empty text gets it as well.
  const std::string not_kelto = "refused: the command is not kelto's serve-local line or its peer probe";
  // `text` is optional because no command at all and an empty command are refused differently. One
  // row is accepted: quoting 'kelto' and 'drive' changes nothing, as the words are compared after
  // unquoting. The last row is a single valid plain word, so its size message shows that the
  // length is judged before the words.
  const struct {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, "refused: no command came (an interactive login)"},
      {"", not_kelto},
      {"calc", not_kelto},
      {"kelto drive apps", not_kelto},
      {"kelto drive --serve-ssh", not_kelto},
      {"'kelto' 'drive' '--serve-local' '--' 'apps'", "serve actor=- at=- nonce=- sig=- t=120 <apps>"},
      {"kelto-drive --serve-local -- apps", not_kelto},
      {"kelto drive --serve-local --actor 'a' -- apps & calc",
       "refused: the command is not kelto's: \"&\" at byte 47 is not taken outside single quotes"},
      {"kelto drive --serve-local --actor 'a' -- 'apps'; calc",
       "refused: the command is not kelto's: \";\" at byte 48 is not taken: a word is plain or single-quoted whole"},
      {"kelto drive --serve-local --timeout 0 -- apps", "refused: --timeout must be 1-3600 seconds, got 0"},
      {"kelto drive --serve-local --bogus -- apps",
       "refused: --serve-local takes --actor/--issued-at/--nonce/--sig/--timeout then `-- <command\u2026>`, got "
       "\"--bogus\""},
      {"kelto drive --serve-local --actor 'a'", "refused: --serve-local needs a command after `--`, e.g. "
                                                "`--serve-local -- check`"},
      {std::string(kProbeCommand) + "\n", "refused: the command is not kelto's: \";\" at byte 39 is not taken: a word "
                                          "is plain or single-quoted whole"},
      {std::string(kMaxSshCommand + 1, 'a'),
       "refused: the command is " + std::to_string(kMaxSshCommand + 1) + " bytes, more than the limit of " +
           std::to_string(kMaxSshCommand)},
  };
  for (const auto& c : cases) {
    // Only the first 80 bytes go into the failure message, which keeps the oversized row from
    // flooding it.
    EXPECT_EQ(show(read_ssh_command(c.text)), c.want) << (c.text ? support::quoted_literal(c.text->substr(0, 80))
                                                                 : "<unset>");
  }
}

// The probe is recognised only byte for byte: any one byte changed, dropped or added, and it is
// a shell text like any other, which is refused.
TEST(ReadSshCommand, TheProbeWithAnyByteChangedIsRefused) {
  const std::string probe(kProbeCommand);
  std::vector<std::string> variants;
  // Each position gives up to five replacements, one removal and one insertion. The insertion goes
  // before byte i, so nothing is added after the last byte here; the table above has the probe
  // with a newline at its end.
  for (std::size_t i = 0; i < probe.size(); ++i) {
    for (const char c : {'x', ' ', '\'', ';', '&'}) {
      // Replacing a byte with itself would give the probe again, which is accepted.
      if (probe[i] == c) continue;
      std::string changed = probe;
      changed[i] = c;
      variants.push_back(changed);
    }
    variants.push_back(probe.substr(0, i) + probe.substr(i + 1));
    variants.push_back(probe.substr(0, i) + " " + probe.substr(i));
  }
  for (const auto& v : variants) {
    const auto r = read_ssh_command(v);
    EXPECT_FALSE(r) << support::quoted_literal(v);
  }
}

}  // namespace
}  // namespace kelto::drive
