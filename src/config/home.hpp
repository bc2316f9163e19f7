#pragma once
// The fleet home: the per-machine directory holding the peers file, the node name, the
// sleep policy and the drive channel.

#include <optional>
#include <string>

namespace kelto::config::home {

// Decides the fleet home from its three inputs: a non-empty KELTO_HOME as given, else
// <home>/.kelto when it is a directory, else none. Touches nothing.
std::optional<std::string> home_base(const std::optional<std::string>& kelto_home,
                                     const std::optional<std::string>& home, bool default_exists);

// The fleet home of this process, from the environment and the file system: <home> is $HOME
// on POSIX and %USERPROFILE% on Windows.
std::optional<std::string> home_base_live();

}  // namespace kelto::config::home
