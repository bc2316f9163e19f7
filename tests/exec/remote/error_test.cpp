// The user's message for each failure of remote execution, byte for byte.

#include "exec/remote/error.hpp"

#include <gtest/gtest.h>

namespace kelto::exec::remote {
namespace {

// Builds each kind of remote execution error by hand and compares the result of display() with the
// full expected text, so a change to one character of wording fails here. Nothing is run and no
// file is read; system errors are made from errno constants. The first test covers ordinary names
// and paths, and the second covers text holding control characters, which moves from single quotes
// or no quotes to an escaped literal. Both walk a table of error and text pairs, so a new error
// kind needs a row in the first and, if it shows outside text, one in the second.
TEST(RemoteExecErrorDisplay, EveryVariant) {
  // SystemError::from_errno adds the " (os error N)" tail, such as 2 for ENOENT. The decode row
  // builds its SystemError from a message with code 0, and its text has no such tail. The HTTP 502
  // row has an empty body, so its message ends in a colon and a space.
  const std::pair<RemoteExecError, std::string> cases[] = {
      {{UnknownPeer{"x", {}, "/tmp/p.json"}},
       "unknown peer 'x' (known peers: []); peers are resolved from config, never guessed \xE2\x80\x94 add it under "
       "\"peers\" in /tmp/p.json, e.g. {\"peers\":{\"x\":{\"host\":\"user@host\"}}}"},
      {{UnknownPeer{"b c", {"a", "b"}, "src"}},
       "unknown peer 'b c' (known peers: [a, b]); peers are resolved from config, never guessed \xE2\x80\x94 add it "
       "under \"peers\" in src, e.g. {\"peers\":{\"b c\":{\"host\":\"user@host\"}}}"},
      {{Misconfigured{"n", "why"}}, "peer 'n' is misconfigured: why"},
      {{ConfigRead{"/p", SystemError::from_errno(ENOENT)}},
       "could not read peer config /p: No such file or directory (os error 2)"},
      {{ConfigParse{"/p", "expected value at line 1 column 1"}},
       "could not parse peer config /p: expected value at line 1 column 1"},
      {{ZeroTimeout{}},
       "timeout must be greater than zero; pass ExecOptions { timeout: Duration::from_secs(n), .. } (a hard timeout "
       "is mandatory on every invocation)"},
      {{Spawn{"ssh", SystemError::from_errno(EACCES)}}, "failed to spawn 'ssh': Permission denied (os error 13)"},
      {{Wait{SystemError::from_errno(ECHILD)}},
       "failed while waiting for child process: No child processes (os error 10)"},
      {{Timeout{"ssh", 120000}}, "hard timeout: 'ssh' exceeded 120000ms and was terminated"},
      {{Timeout{"http://127.0.0.1:9877/api/remote/exec", 1500}},
       "hard timeout: 'http://127.0.0.1:9877/api/remote/exec' exceeded 1500ms and was terminated"},
      {{MirevoxHttp{502, ""}}, "mirevox exec endpoint returned HTTP 502: "},
      {{MirevoxTransport{"http://127.0.0.1:9877", "connection refused"}},
       "mirevox exec transport failure (is the mirevox daemon up on http://127.0.0.1:9877?): connection refused"},
      {{MirevoxDecode{SystemError{"missing field `exit_code` at line 1 column 2", 0}}},
       "mirevox exec response was not the expected {stdout, stderr, exit_code} JSON: missing field `exit_code` at "
       "line 1 column 2"},
      {{MirevoxCap{33554432}},
       "mirevox exec response exceeded the 33554432-byte cap; have the peer command write large output to a file "
       "instead of stdout"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// Names and paths come from the peers file, the command line and the environment: where they
// carry control characters (a terminal's escape sequences, line breaks) a message shows them
// as quoted literals, in place of the quotes the message would put around them.
TEST(RemoteExecErrorDisplay, OutsideTextWithControlCharactersIsQuoted) {
  const std::string esc = "\x1b]0;title\x07";
  const std::string lit = R"("\u{1b}]0;title\u{7}")";
  const std::pair<RemoteExecError, std::string> cases[] = {
      {{UnknownPeer{esc, {"a", "b\nc", "\xc2\x9b"}, "/tmp/p\r.json"}},
       "unknown peer " + lit + " (known peers: [a, \"b\\nc\", \"\\u{9b}\"]); peers are resolved from config, never "
       "guessed \xE2\x80\x94 add it under \"peers\" in \"/tmp/p\\r.json\", e.g. {\"peers\":{" + lit +
       ":{\"host\":\"user@host\"}}}"},
      {{Misconfigured{esc, "why"}}, "peer " + lit + " is misconfigured: why"},
      {{ConfigRead{"/p\x1b", SystemError::from_errno(ENOENT)}},
       "could not read peer config \"/p\\u{1b}\": No such file or directory (os error 2)"},
      {{ConfigParse{"/p\n", "x"}}, "could not parse peer config \"/p\\n\": x"},
      {{Spawn{"ss\th", SystemError::from_errno(EACCES)}}, "failed to spawn \"ss\\th\": Permission denied (os error 13)"},
      {{Timeout{"\x1b", 1}}, "hard timeout: \"\\u{1b}\" exceeded 1ms and was terminated"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace kelto::exec::remote
