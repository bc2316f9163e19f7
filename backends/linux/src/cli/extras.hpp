#pragma once
// What one build of lin-quorl has beyond the commands and sessions that every build has.
//
// lin-quorl itself links none of the session bus's libraries (GLib, GIO, the accessibility
// bus), so that every command starts as fast as it can: they cost as much again at start as
// everything else it loads. The commands and sessions that need them (elements on the
// accessibility bus, GNOME's remote-desktop session) are served by a second program,
// lin-quorl-bus, made of the same command line and these extras; lin-quorl hands such a run to
// it whole (exec, the same arguments) before it has done anything.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace kelto::lin_quorl::cli {

// A command beyond the common ones: its name, usage and purpose for `help`, and its handler;
// none in a build that hands it over to lin-quorl-bus.
struct ExtraCommand {
  std::string_view name;
  const char* usage;
  const char* what;
  Handler handler = nullptr;
};

struct Extras {
  // Commands beyond the common ones, in the order `help` lists them.
  std::span<const ExtraCommand> commands;
  // Wayland implementations, asked after the common ones.
  std::span<const desktop::WaylandBackend> wayland;
  // Whether a common command with these words (the command's own words, after its name) needs
  // the bus program, as `click --element` does; none: never.
  bool (*needs_bus)(std::string_view command, std::span<const std::string> words) = nullptr;
  // Further lines for `check`, after the session's own; none: no further lines.
  std::vector<desktop::Check> (*checks)() = nullptr;
  // In the bus program, the handler of a common command whose words needs_bus claims (`click
  // --element`); none: the common handler.
  Handler (*common_handler)(std::string_view command) = nullptr;
};

// This build's extras.
const Extras& extras();

// Whether this program is the bus program (it then never hands a run over).
bool is_bus_program();

// Hands this run, with the arguments it was started with, to lin-quorl-bus (beside this
// program, else in /usr/libexec/kelto). Returns only when that could not be done, with why.
Failure hand_over_to_bus();

// Whether lin-quorl-bus is there to hand over to.
bool bus_program_present();

// The arguments this run was started with (set by run()).
void remember_arguments(const std::vector<std::string>& args);

}  // namespace kelto::lin_quorl::cli
