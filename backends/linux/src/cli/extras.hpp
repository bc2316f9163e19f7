#pragma once
// What one program of lin-quorl has beyond the commands and sessions that every build has.
//
// lin-quorl is three programs made of one command line, so that each run loads only what it
// needs: loading libraries is most of what a short command costs.
// - lin-quorl itself loads no library at all (it is linked statically): it serves sway's pointer
//   through its IPC socket, and hands every other run to the program that serves it.
// - lin-quorl-display links the display libraries (X11, Wayland, xkbcommon): X11 sessions and
//   the wlroots compositors.
// - lin-quorl-bus links the session bus's libraries (GLib, GIO): elements on the accessibility
//   bus and GNOME's sessions.
// A run is handed over whole (exec, the same arguments and environment) before it has done
// anything.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace kelto::lin_quorl::cli {

// A command beyond the common ones: its name, usage and purpose for `help`, and its handler;
// none in a program that hands it over to lin-quorl-bus.
struct ExtraCommand {
  std::string_view name;
  const char* usage;
  const char* what;
  Handler handler = nullptr;
};

// The programs a run can be handed to.
enum class Program { Display, Bus };

struct Extras {
  // Commands beyond the common ones, in the order `help` lists them.
  std::span<const ExtraCommand> commands;
  // The desktop this program drives for the session the environment names, not yet connected.
  std::unique_ptr<Desktop> (*open)(const desktop::SessionChoice& choice) = nullptr;
  // Wayland implementations of this program, in the order they are asked.
  std::span<const desktop::WaylandBackend> wayland;
  // Where a run of a common command with these words (the command's own words, after its name)
  // is handed whole; none: it is served here.
  std::optional<Program> (*elsewhere)(std::string_view command, std::span<const std::string> words) = nullptr;
  // Further lines for `check`, after the session's own; none: no further lines.
  std::vector<desktop::Check> (*checks)() = nullptr;
  // The handler of a common command that does more in this program (`click --element` in
  // lin-quorl-bus); none: the common handler.
  Handler (*common_handler)(std::string_view command, std::span<const std::string> words) = nullptr;
};

// This program's extras.
const Extras& extras();

// Hands this run, with the arguments it was started with, to `program` (beside this program,
// else in /usr/libexec/kelto). Returns only when that could not be done, with why.
Failure hand_over(Program program);

// Whether `program` is there to hand over to.
bool program_present(Program program);

// The arguments this run was started with (set by run()).
void remember_arguments(const std::vector<std::string>& args);

}  // namespace kelto::lin_quorl::cli
