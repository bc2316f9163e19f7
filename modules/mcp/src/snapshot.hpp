#pragma once
// An element snapshot for a model: from the backend's element tree, the elements one can act on
// or read, each numbered, one a line, within a bound on what the result holds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tools.hpp"

namespace kelto::mcp {

// The most bytes a snapshot's result holds unless the call says otherwise.
inline constexpr std::size_t kSnapshotBytes = 80'000;
// What a snapshot leaves of its bound for the server's own words around it (machine, heading).
inline constexpr std::size_t kSnapshotHeading = 200;

struct SnapshotOptions {
  std::uint64_t first_ref = 1;        // the number of its first reference (e1 …)
  std::size_t max_bytes = kSnapshotBytes;
  bool include_hidden = false;        // also elements not shown or outside their window
  std::vector<std::string> roles;     // only these roles, when any
};

struct Snapshot {
  Json structured;                    // elements, left_out, note, skipped
  std::string text;                   // one line an element, for the model
  std::vector<std::string> ids;       // the element id of reference first_ref + i
};

// The snapshot of a `tree --text --json` document.
std::expected<Snapshot, std::string> make_snapshot(const Json& tree, const SnapshotOptions& options);

}  // namespace kelto::mcp
