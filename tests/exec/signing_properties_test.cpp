// Claims signed by the program verify with OpenSSH's own verifier, whatever the actor and the
// arguments hold: the verifier rebuilds the claim from the request's fields, so the bytes that
// `canonical` writes and the signature that survives the armor of the serve-local line must match.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <limits>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/random_words.hpp"
#include "exec/drive_auth.hpp"
#include "support/text.hpp"

namespace kelto::exec::drive_auth {
namespace {

TEST(SigningProperties, RandomClaimsVerifyWithSshKeygenAndTamperedOnesDoNot) {
  ::signal(SIGPIPE, SIG_IGN);  // as in kelto-drive
  testing::TempDir dir;
  const std::string key = testing::make_ed25519_key(dir.path(), "id_ed25519");
  const std::string signers = testing::write_allowed_signers(dir / "allowed", "signer", key);
  const auto verifies = [&](const std::string& claim) {
    testing::RunOptions options;
    options.input = claim;
    options.timeout_s = 30;
    return testing::run({"ssh-keygen", "-Y", "verify", "-f", signers, "-I", "signer", "-n",
                         std::string(kSignatureNamespace), "-s", dir / "sig"},
                        options)
               .status == 0;
  };

  testing::RandomWords random(0x6b656c74);
  for (int i = 0; i < 40; ++i) {
    const std::string actor = random.text();
    const std::uint64_t issued_at = random.number(0, std::numeric_limits<std::uint64_t>::max());
    const std::string nonce = new_nonce();
    std::vector<std::string> args = random.words();
    SCOPED_TRACE("case " + std::to_string(i) + ": actor " + support::quoted_literal(actor) + ", " +
                 std::to_string(args.size()) + " args");

    const auto sig = sign(key, actor, issued_at, nonce, args);
    ASSERT_TRUE(sig) << sig.error();
    // What the daemon gets: armored on the serve-local line, unarmored on the peer.
    const auto carried = armor_decode(armor_encode(*sig));
    ASSERT_TRUE(carried) << carried.error();
    testing::write_file(dir / "sig", *carried);
    EXPECT_TRUE(verifies(canonical(actor, issued_at, nonce, args)));

    if (i % 4 == 0) {
      // Any field changed, and the claim no longer verifies.
      EXPECT_FALSE(verifies(canonical(actor + "x", issued_at, nonce, args)));
      EXPECT_FALSE(verifies(canonical(actor, issued_at ^ 1, nonce, args)));
      args.push_back("");
      EXPECT_FALSE(verifies(canonical(actor, issued_at, nonce, args)));
    }
  }
}

}  // namespace
}  // namespace kelto::exec::drive_auth
