// `kelto drive doctor [--json]` on this machine as a user meets it: the built kelto-drive with
// small stand-in backends on PATH (or named by the override), whole reports compared byte for
// byte, the exit status, and every JSON report read back by a standard JSON reader.
#include <gtest/gtest.h>

#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

// Replaces every "{bin}" in `text` with `bin`.
std::string with_bin(std::string text, const std::string& bin) {
  // The search goes on after the inserted path, not at its start, so a path that itself contained
  // "{bin}" could not keep the loop running. With a six-character path put in at 0, the next
  // search starts at 6.
  for (auto at = text.find("{bin}"); at != std::string::npos; at = text.find("{bin}", at + bin.size())) {
    text.replace(at, 5, bin);
  }
  return text;
}

// Each test writes a backend script into bin_, which comes first on PATH, and then runs the real
// program against it. The script is looked up afresh on each run, so a test may install another
// one and run again.
class LocalDoctor : public ::testing::Test {
 protected:
  // HOME is an empty temporary directory because ~/.local/bin is also a place for a backend: one
  // installed for the user running the tests must not be found. The system directories stay on
  // PATH after bin_.
  void SetUp() override {
    env_ = Env::clean()
               .set("PATH", bin_.path() + ":/usr/bin:/bin")
               .set("HOME", home_.path())
               .set("TMPDIR", home_.path());
  }

  // A stand-in backend: a shell script answering `about` and `check` with the given snippets.
  static std::string backend_script(const std::string& about, const std::string& check) {
    // The snippets are pasted in as shell code, so the exit status of the last command becomes the
    // answer's status unless the snippet exits itself. Any question other than `about` and `check`
    // exits 9 and would show up in the compared report.
    return "#!/bin/sh\ncase \"$1\" in\n  about) " + about + " ;;\n  check) " + check +
           " ;;\n  *) echo \"unexpected $*\" >&2; exit 9 ;;\nesac\n";
  }
  void install(const std::string& about, const std::string& check) {
    write_file(bin_ / "lin-quorl", backend_script(about, check), 0755);
  }

  // `cwd` is given only by the test of a relative override, where the working directory decides
  // which file is meant.
  RunResult doctor(bool json, std::optional<std::string> cwd = std::nullopt) {
    RunOptions o;
    o.env = env_;
    o.cwd = std::move(cwd);
    o.timeout_s = 30;
    return run_drive(json ? std::vector<std::string>{"doctor", "--json"} : std::vector<std::string>{"doctor"}, o);
  }

  // Runs both forms and checks each whole report, the exit status, and that nothing went to
  // standard error; the JSON report must also satisfy python's reader.
  void expect_reports(const std::string& text, const std::string& json, int status) {
    // The text and JSON forms are two separate runs, so the backend is asked afresh for each and
    // its snippets must answer the same way both times.
    const auto t = doctor(false);
    EXPECT_EQ(t.out, with_bin(text, bin_.path()));
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.status, status);
    const auto j = doctor(true);
    // The expected JSON is written without its final newline, which is added here; the expected
    // text carries its own.
    EXPECT_EQ(j.out, with_bin(json, bin_.path()) + "\n");
    EXPECT_EQ(j.err, "");
    EXPECT_EQ(j.status, status);
    RunOptions o;
    o.input = j.out;
    o.timeout_s = 30;
    // The byte comparison alone would pass if the expected literal and the report were malformed
    // in the same way; an independent parser rules that out.
    const auto parsed = run({"python3", "-m", "json.tool"}, o);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  }

  TempDir bin_, home_;
  // Tests may change this after SetUp; doctor() reads it at each run.
  Env env_;
};

TEST_F(LocalDoctor, EverythingOk) {
  install("printf 'lin-quorl 0.9\\n\\nportal: granted\\n'", "echo ok");
  // The blank line inside the `about` answer is still indented, so the expected text has a line of
  // two spaces only. An editor that strips trailing spaces would break this test.
  expect_reports(R"(target    local (linux)
backend   lin-quorl
          {bin}/lin-quorl
resolved  PATH + standard install dirs
asked     (kelto relays these verbatim; it interprets nothing)

  $ lin-quorl about → exit 0
  lin-quorl 0.9
  
  portal: granted

  $ lin-quorl check → exit 0
  ok

problems  none
)",
                 R"({
  "ok": true,
  "target": "local",
  "platform": "linux",
  "backend": "lin-quorl",
  "path": "{bin}/lin-quorl",
  "resolved_via": "PATH + standard install dirs",
  "asked": [
    {
      "command": "lin-quorl about",
      "exit_code": 0,
      "answer": "lin-quorl 0.9\n\nportal: granted\n"
    },
    {
      "command": "lin-quorl check",
      "exit_code": 0,
      "answer": "ok\n"
    }
  ],
  "problems": []
})",
                 0);
}

// The message is used unchanged in both reports. That works because it has no character that JSON
// must escape, and the ellipsis is written as itself and not as an escape.
TEST_F(LocalDoctor, NoBackendIsTheResolutionErrorAndStatus4) {
  const std::string error =
      "`lin-quorl` is not installed (the linux desktop driver): put it on PATH or in ~/.local/bin, or set "
      "KELTO_DRIVE_BACKEND=/abs/path/to/lin-quorl. `kelto drive --node <peer> \u2026` drives a machine that has one.";
  // No install() call was made, so bin_ is empty. The text report leaves out the path and
  // `resolved` lines, while the JSON report keeps their keys with null.
  expect_reports("target    local (linux)\n"
                 "backend   NONE RESOLVED\n"
                 "asked     nothing \u2014 no backend to ask\n"
                 "problems\n"
                 "  ! " + error + "\n",
                 "{\n"
                 "  \"ok\": false,\n"
                 "  \"target\": \"local\",\n"
                 "  \"platform\": \"linux\",\n"
                 "  \"backend\": null,\n"
                 "  \"path\": null,\n"
                 "  \"resolved_via\": null,\n"
                 "  \"asked\": [],\n"
                 "  \"problems\": [\n"
                 "    \"" + error + "\"\n"
                 "  ]\n"
                 "}",
                 4);
}

TEST_F(LocalDoctor, FailingQuestionsAreProblemsAndTheAnswerFallsBackToStderr) {
  // about: a usage failure; check: blank standard output and the real message on standard error,
  // then killed by a signal after it wrote. Both questions are always asked.
  install("echo 'lin-quorl: about takes no flags' >&2; exit 2",
          "printf ' \\n\\t\\n'; echo 'no portal session' >&2; kill -KILL $$");
  // The blank output of `check` counts as no answer, so its standard error is shown instead. A
  // death by signal is reported as exit 1, and the doctor's own status is 4 whichever way the
  // questions failed.
  expect_reports(R"(target    local (linux)
backend   lin-quorl
          {bin}/lin-quorl
resolved  PATH + standard install dirs
asked     (kelto relays these verbatim; it interprets nothing)

  $ lin-quorl about → exit 2
  lin-quorl: about takes no flags

  $ lin-quorl check → exit 1
  no portal session

problems
  ! `lin-quorl about` exited 2
  ! `lin-quorl check` exited 1
)",
                 R"({
  "ok": false,
  "target": "local",
  "platform": "linux",
  "backend": "lin-quorl",
  "path": "{bin}/lin-quorl",
  "resolved_via": "PATH + standard install dirs",
  "asked": [
    {
      "command": "lin-quorl about",
      "exit_code": 2,
      "answer": "lin-quorl: about takes no flags\n"
    },
    {
      "command": "lin-quorl check",
      "exit_code": 1,
      "answer": "no portal session\n"
    }
  ],
  "problems": [
    "`lin-quorl about` exited 2",
    "`lin-quorl check` exited 1"
  ]
})",
                 4);
}

// Silence with exit 0 is not a problem: `about` gets its command line with nothing under it in the
// text, and an empty string in the JSON. Only the exit status of `check` makes the report fail.
TEST_F(LocalDoctor, CheckExiting2AndSilentAbout) {
  install(":", "echo 'usage: lin-quorl check' >&2; exit 2");
  expect_reports(R"(target    local (linux)
backend   lin-quorl
          {bin}/lin-quorl
resolved  PATH + standard install dirs
asked     (kelto relays these verbatim; it interprets nothing)

  $ lin-quorl about → exit 0

  $ lin-quorl check → exit 2
  usage: lin-quorl check

problems
  ! `lin-quorl check` exited 2
)",
                 R"({
  "ok": false,
  "target": "local",
  "platform": "linux",
  "backend": "lin-quorl",
  "path": "{bin}/lin-quorl",
  "resolved_via": "PATH + standard install dirs",
  "asked": [
    {
      "command": "lin-quorl about",
      "exit_code": 0,
      "answer": ""
    },
    {
      "command": "lin-quorl check",
      "exit_code": 2,
      "answer": "usage: lin-quorl check\n"
    }
  ],
  "problems": [
    "`lin-quorl check` exited 2"
  ]
})",
                 4);
}

TEST_F(LocalDoctor, AnOverrideNamedDifferentlyIsAskedUnderTheBackendName) {
  // The backend on PATH must not be the one asked.
  install("echo 'the wrong one'", "echo 'the wrong one'");
  TempDir other;
  // The space in the file name checks that the override is taken as one path and not split into
  // words.
  write_file(other / "my driver", backend_script("echo 'custom build'", "echo ok"), 0755);
  env_.set("KELTO_DRIVE_BACKEND", other / "my driver");
  // Here {bin} stands for the whole path of the backend, not for its directory. That is why the
  // two runs are compared by hand: expect_reports would put in bin_.
  const std::string text = R"(target    local (linux)
backend   lin-quorl
          {bin}
resolved  KELTO_DRIVE_BACKEND
asked     (kelto relays these verbatim; it interprets nothing)

  $ lin-quorl about → exit 0
  custom build

  $ lin-quorl check → exit 0
  ok

problems  none
)";
  const auto t = doctor(false);
  EXPECT_EQ(t.out, with_bin(text, other / "my driver"));
  EXPECT_EQ(t.status, 0);
  const auto j = doctor(true);
  // Unlike the JSON passed to expect_reports, this literal includes the report's final newline.
  EXPECT_EQ(j.out, with_bin(R"({
  "ok": true,
  "target": "local",
  "platform": "linux",
  "backend": "lin-quorl",
  "path": "{bin}",
  "resolved_via": "KELTO_DRIVE_BACKEND",
  "asked": [
    {
      "command": "lin-quorl about",
      "exit_code": 0,
      "answer": "custom build\n"
    },
    {
      "command": "lin-quorl check",
      "exit_code": 0,
      "answer": "ok\n"
    }
  ],
  "problems": []
}
)",
                            other / "my driver"));
  EXPECT_EQ(j.status, 0);

  // A relative override names the file in the working directory, not one found on PATH.
  env_.set("KELTO_DRIVE_BACKEND", "my driver");
  const auto rel = doctor(false, other.path());
  // The path is reported as it was given, not made absolute.
  EXPECT_EQ(rel.out, with_bin(text, "my driver"));
  EXPECT_EQ(rel.status, 0);
}

TEST_F(LocalDoctor, JsonAnswersAreEmbeddedNextToPlainText) {
  // An answer that parses as JSON is embedded as a value, any other as a string: `printf 42` gives
  // 42 and `echo true` gives true, but `echo ok` gives "ok\n". Newlines around the JSON do not
  // matter. The expected values are indented for the depth at which they are spliced into the
  // report.
  const struct {
    std::string about, check;  // shell snippets
    std::string about_json, check_json;
  } cases[] = {
      {R"(printf '{"name": "lin-quorl", "caps": {"ocr": true, "axes": []}}\n')", "echo ok",
       R"({
        "name": "lin-quorl",
        "caps": {
          "ocr": true,
          "axes": []
        }
      })",
       R"("ok\n")"},
      {R"(printf '\n["click",\n "type"]\n\n')", "printf 42", R"([
        "click",
        "type"
      ])",
       "42"},
      {"echo ok", "echo true", R"("ok\n")", "true"},
  };
  for (const auto& c : cases) {
    // Overwrites the script of the previous case.
    install(c.about, c.check);
    const auto j = doctor(true);
    EXPECT_EQ(j.out, with_bin(R"({
  "ok": true,
  "target": "local",
  "platform": "linux",
  "backend": "lin-quorl",
  "path": "{bin}/lin-quorl",
  "resolved_via": "PATH + standard install dirs",
  "asked": [
    {
      "command": "lin-quorl about",
      "exit_code": 0,
      "answer": )" + c.about_json + R"(
    },
    {
      "command": "lin-quorl check",
      "exit_code": 0,
      "answer": )" + c.check_json + R"(
    }
  ],
  "problems": []
}
)",
                              bin_.path()))
        << c.about;
    RunOptions o;
    o.input = j.out;
    EXPECT_EQ(run({"python3", "-m", "json.tool"}, o).status, 0);
  }
}

TEST_F(LocalDoctor, CrlfAnswersLoseTheirCarriageReturnsOnlyInText) {
  // In raw strings the backslashes reach the shell's printf, which turns them into real carriage
  // returns. The JSON below has to keep each as \r\n, so only the text form is changed for
  // display.
  install(R"(printf 'lin-quorl 0.9\r\nwayland\r\n')", R"(printf 'ok\r\n')");
  expect_reports(R"(target    local (linux)
backend   lin-quorl
          {bin}/lin-quorl
resolved  PATH + standard install dirs
asked     (kelto relays these verbatim; it interprets nothing)

  $ lin-quorl about → exit 0
  lin-quorl 0.9
  wayland

  $ lin-quorl check → exit 0
  ok

problems  none
)",
                 R"({
  "ok": true,
  "target": "local",
  "platform": "linux",
  "backend": "lin-quorl",
  "path": "{bin}/lin-quorl",
  "resolved_via": "PATH + standard install dirs",
  "asked": [
    {
      "command": "lin-quorl about",
      "exit_code": 0,
      "answer": "lin-quorl 0.9\r\nwayland\r\n"
    },
    {
      "command": "lin-quorl check",
      "exit_code": 0,
      "answer": "ok\r\n"
    }
  ],
  "problems": []
})",
                 0);
}

TEST_F(LocalDoctor, ABackendThatCannotBeStartedIsACouldNotRunProblem) {
  // The executable bit lets the file resolve as the backend, but after the ELF magic there is no
  // valid image, so starting it fails. The literal is split after \x7f because E and F are hex
  // digits and would be read as part of the escape.
  write_file(bin_ / "lin-quorl", std::string("\x7f" "ELF not really", 14), 0755);
  // The backend and its path are still reported, since resolving worked; only the list of answers
  // is empty. The JSON literal needs the J delimiter because its messages contain a parenthesis
  // followed by a quote, which would end a plain raw string.
  expect_reports(R"(target    local (linux)
backend   lin-quorl
          {bin}/lin-quorl
resolved  PATH + standard install dirs
asked     nothing — no backend to ask
problems
  ! could not run `lin-quorl about`: Exec format error (os error 8)
  ! could not run `lin-quorl check`: Exec format error (os error 8)
)",
                 R"J({
  "ok": false,
  "target": "local",
  "platform": "linux",
  "backend": "lin-quorl",
  "path": "{bin}/lin-quorl",
  "resolved_via": "PATH + standard install dirs",
  "asked": [],
  "problems": [
    "could not run `lin-quorl about`: Exec format error (os error 8)",
    "could not run `lin-quorl check`: Exec format error (os error 8)"
  ]
})J",
                 4);
}

// 4000 lines of 42 bytes make 168,000 bytes, against the usual 65,536 of a Linux pipe. A reader
// that waited for the end of standard output first would leave the script blocked on standard
// error, and the 30-second limit in doctor() would end the run.
TEST_F(LocalDoctor, ChattyBackendOnBothStreamsDoesNotStall) {
  // Far more than a pipe buffer on standard error before standard output is written.
  install("i=0; while [ $i -lt 4000 ]; do echo 'noise noise noise noise noise noise noise' >&2; i=$((i+1)); done; "
          "echo fine",
          "echo ok");
  const auto t = doctor(false);
  EXPECT_EQ(t.status, 0);
  // The blank line right after "fine" shows that the noise is left out: standard error is used
  // only when standard output is blank.
  EXPECT_NE(t.out.find("  $ lin-quorl about \u2192 exit 0\n  fine\n\n"), std::string::npos) << t.out;
}

}  // namespace
}  // namespace kelto::testing
