// The daemon's command line: flags, defaults and usage errors.

#include <gtest/gtest.h>

#include "options.hpp"

namespace kelto::keltod {
namespace {

TEST(KeltodArgs, FlagsAndDefaults) {
  auto inv = parse_args({});
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->mode, Invocation::Mode::Serve);
  EXPECT_EQ(inv->options.skew_s, 300u);
  EXPECT_EQ(inv->options.run_timeout_s, 110u);
  EXPECT_FALSE(inv->options.allow_unsigned);
  EXPECT_FALSE(inv->options.once);

  inv = parse_args({"check", "--home", "/h", "--allowed-signers=/s", "--allow-unsigned", "--skew", "5",
                    "--run-timeout=7", "--once"});
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ(inv->mode, Invocation::Mode::Check);
  EXPECT_EQ(inv->options.home, "/h");
  EXPECT_EQ(inv->options.allowed_signers, "/s");
  EXPECT_TRUE(inv->options.allow_unsigned);
  EXPECT_EQ(inv->options.skew_s, 5u);
  EXPECT_EQ(inv->options.run_timeout_s, 7u);
  EXPECT_TRUE(inv->options.once);
  EXPECT_EQ(parse_args({"--help"})->mode, Invocation::Mode::Help);

  auto paths = resolve_paths(parse_args({"--home", "/h"})->options);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->allowed_signers, "/h/config/allowed_signers");
}

TEST(KeltodArgs, UsageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--home"}, "missing value after --home"},
      {{"--home", ""}, "--home needs a path"},
      {{"--skew", "0"}, "--skew wants whole seconds from 1 to 86400, not \"0\""},
      {{"--skew", "-5"}, "--skew wants whole seconds from 1 to 86400, not \"-5\""},
      {{"--run-timeout", "1.5"}, "--run-timeout wants whole seconds from 1 to 86400, not \"1.5\""},
      {{"--run-timeout", "86401"}, "--run-timeout wants whole seconds from 1 to 86400, not \"86401\""},
      {{"--once=yes"}, "--once takes no value"},
      {{"serve"}, "unknown argument \"serve\""},
      {{"--home", "/h", "check"}, "unknown argument \"check\""},
  };
  for (const auto& c : cases) {
    const auto inv = parse_args(c.args);
    ASSERT_FALSE(inv) << c.args[0];
    EXPECT_EQ(inv.error(), c.error);
  }
}

}  // namespace
}  // namespace kelto::keltod
