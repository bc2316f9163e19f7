#include "config/home.hpp"

#include "support/paths.hpp"
#include "support/sys.hpp"

namespace kelto::config::home {

namespace {
std::string default_home(const std::string& home) { return support::join_path(home, ".kelto"); }
}  // namespace

std::optional<std::string> home_base(const std::optional<std::string>& kelto_home,
                                     const std::optional<std::string>& home, bool default_exists) {
  if (kelto_home && !kelto_home->empty()) return *kelto_home;
  if (home && default_exists) return default_home(*home);
  return std::nullopt;
}

std::optional<std::string> home_base_live() {
  const auto home = support::env_var(support::kUserHomeVariable);
  // The directory test always runs first, whatever KELTO_HOME says.
  const bool default_exists = home && support::is_directory(default_home(*home));
  return home_base(support::env_var("KELTO_HOME"), home, default_exists);
}

}  // namespace kelto::config::home
