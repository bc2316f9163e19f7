// The serve-local line: single-quoted words read back by a real /bin/sh exactly as sent,
// the line's pieces with and without a signature, and the deadline it gives serve-local.

#include <gtest/gtest.h>

#include <chrono>

#include "common/helpers.hpp"
#include "remote_drive.hpp"
#include "support/text.hpp"

namespace kelto::drive {
namespace {

using testing::TempDir;

// Words that a shell would otherwise split, expand or unescape.
const std::vector<std::string> kAwkwardWords{
    "it's", "'", "''", "\"double\"", "$HOME", "${PATH}", "$(id)", "`id`", "back\\slash\\", "\\'", "two\nlines",
    "tab\there", "", " ", "*", "~", "a;b|c&d", "#not a comment", "--", "-x", "Zürich ✓ 日本語", "!event"};

// Runs `script` with /bin/sh, PATH holding `bin` first; returns what the shell wrote.
testing::RunResult shell(const std::string& script, const std::string& bin) {
  testing::RunOptions options;
  options.env = testing::Env::clean().set("PATH", bin + ":/usr/bin:/bin");
  options.timeout_s = 30;
  return testing::run({"/bin/sh", "-c", script}, options);
}

std::string nul_joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w + '\0';
  return out;
}

TEST(ShQuote, ShellReadsBackTheWordsSent) {
  std::string script = "printf '%s\\0'";
  for (const auto& w : kAwkwardWords) script += " " + support::sh_quote(w);
  const auto r = shell(script, "/nonexistent");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, nul_joined(kAwkwardWords));
  EXPECT_EQ(support::sh_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(support::sh_quote(""), "''");
}

TEST(RemoteCommand, UnsignedLine) {
  EXPECT_EQ(remote_command({"apps"}, "studio", std::nullopt), "kelto drive --serve-local --actor 'studio' -- 'apps'");
  EXPECT_EQ(remote_command({"click", "it's", ""}, "my mac", std::nullopt),
            "kelto drive --serve-local --actor 'my mac' -- 'click' 'it'\\''s' ''");
}

TEST(RemoteCommand, SignedLine) {
  const SigWire sig{.nonce = "3039-17979cfe3d85cd15-0", .signature = "LS0tLS1CRUdJTg==", .issued_at = 1700000000};
  EXPECT_EQ(remote_command({"click", "--app", "Safari"}, "studio", sig),
            "kelto drive --serve-local --actor 'studio' --issued-at 1700000000 --nonce '3039-17979cfe3d85cd15-0' --sig "
            "'LS0tLS1CRUdJTg==' -- 'click' '--app' 'Safari'");
}

// The requester gives serve-local its own deadline less a margin (a tenth, 2 to 10 s, never
// under 1 s), so that serve-local gives up and says why before the requester stops listening.
TEST(RemoteCommand, ServeLocalGetsTheDeadlineLessAMargin) {
  const std::pair<int, int> cases[] = {{1, 1},   {2, 1},   {3, 1},    {4, 2},     {10, 8},
                                       {20, 18}, {30, 27}, {120, 110}, {150, 140}, {3600, 3590}};
  for (const auto& [deadline, serve] : cases) {
    EXPECT_EQ(serve_timeout(std::chrono::seconds(deadline)).count(), serve) << deadline;
  }
  EXPECT_EQ(serve_timeout(std::chrono::milliseconds(4999)).count(), 2);
  EXPECT_EQ(remote_command({"apps"}, "studio", std::nullopt, std::chrono::seconds(110)),
            "kelto drive --serve-local --actor 'studio' --timeout 110 -- 'apps'");
}

// The peer's shell runs the line; a `kelto` stub shows the argument vector it receives.
TEST(RemoteCommand, PeerShellPassesEveryWordThrough) {
  TempDir dir;
  testing::write_file(dir / "bin/kelto", "#!/bin/sh\nprintf '%s\\0' \"$@\"\n", 0755);
  for (const bool signed_line : {false, true}) {
    const std::optional<SigWire> sig =
        signed_line ? std::optional<SigWire>(SigWire{"n-'1'", "QUJD+/8=", 42}) : std::nullopt;
    const auto timeout = signed_line ? std::optional(std::chrono::seconds(54)) : std::nullopt;
    const auto r = shell(remote_command(kAwkwardWords, "it's \"me\" $USER", sig, timeout), dir / "bin");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected{"drive", "--serve-local", "--actor", "it's \"me\" $USER"};
    if (signed_line) {
      expected.insert(expected.end(),
                      {"--issued-at", "42", "--nonce", "n-'1'", "--sig", "QUJD+/8=", "--timeout", "54"});
    }
    expected.push_back("--");
    expected.insert(expected.end(), kAwkwardWords.begin(), kAwkwardWords.end());
    EXPECT_EQ(r.out, nul_joined(expected));
  }
}

}  // namespace
}  // namespace kelto::drive
