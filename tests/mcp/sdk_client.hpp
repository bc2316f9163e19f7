#pragma once
// Running the MCP TypeScript SDK's own client (tests/mcp/client/client.mjs, installed from the
// npm registry into the build tree) on a plan, and reading what it reports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/helpers.hpp"

namespace kelto::testing {

// <build>/mcp-client: the client script and the SDK, installed with npm when missing or when
// the pinned version changed. One installer at a time, across test processes.
inline std::string client_dir() {
  const std::string dir = binary_dir() + "/mcp-client";
  std::filesystem::create_directories(dir);
  const int lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  const std::string source = source_dir() + "/tests/mcp/client";
  const std::string package = read_file(source + "/package.json");
  const bool changed = read_file(dir + "/package.json") != package;
  write_file(dir + "/client.mjs", read_file(source + "/client.mjs"));
  if (changed || !exists(dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    write_file(dir + "/package.json", package);
    RunOptions o;
    o.cwd = dir;
    o.timeout_s = 600;
    const RunResult npm = run({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error"}, o);
    EXPECT_EQ(npm.status, 0) << "npm install of the MCP SDK failed:\n" << npm.out << npm.err;
  }
  ::close(lock);
  return dir;
}

// Runs the client on `plan` (written into `work`); its report.
inline nlohmann::ordered_json run_client(const nlohmann::ordered_json& plan, const std::string& work) {
  const std::string dir = client_dir();
  write_file(work + "/plan.json", plan.dump());
  RunOptions o;
  o.cwd = dir;
  o.timeout_s = 300;
  const RunResult r = run({"node", dir + "/client.mjs", work + "/plan.json"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto report = nlohmann::ordered_json::parse(r.out, nullptr, false);
  if (report.is_discarded()) {
    ADD_FAILURE() << "the client's report is not JSON:\n" << r.out << r.err;
    return nlohmann::ordered_json::object();
  }
  return report;
}

// An environment as the plan gives it to the client.
inline nlohmann::ordered_json env_json(const Env& env) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : env.vars) j[k] = v;
  return j;
}

// The text of a tool result's first text block.
inline std::string text_of(const nlohmann::ordered_json& result) {
  for (const auto& c : result.value("content", nlohmann::ordered_json::array())) {
    if (c.value("type", "") == "text") return c["text"];
  }
  return {};
}

}  // namespace kelto::testing
