// The relay exchange against a scripted HTTP server on an ephemeral loopback port: what is
// sent, how each kind of answer comes back, the cap, and the one deadline over everything.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/helpers.hpp"
#include "common/scripted_server.hpp"
#include "exec/remote/mirevox.hpp"

namespace kelto::exec::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kServerPatience;
using testing::Received;
using testing::ScriptedServer;
using testing::send_all;

// Holds the connection open, answering nothing, until the client closes it.
void wait_for_close(int fd, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + kServerPatience;
  char buf[256];
  while (!stop && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

std::string response(int status, std::string_view body, std::string_view reason = "X") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A script that answers with `raw` bytes and then closes.
ScriptedServer::Script answer(std::string raw) {
  return [raw = std::move(raw)](int fd, const std::atomic<bool>&) { send_all(fd, raw); };
}

std::expected<RawOutput, RemoteExecError> run_exchange(const ScriptedServer& server, Duration timeout = 5s,
                                                       const std::optional<std::string>& dir = std::nullopt) {
  return mirevox_exchange(server.endpoint(), "relay-code", "echo hi", dir, timeout);
}

std::string display(const std::expected<RawOutput, RemoteExecError>& r) {
  return r ? "an outcome, exit " + std::to_string(r->exit_code) : r.error().display();
}

// ---------------------------------------------------------------------------------------------

TEST(MirevoxExchange, PostsTheCompactBodyWithItsContentType) {
  struct Case {
    std::string code, command;
    std::optional<std::string> dir;
    std::string body;
  };
  const Case cases[] = {
      {"c1", "echo hi", std::nullopt, R"({"code":"c1","command":"echo hi"})"},
      {"c1", "ls", "/tmp/a b", R"({"code":"c1","command":"ls","dir":"/tmp/a b"})"},
      {"c1", "ls", "", R"({"code":"c1","command":"ls","dir":""})"},
      {"x\"y", "printf '%s\\n' \"\t\x01\x7f\xc3\xa9\"\n",
       std::nullopt, "{\"code\":\"x\\\"y\",\"command\":\"printf '%s\\\\n' \\\"\\t\\u0001\x7f\xc3\xa9\\\"\\n\"}"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answer(response(200, R"({"exit_code":0})")));
    const auto r = mirevox_exchange(server.endpoint(), c.code, c.command, c.dir, 5s);
    EXPECT_TRUE(r) << display(r);
    const Received got = server.received();
    EXPECT_TRUE(got.head.starts_with("POST /api/remote/exec HTTP/1.1\r\n")) << got.head;
    EXPECT_NE(got.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << got.head;
    EXPECT_NE(got.head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(MirevoxExchange, SuccessShapesBecomeRawOutput) {
  struct Case {
    std::string raw;  // the whole HTTP answer
    std::string out, err;
    std::int32_t exit_code;
  };
  const auto chunked = [](std::string_view body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
           std::string(body) + "\r\n0\r\n\r\n";
  };
  const Case cases[] = {
      {response(200, R"({"exit_code":0})"), "", "", 0},
      {response(200, R"({"stdout":null,"stderr":"x","exit_code":-1,"extra":true})"), "", "x", -1},
      {response(201, " \n{\"stdout\":\"a\\u00e9\\n\",\"stderr\":\"\",\"exit_code\":2147483647}\r\n "), "a\xc3\xa9\n",
       "", 2147483647},
      {response(299, R"({"exit_code":-2147483648,"stdout":"o","stderr":null,"more":{"a":[1]}})"), "o", "",
       -2147483648},
      {chunked(R"({"stdout":"chunked","exit_code":3})"), "chunked", "", 3},
      {"HTTP/1.1 100 Continue\r\n\r\n" + response(200, R"({"stdout":"after 100","exit_code":0})"), "after 100", "",
       0},
      // No length: the body runs to the end of the connection.
      {"HTTP/1.0 200 OK\r\n\r\n{\"stderr\":\"to eof\",\"exit_code\":4}", "", "to eof", 4},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answer(c.raw));
    const auto r = run_exchange(server);
    ASSERT_TRUE(r) << c.raw << " -> " << display(r);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.exit_code);
  }
}

TEST(MirevoxExchange, ErrorStatusShowsAtMost512BytesOfTheBody) {
  const std::string a511(511, 'a'), a512(512, 'a'), a600(600, 'a');
  const char* const ellipsis = "\u2026";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {500, a600, "mirevox exec endpoint returned HTTP 500: " + a512 + ellipsis + " (600 bytes total)"},
      {500, a512, "mirevox exec endpoint returned HTTP 500: " + a512},
      // Byte 512 is the second byte of "é": the cut moves back to its first byte.
      {502, a511 + "\xc3\xa9" + "bbbbbbbbbb", "mirevox exec endpoint returned HTTP 502: " + a511 + ellipsis +
                                                  " (523 bytes total)"},
      {404, "", "mirevox exec endpoint returned HTTP 404: "},
      {400, "bad \xff request", "mirevox exec endpoint returned HTTP 400: bad \xef\xbf\xbd request"},
      // Whoever answers on the port may send control characters: they are shown escaped.
      {403, "no\x1b]0;title\x07\n", "mirevox exec endpoint returned HTTP 403: \"no\\u{1b}]0;title\\u{7}\\n\""},
      {500, "\r" + a600, "mirevox exec endpoint returned HTTP 500: \"\\r" + a511 + "\"" + ellipsis + " (601 bytes total)"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answer(response(c.status, c.body)));
    const auto r = run_exchange(server);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<MirevoxHttp>());
    EXPECT_EQ(r.error().as<MirevoxHttp>().status, c.status);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(MirevoxExchange, AnswersThatAreNotTheResponseShapeAreDecodeErrors) {
  const std::string prefix = "mirevox exec response was not the expected {stdout, stderr, exit_code} JSON: ";
  struct Case {
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"stdout":"x"})", "missing field `exit_code` at line 1 column 14"},
      {R"({"exit_code":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 16"},
      {R"({"exit_code":4294967296})", "invalid value: integer `4294967296`, expected i32 at line 1 column 23"},
      {R"({"exit_code":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {R"({"exit_code":null})", "invalid type: null, expected i32 at line 1 column 17"},
      {R"({"exit_code":"0"})", "invalid type: string \"0\", expected i32 at line 1 column 16"},
      {R"({"exit_code":0,"exit_code":1})", "duplicate field `exit_code` at line 1 column 28"},
      {R"({"stderr":"a","exit_code":0,"stderr":"b"})", "duplicate field `stderr` at line 1 column 40"},
      {R"({"stdout":5,"exit_code":0})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\"exit_code\":0}\n{}", "trailing characters at line 2 column 1"},
      {"[1]", "invalid type: a sequence, expected struct MirevoxResponse at line 1 column 3"},
      {"{\"exit_code\":0", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_mirevox_response(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error(), c.detail) << c.body;
  }
  // The same texts reach the user through the exchange.
  for (const auto& c : {cases[0], cases[2]}) {
    ScriptedServer server(answer(response(200, c.body)));
    const auto r = run_exchange(server);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<MirevoxDecode>());
    EXPECT_EQ(r.error().display(), prefix + c.detail);
  }
}

TEST(MirevoxExchange, BodyCapIsExactly32MiB) {
  const std::string head = R"({"exit_code":0,"stdout":")";
  const std::string tail = R"("})";
  const std::string at_cap = head + std::string(kMirevoxBodyCap - head.size() - tail.size(), 'o') + tail;
  ASSERT_EQ(at_cap.size(), 33554432u);
  {
    ScriptedServer server(answer(response(200, at_cap)));
    const auto r = run_exchange(server, 30s);
    ASSERT_TRUE(r) << display(r);
    EXPECT_EQ(r->out.size(), kMirevoxBodyCap - head.size() - tail.size());
  }
  const std::string cap_message =
      "mirevox exec response exceeded the 33554432-byte cap; have the peer command write large output to a file "
      "instead of stdout";
  {
    const std::string over = head + std::string(kMirevoxBodyCap + 1 - head.size() - tail.size(), 'o') + tail;
    ScriptedServer server(answer(response(200, over)));
    const auto r = run_exchange(server, 30s);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<MirevoxCap>());
    EXPECT_EQ(r.error().display(), cap_message);
  }
  {
    // A declared length over the cap fails at once, before any of the body is waited for.
    ScriptedServer server([](int fd, const std::atomic<bool>& stop) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n{");
      wait_for_close(fd, stop);
    });
    const auto start = Clock::now();
    const auto r = run_exchange(server, 5s);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(display(r), cap_message);
  }
  {
    // A chunked body with no end is cut at the cap, not read without bound.
    ScriptedServer server([](int fd, const std::atomic<bool>& stop) {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
      while (!stop && send_all(fd, chunk)) {
      }
    });
    const auto r = run_exchange(server, 30s);
    EXPECT_EQ(display(r), cap_message);
  }
}

// Answers whose framing grows without end: the head, one chunk's extensions, extensions
// spread over many small chunks, the trailers. Each sends at most 256 MiB, then closes.
struct Flood {
  const char* what;
  std::string start;  // sent once
  std::string piece;  // then repeated
};
const Flood kFloods[] = {
    {"a head without end", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(90, 'h') + "\r\n"},
    {"one chunk's extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", ";e=" + std::string(90, 'v')},
    {"extensions over many small chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     "1;" + std::string(60000, 'e') + "\r\n \r\n"},
    {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nf\r\n{\"exit_code\":0}\r\n0\r\n",
     "X-Trailer: " + std::string(90, 't') + "\r\n"},
};

ScriptedServer::Script flood(const Flood& f) {
  return [&f](int fd, const std::atomic<bool>& stop) {
    if (!send_all(fd, f.start)) return;
    std::string block;
    while (block.size() < (1u << 20)) block += f.piece;
    for (std::size_t sent = 0; !stop && sent < (256u << 20) && send_all(fd, block); sent += block.size()) {
    }
  };
}

const std::string kCapMessage =
    "mirevox exec response exceeded the 33554432-byte cap; have the peer command write large output to a file "
    "instead of stdout";

// One limit covers all that is read of an answer, framing included, and past it the run fails
// with the cap error instead of reading on.
TEST(MirevoxExchange, FramingPastTheReadLimitFailsWithTheCapError) {
  for (const auto& f : kFloods) {
    ScriptedServer server(flood(f));
    const auto r = run_exchange(server, 60s);
    EXPECT_EQ(display(r), kCapMessage) << f.what;
  }
}

// Whole-process check: this test binary runs itself again with KELTO_RELAY_PROBE set to an
// endpoint, so that the exchange has a process of its own whose peak memory can be read.
std::uint64_t status_kib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST(MirevoxProbe, Run) {
  const char* endpoint = std::getenv("KELTO_RELAY_PROBE");
  if (endpoint == nullptr) GTEST_SKIP() << "runs only inside MirevoxWholeProcess";
  const auto before = status_kib("VmRSS");
  const auto r = mirevox_exchange(endpoint, "relay-code", "echo hi", std::nullopt, 60s);
  std::printf("probe:%llu %llu %s\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(status_kib("VmHWM")), display(r).c_str());
  std::fflush(stdout);
}

TEST(MirevoxWholeProcess, FramingFloodsStayWithinBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory means nothing under a sanitizer's shadow memory";
#endif
  for (const auto& f : kFloods) {
    ScriptedServer server(flood(f));
    const auto env = kelto::testing::Env::inherit().set("KELTO_RELAY_PROBE", server.endpoint());
    const auto run = kelto::testing::run({"/proc/self/exe", "--gtest_filter=MirevoxProbe.Run", "--gtest_brief=1"},
                                         {.env = env, .input = std::nullopt, .cwd = std::nullopt, .timeout_s = 120});
    ASSERT_EQ(run.status, 0) << f.what << ": " << run.out << run.err;
    unsigned long long before = 0, peak = 0;
    char message[512] = {};
    const auto at = run.out.find("probe:");
    ASSERT_NE(at, std::string::npos) << f.what << ": " << run.out;
    ASSERT_EQ(std::sscanf(run.out.c_str() + at, "probe:%llu %llu %511[^\n]", &before, &peak, message), 3) << run.out;
    EXPECT_EQ(message, kCapMessage) << f.what;
    // Nothing of these answers is kept: the peak stays within a few unparsed stretches.
    EXPECT_LT(peak, before + 16 * 1024) << f.what << ": peak resident " << peak << " KiB, " << before << " KiB before";
  }
}

TEST(MirevoxExchange, OneDeadlineBoundsTheWholeExchange) {
  struct Case {
    const char* what;
    Duration limit;
    ScriptedServer::Script script;
  };
  const auto trickle = [](std::string first) {
    return [first](int fd, const std::atomic<bool>& stop) {
      if (!send_all(fd, first)) return;
      const auto deadline = Clock::now() + kServerPatience;
      while (!stop && Clock::now() < deadline && send_all(fd, "x")) std::this_thread::sleep_for(50ms);
    };
  };
  const Case cases[] = {
      {"never answers", 1s, wait_for_close},
      {"trickles its headers", 2s, trickle("HTTP/1.1 200 OK\r\nX-Slow: ")},
      {"trickles its body", 1500ms, trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    const auto start = Clock::now();
    const auto r = run_exchange(server, c.limit);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is<Timeout>()) << c.what;
    EXPECT_EQ(r.error().display(), "hard timeout: '" + server.endpoint() + "/api/remote/exec' exceeded " +
                                       std::to_string(whole_millis(c.limit)) + "ms and was terminated");
    EXPECT_GE(elapsed, c.limit - 10ms) << c.what;
    EXPECT_LT(elapsed, c.limit + 100ms) << c.what;
  }
}

TEST(MirevoxExchange, TransportFailuresNameTheEndpoint) {
  // A port that was just free: nothing listens there.
  int free_port;
  {
    ScriptedServer probe([](int, const std::atomic<bool>&) {});
    free_port = probe.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port);
  auto r = mirevox_exchange(dead, "c", "true", std::nullopt, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<MirevoxTransport>());
  EXPECT_EQ(r.error().display(), "mirevox exec transport failure (is the mirevox daemon up on " + dead +
                                     "?): connecting to 127.0.0.1:" + std::to_string(free_port) +
                                     " failed: Connection refused (os error 111)");

  struct Case {
    const char* what;
    ScriptedServer::Script script;
    std::string detail;
  };
  const Case cases[] = {
      {"closes without answering", answer(""),
       "reading the answer failed: the connection was closed before an answer came"},
      {"answers with something that is not HTTP", answer("hello there\r\n\r\n"), "reading the answer failed: "},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    r = run_exchange(server);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is<MirevoxTransport>()) << c.what << ": " << display(r);
    EXPECT_TRUE(r.error().display().starts_with("mirevox exec transport failure (is the mirevox daemon up on " +
                                                server.endpoint() + "?): " + c.detail))
        << c.what << ": " << display(r);
  }

  r = mirevox_exchange("ftp://127.0.0.1:9877", "c", "true", std::nullopt, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<MirevoxTransport>());
}

TEST(MirevoxExchange, BodyCutShortIsADecodeError) {
  ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"exit_code\":"));
  const auto r = run_exchange(server);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<MirevoxDecode>());
  EXPECT_EQ(r.error().display(),
            "mirevox exec response was not the expected {stdout, stderr, exit_code} JSON: reading the answer failed: "
            "the connection was closed in the middle of the answer");
}

TEST(MirevoxExchange, NothingOutlivesARun) {
  const int before = kelto::testing::open_fd_count();
  for (int i = 0; i < 3; ++i) {
    ScriptedServer server(answer(response(200, R"({"exit_code":0})")));
    EXPECT_TRUE(run_exchange(server));
  }
  {
    ScriptedServer server(wait_for_close);
    EXPECT_FALSE(run_exchange(server, 200ms));
  }
  EXPECT_EQ(kelto::testing::open_fd_count(), before);
}

}  // namespace
}  // namespace kelto::exec::remote
