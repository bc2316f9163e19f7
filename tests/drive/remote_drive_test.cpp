// The requesting side of a remote run as a whole process, short of the network: the choice
// of signing key, both warnings, --print-command with a signature a verifier accepts, and
// the peers-file failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "exec/drive_auth.hpp"

namespace kelto::drive {
namespace {

using testing::RunResult;
using testing::TempDir;

const std::string kNoKey =
    "kelto-drive: no drive signing key (~/.ssh/id_ed25519 or $KELTO_DRIVE_SIGNING_KEY); sending this request UNSIGNED "
    "— a peer that requires signatures will refuse it.\n";

class RemoteDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "user");
    std::filesystem::create_directories(dir / "bin");
  }

  testing::Env env() const {
    return testing::Env::clean()
        .set("PATH", "/usr/bin:/bin")
        .set("HOME", dir / "user")
        .set("KELTO_NODE", "studio")
        .set("KELTO_PEERS", dir / "peers.json");
  }
  RunResult drive(const std::vector<std::string>& args, const testing::Env& e) const {
    testing::RunOptions options;
    options.env = e;
    options.timeout_s = 30;
    return testing::run_drive(args, options);
  }
  std::string default_key() { return testing::make_ed25519_key(dir / "user/.ssh", "id_ed25519"); }

  TempDir dir;
};

TEST_F(RemoteDrive, NoKeyPrintsTheUnsignedLineAndWarns) {
  const RunResult r = drive({"--node", "box", "--print-command", "click", "it's"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kelto exec box -- kelto drive --serve-local --actor 'studio' --timeout 110 -- 'click' 'it'\\''s'\n");
  EXPECT_EQ(r.err, kNoKey);
}

TEST_F(RemoteDrive, ExplicitKeyThatIsNotAFileDoesNotFallBackToTheDefault) {
  default_key();
  for (const std::string& chosen : {dir / "missing", std::string(), dir / "user"}) {
    const RunResult r =
        drive({"--print-command", "--node=box", "apps"}, env().set("KELTO_DRIVE_SIGNING_KEY", chosen));
    EXPECT_EQ(r.out, "kelto exec box -- kelto drive --serve-local --actor 'studio' --timeout 110 -- 'apps'\n") << chosen;
    EXPECT_EQ(r.err, kNoKey) << chosen;
  }
}

TEST_F(RemoteDrive, SigningFailureWarnsAndGoesOnUnsigned) {
  testing::write_file(dir / "not-a-key", "garbage\n", 0600);
  const RunResult r = drive({"--print-command", "--node", "box", "apps"},
                            env().set("KELTO_DRIVE_SIGNING_KEY", dir / "not-a-key"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kelto exec box -- kelto drive --serve-local --actor 'studio' --timeout 110 -- 'apps'\n");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("kelto-drive: could not sign the request \\(ssh-keygen sign failed: "
                                                 "[^\n]+\\); sending unsigned\n")))
      << r.err;
}

// The printed line carries a fresh signature that ssh-keygen verifies over the claim rebuilt
// from the line's own fields, for the default key and for a key named through a link.
TEST_F(RemoteDrive, PrintedSignatureVerifies) {
  const std::string key = default_key();
  std::filesystem::create_symlink(key, dir / "link-to-key");
  const std::string signers = testing::write_allowed_signers(dir / "allowed", "studio", key);
  const std::vector<std::string> command{"click", "--app", "Zürich \"1\"", ""};
  const std::regex line(
      "kelto exec box -- kelto drive --serve-local --actor 'studio' --issued-at ([0-9]+) --nonce '([0-9a-f]+-[0-9a-f]+-0)' "
      "--sig '([A-Za-z0-9+/]+=*)' --timeout 110 -- 'click' '--app' 'Zürich \"1\"' ''\n");

  for (const auto& e : {env(), env().set("KELTO_DRIVE_SIGNING_KEY", dir / "link-to-key")}) {
    const auto before = exec::drive_auth::now_secs();
    std::vector<std::string> args{"--node", "box", "--print-command"};
    args.insert(args.end(), command.begin(), command.end());
    const RunResult r = drive(args, e);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    const auto issued_at = std::stoull(m[1].str());
    EXPECT_GE(issued_at, before);
    EXPECT_LE(issued_at, exec::drive_auth::now_secs());
    auto sig = exec::drive_auth::armor_decode(m[3].str());
    ASSERT_TRUE(sig) << sig.error();
    testing::write_file(dir / "sig", *sig);
    testing::RunOptions verify;
    verify.input = exec::drive_auth::canonical("studio", issued_at, m[2].str(), command);
    verify.timeout_s = 30;
    const RunResult v = testing::run({"ssh-keygen", "-Y", "verify", "-f", signers, "-I", "studio", "-n",
                                      std::string(exec::drive_auth::kSignatureNamespace), "-s", dir / "sig"},
                                     verify);
    EXPECT_EQ(v.status, 0) << v.err << v.out;
  }
}

TEST_F(RemoteDrive, PeersFileFailuresEndWithStatusOne) {
  const RunResult unreadable = drive({"--node", "box", "apps"}, env().set("KELTO_PEERS", dir / "missing.json"));
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, kNoKey + "kelto-drive: could not read peer config " + dir / "missing.json" +
                                ": No such file or directory (os error 2)\n");

  testing::write_file(dir / "peers.json", R"({"peers":{"other":{"host":"u@h"}}})");
  const RunResult unknown = drive({"--node", "box", "apps"}, env());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, kNoKey + "kelto-drive: unknown peer 'box' (known peers: [other]); peers are resolved from "
                                  "config, never guessed — add it under \"peers\" in " +
                             dir / "peers.json" + R"(, e.g. {"peers":{"box":{"host":"user@host"}}})" + "\n");
}

// The socket of a master connection, handed over by the environment, reaches ssh as its
// ControlPath; a value that ssh would read as syntax of its own stops the run before ssh starts.
TEST_F(RemoteDrive, TheEnvironmentHandsSshAMasterConnectionsSocket) {
  testing::write_file(dir / "peers.json", R"({"peers":{"box":{"host":"u@h"}}})");
  testing::write_file(dir / "bin/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n", 0755);
  const std::string bad = "kelto-drive: KELTO_DRIVE_SSH_CONTROL takes an absolute path of at most 107 letters, digits "
                          "and /._-, not ";
  const struct {
    std::vector<std::string> args;
    std::string control;
    int status;
    std::string err;  // after the unsigned warning of a run
  } cases[] = {
      {{"--node", "box", "apps"}, "/run/user/7/kelto-mcp-Ab3/c0", 0, ""},
      {{"--node", "box", "apps"}, "", 0, ""},
      {{"--node", "box", "apps"}, "/tmp/%C", 2, bad + "\"/tmp/%C\"\n"},
      {{"--node", "box", "apps"}, "relative/c0", 2, bad + "\"relative/c0\"\n"},
      {{"--node", "box", "apps"}, "/tmp/a b", 2, bad + "\"/tmp/a b\"\n"},
      {{"--node", "box", "apps"}, "/" + std::string(107, 'a'), 2, bad + "\"/" + std::string(107, 'a') + "\"\n"},
      {{"--node", "box", "doctor"}, "/tmp/~x", 2, bad + "\"/tmp/~x\"\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "bin/ssh.args");
    const RunResult r = drive(c.args, env()
                                          .set("PATH", dir / "bin" + ":/usr/bin:/bin")
                                          .set("KELTO_DRIVE_SSH_CONTROL", c.control));
    EXPECT_EQ(r.status, c.status) << c.control << "\n" << r.err;
    const bool doctor = c.args.back() == "doctor";
    if (c.status == 2) {
      EXPECT_EQ(r.err, (doctor ? "" : kNoKey) + c.err) << c.control;
      EXPECT_FALSE(testing::exists(dir / "bin/ssh.args")) << c.control;
      continue;
    }
    const std::string args = testing::read_file(dir / "bin/ssh.args");
    const std::string given = "-o\nControlMaster=no\n" +
                              (c.control.empty() ? std::string() : "-o\nControlPath=" + c.control + "\n") +
                              "-o\nConnectTimeout=10\nu@h\n";
    EXPECT_NE(args.find("-o\nBatchMode=yes\n" + given), std::string::npos) << c.control << "\n" << args;
  }
}

}  // namespace
}  // namespace kelto::drive
