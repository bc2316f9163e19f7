#pragma once
// The MCP TypeScript SDK's own client (tests/mcp/client/client.mjs), installed from the npm
// registry into the build tree, run on a plan of sessions and calls: what an agent's host does.

#include <nlohmann/json.hpp>
#include <string>

namespace kelto::testing {

// <build>/mcp-client: the client script and the SDK, installed with npm when missing or when
// the pinned version changed. One installer at a time, across test processes.
std::string mcp_client_dir();

// Runs the client on `plan` (written into the folder `work`); its report.
nlohmann::ordered_json run_mcp_client(const nlohmann::ordered_json& plan, const std::string& work);

}  // namespace kelto::testing
