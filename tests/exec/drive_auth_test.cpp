// Signing drive requests: the claim's exact bytes, real ssh-keygen signatures checked by a
// real verifier, the strict Base64 armor, and nonces.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "exec/drive_auth.hpp"

namespace kelto::exec::drive_auth {
namespace {

using testing::TempDir;

TEST(Canonical, WorkedExample) {
  EXPECT_EQ(canonical("studio", 1700000000, "3039-17979cfe3d85cd15-0", {"click", "--app", "Safari"}),
            R"({"v":1,"identity":"studio","issued_at":1700000000,"nonce":"3039-17979cfe3d85cd15-0","args":["click","--app","Safari"]})");
}

TEST(Canonical, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string actor;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {"a", {}, R"({"v":1,"identity":"a","issued_at":7,"nonce":"n","args":[]})"},
      {"say \"hi\"\\", {"tab\there", "line\nbreak\r"},
       R"({"v":1,"identity":"say \"hi\"\\","issued_at":7,"nonce":"n","args":["tab\there","line\nbreak\r"]})"},
      {"ctl", {std::string("\x01\x08\x0c\x1f\x7f", 5), std::string("nul\0x", 5)},
       R"({"v":1,"identity":"ctl","issued_at":7,"nonce":"n","args":["\u0001\b\f\u001f)" "\x7f" R"(","nul\u0000x"]})"},
      {"Zürich ✓", {"a/b", "日本語", ""},
       R"({"v":1,"identity":"Zürich ✓","issued_at":7,"nonce":"n","args":["a/b","日本語",""]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.actor, 7, "n", c.args), c.expected) << c.actor;
}

class Signing : public ::testing::Test {
 protected:
  // As in kelto-drive: a child that quits before reading its input is an error, not a signal.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  TempDir dir;
  std::string key = testing::make_ed25519_key(dir.path(), "id_ed25519");
};

TEST_F(Signing, SignatureVerifiesOverTheRebuiltClaimAndNothingElse) {
  const std::vector<std::string> args{"click", "--app", "it's \"Safari\"", "Zürich"};
  auto sig = sign(key, "studio", 1700000000, "3039-1-0", args);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(sig->starts_with("-----BEGIN SSH SIGNATURE-----\n")) << *sig;
  EXPECT_TRUE(sig->ends_with("-----END SSH SIGNATURE-----\n")) << *sig;

  const std::string signers = testing::write_allowed_signers(dir / "allowed", "studio", key);
  testing::write_file(dir / "sig", *sig);
  auto verify = [&](const std::string& claim, const std::string& ns) {
    testing::RunOptions options;
    options.input = claim;
    options.timeout_s = 30;
    return testing::run({"ssh-keygen", "-Y", "verify", "-f", signers, "-I", "studio", "-n", ns, "-s", dir / "sig"},
                        options);
  };
  const std::string claim = canonical("studio", 1700000000, "3039-1-0", args);
  EXPECT_EQ(verify(claim, std::string(kSignatureNamespace)).status, 0);
  // Another argument, another issue time or another namespace must not verify.
  EXPECT_NE(verify(canonical("studio", 1700000000, "3039-1-0", {"click"}), std::string(kSignatureNamespace)).status, 0);
  EXPECT_NE(verify(canonical("studio", 1700000001, "3039-1-0", args), std::string(kSignatureNamespace)).status, 0);
  EXPECT_NE(verify(claim, "file@kelto.dev").status, 0);
}

TEST_F(Signing, MissingKeyReportsSshKeygensTrimmedError) {
  auto sig = sign(dir / "no-such-key", "studio", 1, "n", {"apps"});
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().starts_with("ssh-keygen sign failed: ")) << sig.error();
  EXPECT_GT(sig.error().size(), std::string("ssh-keygen sign failed: ").size());
  EXPECT_NE(sig.error().back(), '\n');
}

TEST_F(Signing, NoSshKeygenOnPath) {
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  auto sig = sign(key, "studio", 1, "n", {"apps"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), "could not run ssh-keygen to sign: No such file or directory (os error 2)");
}

// An ssh-keygen that ends before reading the claim (as the real one does with a key it cannot
// load) is reported by what it says and how it ended, whatever the timing, and it is reaped.
// The claim is larger than a pipe holds, so the write always meets the closed input.
TEST_F(Signing, SshKeygenThatEndsWithoutReadingTheClaim) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"echo 'Load key \"'\"$6\"'\": invalid format' >&2; exit 255",
       "ssh-keygen sign failed: Load key \"" + dir / "bad-key" + "\": invalid format"},
      // Success without the claim signs nothing: the refused write is the failure.
      {"exit 0", "writing claim to ssh-keygen: Broken pipe (os error 32)"},
  };
  const std::vector<std::string> args{std::string(1 << 20, 'x')};
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    testing::write_file(dir / "bin/ssh-keygen", "#!/bin/sh\n" + c.script + "\n", 0755);
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    auto sig = sign(dir / "bad-key", "studio", 1, "n", args);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(sig) << c.script;
    EXPECT_EQ(sig.error(), c.error);
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(Armor, KnownVectorsAndRoundTrips) {
  EXPECT_EQ(armor_encode(""), "");
  EXPECT_EQ(armor_encode("f"), "Zg==");
  EXPECT_EQ(armor_encode("fo"), "Zm8=");
  EXPECT_EQ(armor_encode("foo"), "Zm9v");
  EXPECT_EQ(armor_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(armor_encode("\xfb\xff"), "+/8=");
  for (std::string s : {"", "a", "ab", "abc", "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n",
                        "Zürich ✓ 日本語", "\x01\x7f"}) {
    auto back = armor_decode(armor_encode(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
  std::string all;
  for (int i = 0; i < 0x80; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(armor_decode(armor_encode(all)).value_or("?"), all);
}

TEST(Armor, WhiteSpaceAroundIsTrimmed) {
  EXPECT_EQ(armor_decode(" \n\tZm9v\r\n ").value_or("?"), "foo");
  EXPECT_EQ(armor_decode("\u00a0Zg==\u3000").value_or("?"), "f");
}

TEST(Armor, DecoderRejections) {
  struct Case {
    std::string in;
    std::string message;
  };
  const std::string b64 = "signature is not valid base64: ";
  const Case cases[] = {
      {"Zm9v!A==", b64 + "invalid symbol '!' at offset 4"},
      {"Zm9vYm Fy", b64 + "invalid symbol byte 0x20 at offset 6"},
      {"Zm9v\nYmFy", b64 + "invalid symbol byte 0x0a at offset 4"},
      {"Zm9v-_==", b64 + "invalid symbol '-' at offset 4"},
      {"Zm9vZü==", b64 + "invalid symbol byte 0xc3 at offset 5"},
      {"Zg", b64 + "invalid length 2 (padded Base64 comes in groups of 4 symbols)"},
      {"Zm8", b64 + "invalid length 3 (padded Base64 comes in groups of 4 symbols)"},
      {"Zg=", b64 + "invalid length 3 (padded Base64 comes in groups of 4 symbols)"},
      {"Zm9vY", b64 + "invalid length 5 (padded Base64 comes in groups of 4 symbols)"},
      {"Zh==", b64 + "invalid last symbol 'h' at offset 1 (its unused bits are not zero)"},
      {"Zm9=", b64 + "invalid last symbol '9' at offset 2 (its unused bits are not zero)"},
      {"Zg=a", b64 + "invalid padding: '=' at offset 2 before the end"},
      {"Zg==Zg==", b64 + "invalid padding: '=' at offset 2 before the end"},
      {"Z===", b64 + "invalid padding: 3 '=' at the end"},
      {"====", b64 + "invalid padding: 4 '=' at the end"},
      {armor_encode("ok\xff"), "signature is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {armor_encode("\xe6\x97"), "signature is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto got = armor_decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error(), c.message) << c.in;
  }
}

TEST(Nonce, WorkedExampleAndSequence) {
  EXPECT_EQ(format_nonce(12345, static_cast<unsigned __int128>(1700000000) * 1000000000u + 123456789u, 0),
            "3039-17979cfe3d85cd15-0");
  EXPECT_EQ(format_nonce(0, 0, 255), "0-0-ff");

  const std::string a = new_nonce();
  const std::string b = new_nonce();
  const auto last = [](const std::string& n) { return std::stoull(n.substr(n.rfind('-') + 1), nullptr, 16); };
  EXPECT_EQ(last(b), last(a) + 1);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%x-", static_cast<unsigned>(::getpid()));
  EXPECT_TRUE(a.starts_with(pid)) << a;
  // The middle part is the wall clock in nanoseconds: within a minute of now_secs().
  const std::string mid = a.substr(a.find('-') + 1, a.rfind('-') - a.find('-') - 1);
  const auto secs = std::stoull(mid, nullptr, 16) / 1000000000u;
  EXPECT_LE(secs > now_secs() ? secs - now_secs() : now_secs() - secs, 60u);
}

}  // namespace
}  // namespace kelto::exec::drive_auth
