#pragma once
// The tools: what each is called, its input and output schemas, the backend command it becomes,
// and how that command's output becomes the tool's result.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::mcp {

using Json = nlohmann::ordered_json;

// The name a tool call gives this machine (allowed with --local).
inline constexpr std::string_view kLocalMachine = "local";

// One tool as the server lists it.
struct ToolDef {
  std::string name;
  std::string title;
  std::string description;
  Json input;   // JSON Schema of the arguments, without the `machine` property
  Json output;  // JSON Schema of the structured result, without the `machine` property
  bool read_only = false;   // looks, never acts
  bool idempotent = false;  // a second identical call changes nothing more
  bool on_machine = true;   // runs on one machine, named by the `machine` argument
};

// Every tool, in the order they are listed.
const std::vector<ToolDef>& tool_defs();

// The tool called `name`, or none.
const ToolDef* find_tool(std::string_view name);

// The tool's input schema with `machine` among its properties, naming the allowed machines.
Json input_schema(const ToolDef& tool, const std::vector<std::string>& machines);

// The tool's output schema with `machine` among its properties.
Json output_schema(const ToolDef& tool);

// The backend's command words for a call of `tool` whose arguments fit its schema (none when the
// call runs nothing on the machine: a wait for a duration); an error for the combinations a
// schema does not express (x without y, two windows named).
std::expected<std::vector<std::string>, std::string> backend_command(const ToolDef& tool, const Json& args);

// What a call gives back: the structured result, and the content blocks.
struct ToolOutput {
  Json structured;
  Json content = Json::array();
};

// The result of a successful run of the backend command: its standard output shaped as the
// tool's output (a screenshot decoded, scaled to `max_width` when asked, and encoded again).
std::expected<ToolOutput, std::string> tool_output(const ToolDef& tool, const std::string& machine, const Json& args,
                                                   const std::string& out);

}  // namespace kelto::mcp
