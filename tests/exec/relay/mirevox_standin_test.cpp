// The stand-in relay, reached through the real relay client: it runs what it is given on this
// machine and answers in the relay's shape, and refuses malformed requests with a 4xx status.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/helpers.hpp"
#include "common/relay.hpp"
#include "exec/remote/mirevox.hpp"

namespace kelto::exec::remote {
namespace {

using namespace std::chrono_literals;
using kelto::testing::RelayProcess;

TEST(MirevoxStandin, RunsTheCommandAndAnswersInTheRelayShape) {
  auto relay = RelayProcess::start(0);
  ASSERT_TRUE(relay) << relay.error().message;
  kelto::testing::TempDir dir;

  auto r = mirevox_exchange(relay->endpoint(), "peer-1", "printf 'out \\303\\251'; printf err >&2; exit 3",
                            std::nullopt, 10s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "out \xc3\xa9");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);

  r = mirevox_exchange(relay->endpoint(), "peer-1", "pwd", dir.path(), 10s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, dir.path() + "\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(MirevoxStandin, RefusesWhatItCannotServe) {
  auto relay = RelayProcess::start(0, {"--code", "known"});
  ASSERT_TRUE(relay) << relay.error().message;

  auto r = mirevox_exchange(relay->endpoint(), "other", "true", std::nullopt, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "mirevox exec endpoint returned HTTP 404: unknown relay code 'other'");

  r = mirevox_exchange(relay->endpoint(), "known", "true", std::string("/nonexistent/dir"), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "mirevox exec endpoint returned HTTP 422: dir '/nonexistent/dir' is not a directory on the peer");

  // A request body without a command, sent by hand.
  kelto::testing::RunOptions options;
  options.timeout_s = 20;
  const auto sent = kelto::testing::run(
      {"python3", "-c",
       "import sys, urllib.request, urllib.error\n"
       "req = urllib.request.Request(sys.argv[1] + '/api/remote/exec', data=b'{\"code\":\"known\"}',"
       " headers={'Content-Type': 'application/json'})\n"
       "try:\n  urllib.request.urlopen(req, timeout=10)\n"
       "except urllib.error.HTTPError as e:\n  print(e.code, e.read().decode())\n",
       relay->endpoint()},
      options);
  EXPECT_EQ(sent.out, "400 \"command\" must be a string\n") << sent.err;
}

TEST(MirevoxStandin, SaysWhyWhenItsPortIsTaken) {
  auto first = RelayProcess::start(0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(kelto::testing::loopback_port_taken(first->port()));
  // Run by hand, past the fixture's own check, to see the stand-in's words.
  kelto::testing::RunOptions options;
  options.timeout_s = 20;
  const auto second =
      kelto::testing::run({kelto::testing::standin("mirevox"), "--port", std::to_string(first->port())}, options);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "mirevox (stand-in): cannot listen on 127.0.0.1:" + std::to_string(first->port()) +
                            ": Address already in use\n");
}

}  // namespace
}  // namespace kelto::exec::remote
