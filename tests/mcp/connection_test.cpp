// The kept connection to a peer, as an agent's host meets it: the MCP SDK's own client drives
// kelto-mcp, which reaches a peer over a loopback sshd through the real keltod. Each call is a
// signed request of its own; what the peer's sshd sees is one login for all of them, and one
// more after the server has dropped the connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/linux/x_session.hpp"
#include "common/drive_fixtures.hpp"
#include "common/helpers.hpp"
#include "common/sshd.hpp"
#include "sdk_client.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The folders kelto-mcp made under `runtime` for its connections.
std::vector<std::string> connection_folders(const std::string& runtime) {
  std::vector<std::string> out;
  for (const auto& name : list_dir(runtime)) {
    if (name.starts_with("kelto-mcp-")) out.push_back(runtime + "/" + name);
  }
  return out;
}

TEST(McpKeptConnection, FiftyCallsShareOneLoginAndADroppedConnectionIsMadeAgainOnce) {
  XSession x(800, 600);
  ProbeWindow w(x.display(), "Kept Probe", "KeptProbe", 400, 300);
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w.id());
  ASSERT_EQ(x.lin_quorl({"focus", id}).status, 0);

  TempDir d;
  std::filesystem::create_directories(d / "peer/bin");
  std::filesystem::create_directories(d / "runtime");
  ::chmod((d / "runtime").c_str(), 0700);
  std::filesystem::create_symlink(binary_dir() + "/kelto", d / "peer/bin/kelto");
  std::filesystem::create_symlink(lin_quorl_bin(), d / "peer/bin/lin-quorl");
  const std::string key = make_ed25519_key(d / "keys", "id_ed25519");
  write_allowed_signers(d / "allowed_signers", "studio", key);
  write_file(d / "peers.json", R"({"peers":{"peer":{"host":"loopback"}}})");
  SshdOptions options;
  options.session_env = {{"PATH", d / "peer/bin" + ":/usr/bin:/bin"},
                         {"KELTO_HOME", d / "peer/fleet"},
                         {"KELTO_DRIVE_BACKEND", d / "peer/bin/lin-quorl"}};
  auto sshd = LoopbackSshd::start(options);
  if (!sshd) GTEST_SKIP() << "no loopback sshd: " << sshd.error();
  KeltodOptions k;
  k.backend = d / "peer/bin/lin-quorl";
  k.allowed_signers = d / "allowed_signers";
  k.env = x.env();
  Keltod keltod(d / "peer/fleet", d / "keltod.log", k);

  const Env env = Env::clean()
                      .set("PATH", (*sshd)->wrapper_dir() + ":/usr/bin:/bin")
                      .set("HOME", d / "requester")
                      .set("KELTO_HOME", d / "requester/fleet")
                      .set("XDG_RUNTIME_DIR", d / "runtime")
                      .set("LANG", "C.UTF-8")
                      .set("KELTO_NODE", "studio")
                      .set("KELTO_PEERS", d / "peers.json")
                      .set("KELTO_DRIVE_SIGNING_KEY", key);
  // 50 calls, each typing one character of its own; then the server's connection is dropped
  // (sshd ends it and starts again) and one more call types the last.
  std::string letters;
  for (int i = 0; i < 50; ++i) letters += static_cast<char>(i < 26 ? 'a' + i : 'A' + (i - 26));
  Json calls = Json::array();
  for (const char c : letters) calls.push_back({{"name", "type"}, {"arguments", {{"text", std::string(1, c)}}}});
  calls.push_back({{"pause", {{"ready", d / "paused"}, {"go", d / "go"}}}});
  calls.push_back({{"name", "type"}, {"arguments", {{"text", "!"}}}});
  const Json plan = {{"sessions",
                      {{{"command", binary_dir() + "/kelto-mcp"},
                        {"args", {"--peer", "peer"}},
                        {"env", env_json(env)},
                        {"calls", calls}}}}};
  auto report = std::async(std::launch::async, [&] { return run_client(plan, d.path()); });

  const auto until = std::chrono::steady_clock::now() + 240s;
  while (!exists(d / "paused") && std::chrono::steady_clock::now() < until &&
         report.wait_for(20ms) != std::future_status::ready) {
  }
  ASSERT_TRUE(exists(d / "paused")) << "the client never reached its pause:\n" << report.get().dump().substr(0, 2000);
  EXPECT_EQ((*sshd)->logins(), 1) << read_file((*sshd)->log_path());
  EXPECT_TRUE(w.wait_until([&](const auto&) { return w.typed() == letters; })) << w.typed();
  // The connection's socket, in a folder no one else may enter.
  const auto folders = connection_folders(d / "runtime");
  ASSERT_EQ(folders.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::lstat(folders[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((folders[0] + "/c0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  ASSERT_TRUE((*sshd)->restart()) << read_file((*sshd)->log_path());
  write_file(d / "go", "go\n");
  const Json r = report.get();
  ASSERT_EQ(r["sessions"].size(), 1u) << r.dump().substr(0, 2000);
  const Json& s = r["sessions"][0];
  ASSERT_EQ(s["results"].size(), 51u);
  for (std::size_t i = 0; i < 51; ++i) {
    EXPECT_FALSE(s["results"][i]["result"].value("isError", false))
        << i << ": " << text_of(s["results"][i]["result"]) << "\n" << s["stderr"];
  }
  // Every character arrived once, in order, the last over a connection made again once.
  EXPECT_TRUE(w.wait_until([&](const auto&) { return w.typed() == letters + "!"; })) << w.typed();
  EXPECT_EQ(w.typed(), letters + "!");
  EXPECT_EQ((*sshd)->logins(), 2) << read_file((*sshd)->log_path());
  EXPECT_NE(s["stderr"].get<std::string>().find("has ended: connecting again"), std::string::npos) << s["stderr"];
  EXPECT_TRUE(keltod.log_contains("actor=\"studio\" verb=\"type\"")) << keltod.log();
  // The server has ended its connection and removed its folder.
  EXPECT_TRUE(connection_folders(d / "runtime").empty());
}

}  // namespace
}  // namespace kelto::testing
