// `kelto drive --node <peer> doctor [--json]` as a user meets it: the built kelto-drive probing a
// real sshd on 127.0.0.1 through the peers file. With the stand-in backend on the peer's PATH
// the reports must agree with the local doctor on the same machine, apart from the target, how
// the backend was found, and the `about` question that only the local doctor asks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/helpers.hpp"
#include "common/sshd.hpp"
#include "exec/remote/error.hpp"
#include "probe.hpp"
#include "support/text.hpp"

namespace kelto::testing {
namespace {

// A 127.0.0.1 port that nothing listens on (bound once, then released).
int closed_port() {
  // The zeroed address has port 0, which asks the kernel to pick a free port; getsockname then
  // tells which one it was. The socket never listens, so a connection to the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Replaces the first occurrence only. If `from` is missing, the ASSERT ends this helper but not
// the calling test, and leaves the text as it was.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << text;
  text.replace(at, from.size(), to);
}

// Two peers cover both outcomes: `box` goes through the host `loopback` to the running sshd, and
// `gone` goes through the host `dead` to a closed port. What the peer finds is set by the PATH of
// the sshd session, not by the client's environment.
class PeerDoctor : public ::testing::Test {
 protected:
  void SetUp() override {
    dead_port_ = closed_port();
    SshdOptions options;
    options.extra_ssh_config = "Host dead\n  HostName 127.0.0.1\n  Port " + std::to_string(dead_port_) + "\n";
    auto started = LoopbackSshd::start(options);
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null sshd_.
    ASSERT_TRUE(started.has_value()) << started.error();
    sshd_ = std::move(*started);
    write_file(bin_ / "lin-quorl", read_file(standin("lin-quorl")), 0755);
    write_file(home_ / "peers.json", R"({"peers":{"box":{"host":"loopback"},"gone":{"host":"dead"}}})");
    env_ = Env::clean()
               .set("PATH", sshd_->wrapper_dir() + ":/usr/bin:/bin")
               .set("HOME", home_.path())
               .set("KELTO_PEERS", home_ / "peers.json");
  }

  // The environment is a parameter because the local doctor runs with a PATH of its own, not with
  // env_.
  RunResult drive(const std::vector<std::string>& args, const Env& env) {
    RunOptions o;
    o.env = env;
    o.timeout_s = 60;
    return run_drive(args, o);
  }
  RunResult doctor_on(const std::string& peer, bool json) {
    // The 30 seconds given to the program are less than the 60 that drive() allows, so its own
    // timeout comes first.
    std::vector<std::string> args{"--node", peer, "--timeout", "30", "doctor"};
    if (json) args.push_back("--json");
    return drive(args, env_);
  }
  RunResult doctor_here(bool json) {
    auto env = Env::clean().set("PATH", bin_.path() + ":/usr/bin:/bin").set("HOME", home_.path());
    return drive(json ? std::vector<std::string>{"doctor", "--json"} : std::vector<std::string>{"doctor"}, env);
  }
  // The exec log line the probe leaves on standard error.
  void expect_log_line(const std::string& err, const std::string& peer, const std::string& host, int exit) {
    // The duration differs from run to run, so the line is checked by what stands before and after
    // it.
    EXPECT_TRUE(err.starts_with("kelto-exec: node=\"" + peer + "\" host=\"" + host + "\" exit=" +
                                std::to_string(exit) + " duration_ms="))
        << err;
    EXPECT_TRUE(err.ends_with(" command=" + support::json_string_literal(drive::kProbeCommand) + "\n")) << err;
    // The first newline is also the last byte, so there is exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }

  std::unique_ptr<LoopbackSshd> sshd_;
  int dead_port_ = 0;
  TempDir bin_, home_;
  Env env_;
};

TEST_F(PeerDoctor, ABackendOnThePeersPathAgreesWithTheLocalDoctor) {
  sshd_->set_session_env("PATH", bin_.path() + ":/usr/bin:/bin");

  const auto local_text = doctor_here(false);
  ASSERT_EQ(local_text.status, 0) << local_text.out;
  // The expected report is made from the local one by editing the lines that may differ, so any
  // other difference between the two doctors fails the test.
  std::string want = local_text.out;
  replace_once(want, "target    local (linux)\n", "target    box (linux)\n");
  replace_once(want, "resolved  PATH + standard install dirs\n", "resolved  PATH (resolved on the peer)\n");
  const auto about = want.find("\n  $ lin-quorl about");
  ASSERT_NE(about, std::string::npos);
  // Both searches start at the newline before a question, so the `about` block goes together with
  // one blank line and the spacing before `check` stays right.
  want.erase(about, want.find("\n  $ lin-quorl check") - about);

  const auto text = doctor_on("box", false);
  EXPECT_EQ(text.out, want);
  EXPECT_EQ(text.status, 0);
  expect_log_line(text.err, "box", "loopback", 0);

  const auto local_json = doctor_here(true);
  ASSERT_EQ(local_json.status, 0);
  // ordered_json keeps the keys in the order they were read. The plain json type sorts them, and
  // the byte comparison with dump(2) would fail.
  auto want_json = nlohmann::ordered_json::parse(local_json.out);
  want_json["target"] = "box";
  want_json["resolved_via"] = "PATH (resolved on the peer)";
  // `about` is the first question in the local report.
  want_json["asked"].erase(0);
  const auto json = doctor_on("box", true);
  EXPECT_EQ(json.out, want_json.dump(2) + "\n");
  EXPECT_EQ(json.status, 0);
  expect_log_line(json.err, "box", "loopback", 0);
}

TEST_F(PeerDoctor, NoBackendOnThePeerIsStatus4) {
  sshd_->set_session_env("PATH", "/usr/bin:/bin");
  const auto text = doctor_on("box", false);
  EXPECT_EQ(text.out,
            "target    box (linux)\n"
            "backend   NONE RESOLVED\n"
            "asked     nothing \u2014 no backend to ask\n"
            "problems\n"
            "  ! no mac-quorl, lin-quorl or win-quorl on PATH for peer `box`\n");
  EXPECT_EQ(text.status, 4);
  // The probe reached the peer and itself exited 4, which here is the same as the doctor's status.
  expect_log_line(text.err, "box", "loopback", 4);

  const auto json = doctor_on("box", true);
  EXPECT_EQ(json.out, R"({
  "ok": false,
  "target": "box",
  "platform": "linux",
  "backend": null,
  "path": null,
  "resolved_via": null,
  "asked": [],
  "problems": [
    "no mac-quorl, lin-quorl or win-quorl on PATH for peer `box`"
  ]
}
)");
  EXPECT_EQ(json.status, 4);
}

// No answer came from the peer, so the platform is unknown. The log line has 255, the status ssh
// uses for its own errors, while the doctor still ends with 4 and prints a report.
TEST_F(PeerDoctor, AnUnreachablePeerIsAReportWithTheTransportsMessage) {
  const auto text = doctor_on("gone", false);
  EXPECT_EQ(text.out, "target    gone (unknown)\n"
                      "backend   NONE RESOLVED\n"
                      "asked     nothing \u2014 no backend to ask\n"
                      "problems\n"
                      "  ! no mac-quorl, lin-quorl or win-quorl on PATH for peer `gone`\n"
                      "  ! peer stderr: ssh: connect to host 127.0.0.1 port " +
                          std::to_string(dead_port_) + ": Connection refused\n");
  EXPECT_EQ(text.status, 4);
  expect_log_line(text.err, "gone", "dead", 255);
}

// This needs no sshd and so no fixture: the name is looked up in the peers file and fails before
// any connection.
TEST(PeerDoctorErrors, AnUnknownPeerEndsWithTheRunErrorAndNoReport) {
  TempDir home;
  write_file(home / "peers.json", R"({"peers":{"box":{"host":"loopback"}}})");
  RunOptions o;
  o.env = Env::clean().set("PATH", "/usr/bin:/bin").set("HOME", home.path()).set("KELTO_PEERS", home / "peers.json");
  o.timeout_s = 30;
  const auto r = run_drive({"--node", "nope", "doctor", "--json"}, o);
  // The expected message is built from the same error type, with the peers that are known and the
  // file's path, so the test does not repeat its wording.
  const exec::remote::RemoteExecError unknown{exec::remote::UnknownPeer{"nope", {"box"}, home / "peers.json"}};
  EXPECT_EQ(r.err, "kelto-drive: doctor --node nope: " + unknown.display() + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kelto::testing
