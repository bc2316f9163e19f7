// The extras of lin-quorl-display: X11 and the wlroots compositors served here; the bus
// program's commands and GNOME's sessions handed over to lin-quorl-bus, so that they work from
// this program too and `help` lists them.
#include <array>

#include "cli/bus_commands.hpp"
#include "cli/extras.hpp"
#include "desktop/unserved.hpp"
#include "gnome/serves.hpp"
#include "kde/serves.hpp"
#include "wlr/desktop.hpp"

namespace kelto::lin_quorl::cli {

namespace {

// Reached only when the hand-over failed: every command then says why.
std::unique_ptr<Desktop> hand_over_to_bus(const desktop::SessionChoice& choice, const desktop::WaylandProbe& probe) {
  return desktop::make_unserved(choice, probe, hand_over(Program::Bus).text);
}

constexpr std::array kWayland{desktop::WaylandBackend{"kde", kde::serves, hand_over_to_bus, true},
                              desktop::WaylandBackend{"wlr", wlr::serves, wlr::make_desktop},
                              desktop::WaylandBackend{"gnome", gnome::serves, hand_over_to_bus}};

// `check` goes to the bus program too, when it is there, so that its lines on the accessibility
// bus show; without it, this program checks what it can itself.
std::optional<Program> elsewhere(std::string_view command, std::span<const std::string> words) {
  if (command == "check" ? program_present(Program::Bus) : bus_command_needs_bus(command, words)) return Program::Bus;
  return std::nullopt;
}

}  // namespace

const Extras& extras() {
  static const Extras e{kBusCommands, desktop::open_desktop, kWayland, elsewhere, nullptr, nullptr};
  return e;
}

}  // namespace kelto::lin_quorl::cli
