#pragma once
// Checking a tool's arguments against its input schema: the part of JSON Schema the tools'
// schemas use, so that what a tool's description promises is what the server enforces.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace kelto::mcp {

using Json = nlohmann::ordered_json;

// Checks `value` against `schema`, which may use: type (object, array, string, integer,
// number, boolean), properties, required, additionalProperties false, enum, minimum, maximum,
// minLength, maxLength (in characters), pattern-free strings, items, minItems, maxItems. The
// error names the first value that does not fit by its path ("arguments.x").
std::expected<void, std::string> check_schema(const Json& schema, const Json& value, const std::string& path);

}  // namespace kelto::mcp
