#pragma once
// The node name: the name under which this machine acts in the fleet.

#include <string>

namespace kelto::wire::envelope {

// KELTO_NODE, else <home>/config/node, else `hostname` (given 3 s), else "localhost"; each trimmed,
// the first non-empty one wins. Never empty, never fails.
std::string node_id();

}  // namespace kelto::wire::envelope
