#pragma once
// The commands that lin-quorl-bus serves (elements on the accessibility bus), as `help` lists
// them in either program. lin-quorl hands them over; lin-quorl-bus gives each its handler.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "cli/extras.hpp"

namespace kelto::lin_quorl::cli {

inline constexpr std::array kBusCommands{
    ExtraCommand{"tree", "tree [--app NAME|--window WINDOW] [--depth N] [--text] [--json]",
                 "the accessible elements of a window, one per line, indented (--text: with their text, in --json)"},
    ExtraCommand{"find", "find [--app NAME] [--role ROLE] [--name TEXT] [--name-re REGEX] [--text TEXT] [--all] [--json]",
                 "the elements that match every condition (exit 1 when none does)"},
    ExtraCommand{"press", "press ELEMENT [ACTION] [--json]", "perform an element's default action, or the one named"},
    ExtraCommand{"text", "text ELEMENT", "an element's text"},
    ExtraCommand{"set-text", "set-text ELEMENT TEXT", "replace an editable element's text"},
    ExtraCommand{"focus-element", "focus-element ELEMENT", "give an element the keyboard focus"},
};

// Whether a common command's words ask for what only the bus program does: `click --element`
// (among its options, before any "--").
inline bool bus_command_needs_bus(std::string_view command, std::span<const std::string> words) {
  if (command != "click") return false;
  for (const auto& w : words) {
    if (w == "--") return false;
    if (w == "--element" || w.starts_with("--element=")) return true;
  }
  return false;
}

}  // namespace kelto::lin_quorl::cli
