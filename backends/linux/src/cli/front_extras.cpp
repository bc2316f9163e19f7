// The extras of lin-quorl itself, which loads no library: sway's pointer commands (screen, move
// and click) served here through its IPC socket; every other run handed whole to the program
// that serves it, before anything is done.
#include "cli/bus_commands.hpp"
#include "cli/extras.hpp"
#include "desktop/unserved.hpp"
#include "kde/serves.hpp"
#include "wlr/sway_desktop.hpp"

namespace kelto::lin_quorl::cli {

namespace {

Failure to_display() { return hand_over(Program::Display); }

// sway's, when the compositor itself serves SWAYSOCK; KWin's session goes to lin-quorl-bus,
// any other to lin-quorl-display, and only when that cannot be started does this desktop say why.
std::unique_ptr<Desktop> open(const desktop::SessionChoice& choice) {
  desktop::WaylandProbe probe;
  if (choice.type == desktop::SessionType::Wayland) {
    probe = desktop::probe_compositor(choice);
    if (!probe.sway_ipc.empty()) return wlr::make_sway_desktop(choice, probe, to_display);
    if (kde::serves(probe)) return desktop::make_unserved(choice, std::move(probe), hand_over(Program::Bus).text);
  }
  return desktop::make_unserved(choice, std::move(probe), to_display().text);
}

// Whether the session is KDE's, which only lin-quorl-bus serves: told by the process behind the
// Wayland socket, without a connection to it.
bool kwin_session() {
  const auto choice = desktop::pick_session(desktop::Environment::current());
  return choice.type == desktop::SessionType::Wayland && kde::serves(desktop::probe_compositor(choice));
}

std::optional<Program> elsewhere(std::string_view command, std::span<const std::string> words) {
  if (command == "check") return program_present(Program::Bus) ? Program::Bus : Program::Display;
  if (bus_command_needs_bus(command, words)) return Program::Bus;
  // sway's pointer commands are told from the same probe in open(), which hands KWin's over.
  if (command == "screen" || command == "move" || command == "click") return std::nullopt;
  return kwin_session() ? Program::Bus : Program::Display;
}

}  // namespace

const Extras& extras() {
  static const Extras e{kBusCommands, open, {}, elsewhere, nullptr, nullptr};
  return e;
}

}  // namespace kelto::lin_quorl::cli
