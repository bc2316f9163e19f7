// The extras of lin-quorl-bus: the commands and sessions that need the session bus, each with
// its implementation, beside X11 and the wlroots compositors.
#include <array>
#include <vector>

#include "bus/elements.hpp"
#include "cli/bus_commands.hpp"
#include "cli/extras.hpp"
#include "gnome/desktop.hpp"
#include "gnome/serves.hpp"
#include "kde/desktop.hpp"
#include "kde/serves.hpp"
#include "wlr/desktop.hpp"

namespace kelto::lin_quorl::cli {

namespace {

constexpr Entry kElementHandlers[] = {
    {"tree", cmd_tree},         {"find", cmd_find},          {"press", cmd_press},
    {"text", cmd_text},         {"set-text", cmd_set_text},  {"focus-element", cmd_focus_element},
};

// The bus commands with their handlers.
std::vector<ExtraCommand> commands() {
  std::vector<ExtraCommand> out(kBusCommands.begin(), kBusCommands.end());
  for (auto& c : out) {
    for (const auto& h : kElementHandlers) {
      if (h.name == c.name) c.handler = h.handler;
    }
  }
  return out;
}

// The common commands that do more here: `click --element`.
Handler common_handler(std::string_view command, std::span<const std::string> words) {
  return bus_command_needs_bus(command, words) ? cmd_click_element : nullptr;
}

// GNOME's session, served here through Mutter's interfaces on the session bus, and KDE's, whose
// screenshots come over it.
constexpr std::array kWayland{desktop::WaylandBackend{"kde", kde::serves, kde::make_desktop, true},
                              desktop::WaylandBackend{"wlr", wlr::serves, wlr::make_desktop},
                              desktop::WaylandBackend{"gnome", gnome::serves, gnome::make_desktop}};

}  // namespace

const Extras& extras() {
  static const std::vector<ExtraCommand> kCommands = commands();
  static const Extras e{kCommands, desktop::open_desktop, kWayland, nullptr, accessibility_checks, common_handler};
  return e;
}

}  // namespace kelto::lin_quorl::cli
