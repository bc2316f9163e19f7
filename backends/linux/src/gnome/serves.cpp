#include "gnome/serves.hpp"

namespace kelto::lin_quorl::gnome {

bool serves(const desktop::WaylandProbe& probe) {
  if (!probe.compositor) return false;
  const std::string& name = probe.compositor->name;
  return name == "gnome-shell" || name == "mutter";
}

}  // namespace kelto::lin_quorl::gnome
