// A key restricted to kelto, as a user sets it up: the built kelto-drive --serve-ssh as the
// key's forced command. Hostile client commands either reach the backend as literal words
// through the real keltod or are refused with status 2, and no program they name ever runs
// (marker programs of those names stand first on the peer's PATH); the peer probe gets the
// answer the peer's shell gives; and through a real sshd on 127.0.0.1 a requester's drive and
// doctor work unchanged.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"
#include "probe.hpp"
#include "support/text.hpp"

namespace kelto::drive {
namespace {

using testing::Keltod;
using testing::LoopbackSshd;
using testing::RunResult;
using testing::TempDir;

// The names a hostile command would start; each marker notes its own run in `log`.
const std::vector<std::string> kMarkerNames{"calc", "id", "kelto", "sh", "touch", "file", "a", "b", "cmd", "whoami"};

void write_markers(const std::string& dir, const std::string& log) {
  for (const auto& name : kMarkerNames) {
    testing::write_file(dir + "/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> " + support::sh_quote(log) + "\n",
                        0755);
  }
}

std::string nul_joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w + '\0';
  return out;
}

// The client command arrives in the environment, as sshd hands it to a forced command.
class ServeSshDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    write_markers(files_ / "markers", files_ / "ran.log");
    testing::write_file(files_ / "bin/lin-quorl", testing::read_file(testing::standin("lin-quorl")), 0755);
    std::filesystem::create_directories(files_ / "home");
  }

  testing::Env env() const {
    return testing::Env::clean()
        .set("PATH", files_ / "markers" + ":/usr/bin:/bin")
        .set("HOME", files_ / "home")
        .set("KELTO_HOME", files_ / "fleet")
        .set("KELTO_DRIVE_BACKEND", files_ / "bin/lin-quorl");
  }
  RunResult serve(const std::optional<std::string>& command, testing::Env e) const {
    if (command) e.set("SSH_ORIGINAL_COMMAND", *command);
    testing::RunOptions options;
    options.env = std::move(e);
    options.cwd = cwd_.path();
    options.timeout_s = 60;
    return testing::run({testing::drive_bin(), "--serve-ssh"}, options);
  }
  RunResult serve(const std::optional<std::string>& command) const { return serve(command, env()); }
  Keltod start_keltod() const {
    return Keltod(files_ / "fleet", files_ / "keltod.log", {.backend = files_ / "bin/lin-quorl"});
  }

  TempDir files_;
  TempDir cwd_;
};

TEST_F(ServeSshDirect, HostileTextsAreLiteralWordsOrRefused) {
  Keltod keltod = start_keltod();
  const std::string line = "kelto drive --serve-local --actor 'studio' -- argv";
  // Quoted, each text is one word that the backend receives as it is.
  const std::vector<std::string> served{"a & calc", "%PATH%", "^",     "|",    "> file", "\"",
                                        "a\ncalc",  "`calc`", "$(id)", "it's", "'",      "a\\'b"};
  for (const auto& word : served) {
    const RunResult r = serve(line + " " + support::sh_quote(word));
    EXPECT_EQ(r.status, 0) << support::quoted_literal(word) << ": " << r.err;
    EXPECT_EQ(r.out, nul_joined({word})) << support::quoted_literal(word);
    EXPECT_EQ(r.err, "");
  }
  // Anything a shell would read as more than words, and anything not kelto's own, is refused.
  std::string probe_changed(kProbeCommand);
  probe_changed[probe_changed.find("; do")] = '&';
  const std::vector<std::string> refused{line + " a & calc",
                                         line + " %PATH%",
                                         line + " ^calc",
                                         line + " | calc",
                                         line + " > file",
                                         line + " \"calc\"",
                                         line + "\ncalc",
                                         line + " `calc`",
                                         line + " $(id)",
                                         line + " 'unbalanced",
                                         line + " x\\ calc",
                                         "calc",
                                         "touch file",
                                         "a & calc",
                                         "kelto drive apps",
                                         "",
                                         probe_changed};
  const std::size_t served_log = keltod.log().size();
  for (const auto& text : refused) {
    const RunResult r = serve(text);
    EXPECT_EQ(r.status, 2) << support::quoted_literal(text);
    EXPECT_EQ(r.out, "") << support::quoted_literal(text);
    EXPECT_TRUE(r.err.starts_with("kelto-drive: refused: ") && r.err.ends_with("nothing was run.\n"))
        << support::quoted_literal(text) << ": " << r.err;
  }
  const RunResult login = serve(std::nullopt);
  EXPECT_EQ(login.status, 2);
  EXPECT_EQ(login.err,
            "kelto-drive: refused: no command came (an interactive login). This key serves only kelto's own requests "
            "(`kelto drive --serve-local \u2026` and the peer probe); nothing was run.\n");

  EXPECT_EQ(keltod.log().size(), served_log) << "a refused command reached keltod:\n" << keltod.log();
  EXPECT_EQ(testing::read_file(files_ / "ran.log"), "");
  EXPECT_EQ(testing::list_dir(cwd_.path()), std::vector<std::string>{});
  EXPECT_EQ(testing::list_dir(files_ / "home"), std::vector<std::string>{});
}

// The probe is answered as the peer's shell answers it: the same header, the backend's check
// and its status, with and without a backend on PATH.
TEST_F(ServeSshDirect, ProbeAnswersAsTheShellDoes) {
  testing::write_file(files_ / "failing/lin-quorl", "#!/bin/sh\necho \"not ready: $1\"\nexit 3\n", 0755);
  for (const std::string& dir : {files_ / "bin", files_ / "failing", files_ / "nothing"}) {
    auto e = env().unset("KELTO_DRIVE_BACKEND").set("PATH", dir + ":" + (files_ / "markers") + ":/usr/bin:/bin");
    testing::RunOptions options;
    options.env = e;
    options.timeout_s = 30;
    const RunResult shell = testing::run({"/bin/sh", "-c", std::string(kProbeCommand)}, options);
    const RunResult ours = serve(std::string(kProbeCommand), e);
    EXPECT_EQ(ours.out, shell.out) << dir;
    EXPECT_EQ(ours.status, shell.status) << dir;
  }
  // The marker `sh` and the rest stand on PATH: the shell above ran none of them either.
  EXPECT_EQ(testing::read_file(files_ / "ran.log"), "");
  const RunResult found = serve(std::string(kProbeCommand));
  EXPECT_EQ(found.out, "backend=lin-quorl\npath=" + (files_ / "bin/lin-quorl") + "\nuname=Linux\nok\n");
  EXPECT_EQ(found.status, 0) << found.err;
}

// The peer's sshd forces `kelto-drive --serve-ssh` on the requester's key, as the README's
// authorized_keys line does.
class ServeSshThroughSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempDir();
    const TempDir& d = *files_;
    write_markers(d / "markers", d / "ran.log");
    // A scripted backend that keeps every word `type` is given.
    testing::write_file(d / "peer/bin/lin-quorl",
                        "#!/bin/sh\ncase \"$1\" in\n  check) echo ok ;;\n  type) shift; printf '%s\\0' \"$@\" >> " +
                            support::sh_quote(d / "typed") + "; echo typed ;;\n  *) exit 2 ;;\nesac\n",
                        0755);
    std::filesystem::create_directories(d / "requester/bin");
    std::filesystem::create_symlink(testing::binary_dir() + "/kelto", d / "requester/bin/kelto");
    key_ = new std::string(testing::make_ed25519_key(d / "keys", "id_ed25519"));
    testing::write_allowed_signers(d / "allowed_signers", "studio", *key_);
    testing::write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");

    testing::SshdOptions options;
    options.forced_command = testing::drive_bin() + " --serve-ssh";
    options.session_env = {{"PATH", d / "markers" + ":" + (d / "peer/bin") + ":/usr/bin:/bin"},
                           {"KELTO_HOME", d / "peer/fleet"},
                           {"KELTO_DRIVE_BACKEND", d / "peer/bin/lin-quorl"}};
    auto started = LoopbackSshd::start(options);
    if (started) {
      sshd_ = started->release();
    } else {
      skip_reason_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete skip_reason_;
    delete key_;
    delete files_;
    sshd_ = nullptr;
    skip_reason_ = nullptr;
    key_ = nullptr;
    files_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << "no loopback sshd: " << *skip_reason_;
  }

  testing::Env requester() const {
    return testing::Env::clean()
        .set("PATH", sshd_->wrapper_dir() + ":" + (*files_ / "requester/bin") + ":/usr/bin:/bin")
        .set("HOME", local_.path())
        .set("KELTO_NODE", "studio")
        .set("KELTO_PEERS", *files_ / "peers.json")
        .set("KELTO_DRIVE_SIGNING_KEY", *key_);
  }
  RunResult run(const std::vector<std::string>& argv) const {
    testing::RunOptions options;
    options.env = requester();
    options.timeout_s = 60;
    return testing::run(argv, options);
  }
  Keltod start_keltod() const {
    return Keltod(*files_ / "peer/fleet", *files_ / "keltod.log",
                  {.backend = *files_ / "peer/bin/lin-quorl", .allowed_signers = *files_ / "allowed_signers"});
  }

  static inline TempDir* files_ = nullptr;
  static inline std::string* key_ = nullptr;
  static inline LoopbackSshd* sshd_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  TempDir local_;
};

TEST_F(ServeSshThroughSshd, DriveArrivesAsLiteralText) {
  Keltod keltod = start_keltod();
  std::filesystem::remove(*files_ / "typed");
  const RunResult r = run({"kelto", "drive", "--node", "peer", "type", "a & b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "typed\n");
  EXPECT_EQ(testing::read_file(*files_ / "typed"), nul_joined({"a & b"}));
  EXPECT_TRUE(keltod.log_contains("signature=verified")) << keltod.log();

  const std::vector<std::string> hostile{"a & calc", "%PATH%", "^", "|", "> file", "\"", "x\ncalc", "`calc`", "$(id)",
                                         "it's", ""};
  std::vector<std::string> argv{"kelto", "drive", "--node", "peer", "type"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  const RunResult all = run(argv);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(testing::read_file(*files_ / "typed"), nul_joined({"a & b"}) + nul_joined(hostile));
  EXPECT_EQ(testing::read_file(*files_ / "ran.log"), "");
}

TEST_F(ServeSshThroughSshd, DoctorWorksUnchanged) {
  const RunResult r = run({"kelto", "drive", "--node", "peer", "doctor"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("target    peer (linux)\nbackend   lin-quorl\n          " + (*files_ / "peer/bin/lin-quorl") +
                       "\nresolved  PATH (resolved on the peer)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  $ lin-quorl check \u2192 exit 0\n  ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problems  none\n"), std::string::npos) << r.out;
  EXPECT_EQ(testing::read_file(*files_ / "ran.log"), "");
}

// A client that sends its own command, or none, with the restricted key.
TEST_F(ServeSshThroughSshd, AnyOtherCommandOrALoginIsRefused) {
  Keltod keltod = start_keltod();
  const std::size_t served_log = keltod.log().size();
  for (const std::vector<std::string>& remote : std::vector<std::vector<std::string>>{
           {"calc"},
           {"touch pwned; calc"},
           {"kelto drive --serve-local --actor 'studio' -- type a & calc"},
           {"kelto drive --serve-local --actor 'studio' -- type \"$(id)\""},
           {}}) {
    std::vector<std::string> argv{"ssh", "loopback"};
    argv.insert(argv.end(), remote.begin(), remote.end());
    const RunResult r = run(argv);
    const std::string what = remote.empty() ? "<login>" : support::quoted_literal(remote[0]);
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err.find("kelto-drive: refused: "), std::string::npos) << what << ": " << r.err;
  }
  EXPECT_EQ(keltod.log().size(), served_log) << keltod.log();
  EXPECT_EQ(testing::read_file(*files_ / "ran.log"), "");
}

}  // namespace
}  // namespace kelto::drive
