// The extras of lin-quorl itself: the bus program's commands and sessions, each handed over to
// lin-quorl-bus, so that they work from either program and `help` lists them.
#include <algorithm>
#include <array>
#include <memory>

#include "cli/bus_commands.hpp"
#include "cli/extras.hpp"
#include "desktop/unserved.hpp"
#include "gnome/serves.hpp"

namespace kelto::lin_quorl::cli {

namespace {

// Reached only when the hand-over failed: every command then says why.
std::unique_ptr<Desktop> hand_gnome_over(const desktop::SessionChoice& choice, const desktop::WaylandProbe& probe) {
  return desktop::make_unserved(choice, probe, hand_over_to_bus().text);
}

constexpr std::array kWayland{desktop::WaylandBackend{"gnome", gnome::serves, hand_gnome_over}};

// `check` goes to the bus program too, when it is there, so that its lines on the accessibility
// bus show; without it, lin-quorl checks what it can itself.
bool needs_bus(std::string_view command, std::span<const std::string> words) {
  if (command == "check") return bus_program_present();
  return bus_command_needs_bus(command, words);
}

}  // namespace

bool is_bus_program() { return false; }

const Extras& extras() {
  static const Extras e{kBusCommands, kWayland, needs_bus, nullptr};
  return e;
}

}  // namespace kelto::lin_quorl::cli
