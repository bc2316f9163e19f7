#include "common/mcp_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "common/helpers.hpp"

namespace kelto::testing {

using Json = nlohmann::ordered_json;

std::string mcp_client_dir() {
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

Json run_mcp_client(const Json& plan, const std::string& work) {
  const std::string dir = mcp_client_dir();
  write_file(work + "/plan.json", plan.dump());
  RunOptions o;
  o.cwd = dir;
  o.timeout_s = 300;
  const RunResult r = run({"node", dir + "/client.mjs", work + "/plan.json"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json report = Json::parse(r.out, nullptr, false);
  if (report.is_discarded()) {
    ADD_FAILURE() << "the client's report is not JSON:\n" << r.out << r.err;
    return Json::object();
  }
  return report;
}

}  // namespace kelto::testing
