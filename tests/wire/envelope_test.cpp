#include "wire/envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/helpers.hpp"

namespace kelto::wire::envelope {
namespace {

using kelto::testing::TempDir;
using kelto::testing::write_file;

// node_id reads the environment, so each case sets exactly what it needs and restores it.
class NodeId : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "KELTO_HOME", "KELTO_NODE", "PATH"}) {
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
      ::unsetenv(v);
    }
    // A controlled `hostname` first on PATH.
    ::setenv("PATH", bin_.path().c_str(), 1);
    ::setenv("KELTO_HOME", (home_ / "fleet").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"HOME", "KELTO_HOME", "KELTO_NODE", "PATH"}) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void hostname_prints(const std::string& out, int status = 0) {
    write_file(bin_ / "hostname",
               "#!/bin/sh\nprintf '" + out + "'\necho noise >&2\nexit " + std::to_string(status) + "\n", 0755);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  TempDir bin_, home_;
};

TEST_F(NodeId, TakesTheFirstNonEmptyTrimmedSource) {
  hostname_prints("box-from-hostname\\n");
  write_file(home_ / "fleet/config/node", "studio-file\n");
  ::setenv("KELTO_NODE", "  studio env \n", 1);
  EXPECT_EQ(node_id(), "studio env");
  ::setenv("KELTO_NODE", " \t\n", 1);  // white space only: the node file is next
  EXPECT_EQ(node_id(), "studio-file");
  write_file(home_ / "fleet/config/node", "  \n");
  EXPECT_EQ(node_id(), "box-from-hostname");
  write_file(home_ / "fleet/config/node", "bad \xFF utf8");
  EXPECT_EQ(node_id(), "box-from-hostname");
}

TEST_F(NodeId, UsesHostnameEvenWhenItFailsAndLocalhostWithoutIt) {
  hostname_prints("named-anyway", 1);
  EXPECT_EQ(node_id(), "named-anyway");
  std::remove((bin_ / "hostname").c_str());
  EXPECT_EQ(node_id(), "localhost");
  hostname_prints("   ");
  EXPECT_EQ(node_id(), "localhost");
}

TEST_F(NodeId, AHostnameThatHangsIsGivenUpOnAtItsDeadline) {
  write_file(bin_ / "hostname", "#!/bin/sh\nexec /bin/sleep 60\n", 0755);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node_id(), "localhost");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kelto::wire::envelope
