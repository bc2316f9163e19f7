#pragma once
// Where the built backend is, for the tests that run it.

#include <string>
#include <vector>

namespace kelto::testing {

// The path of the built lin-quorl.
std::string lin_quorl_bin();
// The built backend's programs: lin-quorl, then the two it hands runs to, which it finds beside
// itself (copy them together).
std::vector<std::string> lin_quorl_programs();

}  // namespace kelto::testing
