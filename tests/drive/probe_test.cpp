// Reading what the peer probe brought back: the header rules, the platform, and every problem,
// from scripted outputs.
#include "probe.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kelto::drive {

// Failures show the whole record.
void PrintTo(const Doctor& d, std::ostream* os) {
  *os << pretty_json(d) << "\nasked answers:";
  for (const auto& p : d.asked) *os << " \"" << p.answer << "\"";
}

namespace {

using exec::remote::ExecOutcome;

ExecOutcome outcome(std::string out, std::int32_t exit_code, std::string err = "") {
  ExecOutcome o;
  o.out = std::move(out);
  o.err = std::move(err);
  o.exit_code = exit_code;
  return o;
}

Doctor record(std::string platform, std::optional<std::string> backend, std::optional<std::string> path,
              std::vector<Probe> asked, std::vector<std::string> problems) {
  Doctor d = Doctor::empty("studio", std::move(platform));
  d.backend = std::move(backend);
  d.path = std::move(path);
  if (d.backend) d.resolved_via = std::string(kViaPeer);
  d.asked = std::move(asked);
  d.problems = std::move(problems);
  return d;
}

const std::string kNoBackend = "no mac-quorl, lin-quorl or win-quorl on PATH for peer `studio`";

TEST(ProbeCommand, IsTheOneLineSentToThePeer) {
  EXPECT_EQ(kProbeCommand,
            "for b in mac-quorl lin-quorl win-quorl; do p=$(command -v \"$b\" 2>/dev/null) && { printf "
            "'backend=%s\\npath=%s\\nuname=%s\\n' \"$b\" \"$p\" \"$(uname -s)\"; exec \"$b\" check; }; done; printf "
            "'backend=none\\nuname=%s\\n' \"$(uname -s)\"; exit 4");
  EXPECT_EQ(kProbeCommand.size(), 228u);
}

TEST(DoctorFromProbe, HeaderRulesAndProblems) {
  const struct {
    const char* name;
    ExecOutcome got;
    Doctor want;
  } cases[] = {
      {"the worked example",
       outcome("backend=mac-quorl\npath=/opt/homebrew/bin/mac-quorl\nuname=Darwin\nmac-quorl 2.1\nall good\n", 0),
       record("macos", "mac-quorl", "/opt/homebrew/bin/mac-quorl",
              {{"mac-quorl check", "mac-quorl 2.1\nall good\n", 0}}, {})},
      {"no backend on the peer",
       outcome("backend=none\nuname=Linux\n", 4), record("linux", {}, {}, {}, {kNoBackend})},
      {"padded values are trimmed, also to none",
       outcome("backend=  none \t\nuname= Linux \n", 4), record("linux", {}, {}, {}, {kNoBackend})},
      {"another kernel is its own platform; an answer without a final line feed gets one",
       outcome("backend=lin-quorl\npath=  /x/y  \nuname=FreeBSD\nok", 0),
       record("FreeBSD", "lin-quorl", "/x/y", {{"lin-quorl check", "ok\n", 0}}, {})},
      {"no uname line: unknown; a later key replaces an earlier one; a value keeps its own =",
       outcome("backend=mac-quorl\npath=/a\nbackend=lin-quorl\npath=/b=c\n", 0),
       record("unknown", "lin-quorl", "/b=c", {{"lin-quorl check", "", 0}}, {})},
      {"the first non-header line ends the header for good",
       outcome("backend=lin-quorl\nuname=Linux\nready\npath=/elsewhere\nuname=Darwin\n\n", 0),
       record("linux", "lin-quorl", {}, {{"lin-quorl check", "ready\npath=/elsewhere\nuname=Darwin\n\n", 0}}, {})},
      {"no white space around a key, and only the three keys",
       outcome("backend=lin-quorl\n path=/x\n", 0),
       record("unknown", "lin-quorl", {}, {{"lin-quorl check", " path=/x\n", 0}}, {})},
      {"an unknown key is not a header line",
       outcome("backend=lin-quorl\nversion=2\npath=/x\n", 0),
       record("unknown", "lin-quorl", {}, {{"lin-quorl check", "version=2\npath=/x\n", 0}}, {})},
      {"carriage returns before line feeds are dropped, header and answer alike",
       outcome("backend=lin-quorl\r\npath=/usr/bin/lin-quorl\r\nuname=Linux\r\nok\r\n\r\nfine\r\n", 0),
       record("linux", "lin-quorl", "/usr/bin/lin-quorl", {{"lin-quorl check", "ok\n\nfine\n", 0}}, {})},
      {"check exits 2 with a message on stderr: the exit problem, then the stderr problem",
       outcome("backend=lin-quorl\npath=/usr/bin/lin-quorl\nuname=Linux\n", 2, "\n  usage: lin-quorl check \n"),
       record("linux", "lin-quorl", "/usr/bin/lin-quorl", {{"lin-quorl check", "", 2}},
              {"`lin-quorl check` exited 2 on `studio`", "peer stderr: usage: lin-quorl check"})},
      {"white space alone on stderr is no problem",
       outcome("backend=win-quorl\npath=C:/q/win-quorl\nuname=MINGW64_NT\nok\n", 0, " \n\t"),
       record("MINGW64_NT", "win-quorl", "C:/q/win-quorl", {{"win-quorl check", "ok\n", 0}}, {})},
      {"the transport reached nothing: no header, its message as the stderr problem, status ignored",
       outcome("", 255, "ssh: connect to host studio port 22: Connection refused\r\n"),
       record("unknown", {}, {}, {},
              {kNoBackend, "peer stderr: ssh: connect to host studio port 22: Connection refused"})},
      {"output that does not follow the header format is dropped",
       outcome("\nbackend=lin-quorl\n", 0), record("unknown", {}, {}, {}, {kNoBackend})},
  };
  for (const auto& c : cases) EXPECT_EQ(doctor_from_probe("studio", c.got), c.want) << c.name;
}

TEST(DoctorFromProbe, ABackendWithoutAPathShowsNoneResolvedButKeepsItsName) {
  const Doctor d = doctor_from_probe("studio", outcome("backend=lin-quorl\nuname=Linux\nok\n", 0));
  EXPECT_EQ(d.render(),
            "target    studio (linux)\n"
            "backend   NONE RESOLVED\n"
            "asked     (kelto relays these verbatim; it interprets nothing)\n"
            "\n"
            "  $ lin-quorl check \u2192 exit 0\n"
            "  ok\n"
            "\n"
            "problems  none\n");
  EXPECT_EQ(d.to_json()["backend"], "lin-quorl");
  EXPECT_TRUE(d.to_json()["path"].is_null());
}

// Answers every run with one scripted reply and remembers what it was asked to start.
class ScriptedRunner final : public exec::remote::CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    exec::remote::Duration timeout;
  };
  ScriptedRunner(std::expected<exec::remote::RawOutput, exec::remote::RemoteExecError> reply,
                 std::vector<Call>& calls)
      : reply_(std::move(reply)), calls_(calls) {}
  std::expected<exec::remote::RawOutput, exec::remote::RemoteExecError> run(
      const std::string& program, const std::vector<std::string>& args, exec::remote::Duration timeout) override {
    calls_.push_back({program, args, timeout});
    return reply_;
  }

 private:
  std::expected<exec::remote::RawOutput, exec::remote::RemoteExecError> reply_;
  std::vector<Call>& calls_;
};

class CollectingSink final : public exec::remote::LogSink {
 public:
  explicit CollectingSink(std::string& into) : into_(into) {}
  bool write(std::string_view line) override {
    into_ += line;
    return true;
  }
  bool flush() override { return true; }

 private:
  std::string& into_;
};

struct ProbeRun {
  std::expected<Doctor, exec::remote::RemoteExecError> result;
  std::vector<ScriptedRunner::Call> calls;
  std::string log;
};

ProbeRun probe_scripted(const std::string& peer,
                        std::expected<exec::remote::RawOutput, exec::remote::RemoteExecError> reply) {
  auto config = exec::remote::PeerConfig::from_json_str(R"({"peers":{"studio":{"host":"me@studio.lan"}}})",
                                                        "/home/me/.config/kelto/peers.json");
  EXPECT_TRUE(config.has_value());
  ProbeRun r{std::unexpected(exec::remote::RemoteExecError{exec::remote::ZeroTimeout{}}), {}, {}};
  auto exec = exec::remote::RemoteExec::with_parts(std::move(*config),
                                                   std::make_unique<ScriptedRunner>(std::move(reply), r.calls),
                                                   std::make_unique<CollectingSink>(r.log));
  r.result = probe_with(exec, peer, std::chrono::seconds(45));
  return r;
}

TEST(ProbeWith, SendsTheProbeOverSshWithTheRequestTimeoutAndReadsTheOutcome) {
  const auto r = probe_scripted(
      "studio", exec::remote::RawOutput{"backend=lin-quorl\npath=/usr/bin/lin-quorl\nuname=Linux\nok\n", "", 0});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  EXPECT_EQ(*r.result, record("linux", "lin-quorl", "/usr/bin/lin-quorl", {{"lin-quorl check", "ok\n", 0}}, {}));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].program, "ssh");
  ASSERT_FALSE(r.calls[0].args.empty());
  EXPECT_EQ(r.calls[0].args.back(), kProbeCommand);  // no working-directory prefix
  EXPECT_EQ(r.calls[0].timeout, std::chrono::seconds(45));
  EXPECT_TRUE(r.log.starts_with("kelto-exec: node=\"studio\" host=\"me@studio.lan\" exit=0 duration_ms=")) << r.log;
}

TEST(ProbeWith, RunFailuresAreReturnedWholeAndNoRecordIsMade) {
  const auto unknown = probe_scripted("nope", exec::remote::RawOutput{"backend=none\n", "", 4});
  ASSERT_FALSE(unknown.result.has_value());
  EXPECT_TRUE(unknown.result.error().is<exec::remote::UnknownPeer>());
  EXPECT_TRUE(unknown.calls.empty());

  const exec::remote::RemoteExecError timeout{exec::remote::Timeout{"ssh", 45000}};
  const auto late = probe_scripted("studio", std::unexpected(timeout));
  ASSERT_FALSE(late.result.has_value());
  EXPECT_EQ(late.result.error().display(), timeout.display());
}

}  // namespace
}  // namespace kelto::drive
