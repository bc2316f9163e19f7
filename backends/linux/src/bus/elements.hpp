#pragma once
// The element commands of lin-quorl-bus (tree, find, press, text, set-text, focus-element,
// click --element) and the accessibility lines of `check`.

#include <vector>

#include "cli/command.hpp"

namespace kelto::lin_quorl::cli {

Result<void> cmd_tree(Session& s, Args& a, bool as_json, Out& out, bool& binary);
Result<void> cmd_find(Session& s, Args& a, bool as_json, Out& out, bool& binary);
Result<void> cmd_press(Session& s, Args& a, bool as_json, Out& out, bool& binary);
Result<void> cmd_text(Session& s, Args& a, bool as_json, Out& out, bool& binary);
Result<void> cmd_set_text(Session& s, Args& a, bool as_json, Out& out, bool& binary);
Result<void> cmd_focus_element(Session& s, Args& a, bool as_json, Out& out, bool& binary);
// `click --element ELEMENT [--button B] [--count N]`.
Result<void> cmd_click_element(Session& s, Args& a, bool as_json, Out& out, bool& binary);

std::vector<desktop::Check> accessibility_checks();

}  // namespace kelto::lin_quorl::cli
