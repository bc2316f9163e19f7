#pragma once
// Role names of the accessibility bus ("push button", "check box", "text").

#include <cstdint>
#include <string_view>

namespace kelto::lin_quorl::atspi {

// The name of a role as the bus numbers it; "unknown" beyond the known ones.
std::string_view role_name(std::uint32_t role);

}  // namespace kelto::lin_quorl::atspi
