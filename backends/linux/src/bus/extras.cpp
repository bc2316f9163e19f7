// The extras of lin-quorl-bus: the commands and sessions that need the session bus, each with
// its implementation. A command listed in cli/bus_commands.hpp without a handler here says so.
#include <array>
#include <vector>

#include "cli/bus_commands.hpp"
#include "cli/extras.hpp"
#include "gnome/desktop.hpp"
#include "gnome/serves.hpp"

namespace kelto::lin_quorl::cli {

namespace {

Result<void> not_built(Session&, Args&, bool, Out&, bool&) {
  return std::unexpected(unavailable("this command is not built into lin-quorl-bus yet"));
}

// The bus commands with their handlers.
std::vector<ExtraCommand> commands() {
  std::vector<ExtraCommand> out(kBusCommands.begin(), kBusCommands.end());
  for (auto& c : out) c.handler = not_built;
  return out;
}

// GNOME's session, served here through Mutter's interfaces on the session bus.
constexpr std::array kWayland{desktop::WaylandBackend{"gnome", gnome::serves, gnome::make_desktop}};

}  // namespace

bool is_bus_program() { return true; }

const Extras& extras() {
  static const std::vector<ExtraCommand> kCommands = commands();
  static const Extras e{kCommands, kWayland, nullptr, nullptr};
  return e;
}

}  // namespace kelto::lin_quorl::cli
