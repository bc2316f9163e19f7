#pragma once
// What the MCP tests read of the MCP TypeScript SDK's own client (tests/common/mcp_client.hpp
// runs it on a plan): the plan's environments and the results' texts.

#include <nlohmann/json.hpp>
#include <string>

#include "common/helpers.hpp"
#include "common/mcp_client.hpp"

namespace kelto::testing {

// Runs the SDK's client on `plan` (written into `work`); its report.
inline nlohmann::ordered_json run_client(const nlohmann::ordered_json& plan, const std::string& work) {
  return run_mcp_client(plan, work);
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
