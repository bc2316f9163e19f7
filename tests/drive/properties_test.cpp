// The serve-local line against a real /bin/sh, over random words: whatever the command, the
// actor and the signature fields hold, the peer's shell hands `kelto` exactly the argument
// vector that was meant, so no byte of a word can change what the peer runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/helpers.hpp"
#include "common/random_words.hpp"
#include "exec/drive_auth.hpp"
#include "remote_drive.hpp"
#include "support/text.hpp"

namespace kelto::drive {
namespace {

std::string nul_joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w + '\0';
  return out;
}

std::string shown(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += support::quoted_literal(support::decode_lossy(w)) + " ";
  return out;
}

TEST(RemoteCommandProperties, RandomWordsComeBackFromTheShellAsSent) {
  testing::RunOptions options;
  options.env = testing::Env::clean().set("PATH", "/usr/bin:/bin");
  options.timeout_s = 30;
  // The peer's `kelto`, as a shell function so that a batch of lines runs in one shell: it
  // prints its argument count and then each argument, all NUL-terminated.
  const std::string kelto = "kelto() { printf '%s\\0' \"$#\" \"$@\"; }\n";

  testing::RandomWords random(0x64726976);
  for (int batch = 0; batch < 6; ++batch) {
    struct Case {
      std::vector<std::string> command;
      std::string line;
      std::string expected;  // what `kelto` prints for it
    };
    std::vector<Case> cases(50);
    std::string script = kelto;
    for (auto& c : cases) {
      c.command = random.words(8);
      const std::string actor = random.text();
      std::optional<SigWire> sig;
      if (random.number(0, 1) == 1) {
        sig = SigWire{random.text(), exec::drive_auth::armor_encode(random.text(12)),
                      random.number(0, std::numeric_limits<std::uint64_t>::max())};
      }
      c.line = remote_command(c.command, actor, sig);
      script += c.line + "\n";

      std::vector<std::string> argv{"drive", "--serve-local", "--actor", actor};
      if (sig) {
        argv.insert(argv.end(),
                    {"--issued-at", std::to_string(sig->issued_at), "--nonce", sig->nonce, "--sig", sig->signature});
      }
      argv.push_back("--");
      argv.insert(argv.end(), c.command.begin(), c.command.end());
      c.expected = nul_joined({std::to_string(argv.size())}) + nul_joined(argv);
    }

    const auto r = testing::run({"/bin/sh", "-c", script}, options);
    ASSERT_EQ(r.status, 0) << "batch " << batch << ": " << r.err;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      ASSERT_EQ(r.out.substr(at, c.expected.size()), c.expected)
          << "batch " << batch << " case " << i << ", words " << shown(c.command) << "\nline "
          << support::quoted_literal(support::decode_lossy(c.line));
      at += c.expected.size();
    }
    EXPECT_EQ(at, r.out.size());
  }
}

}  // namespace
}  // namespace kelto::drive
