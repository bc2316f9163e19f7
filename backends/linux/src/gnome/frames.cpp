#include "gnome/frames.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cctype>

namespace kelto::lin_quorl::gnome {

namespace {

// No application has more top-level windows, nor the desktop more applications, than this.
constexpr int kMaxChildren = 512;

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

void drop(GError*& e) {
  if (e) g_error_free(e);
  e = nullptr;
}

}  // namespace

Result<std::vector<Frame>> list_frames(std::chrono::milliseconds per_call) {
  if (atspi_init() < 0) return std::unexpected(Error{true, "cannot reach the accessibility bus"});
  atspi_set_timeout(static_cast<int>(per_call.count()), static_cast<int>(per_call.count()));
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::unexpected(Error{true, "the accessibility bus has no desktop"});
  std::vector<Frame> out;
  GError* err = nullptr;
  const int apps = std::min(atspi_accessible_get_child_count(desktop, &err), kMaxChildren);
  drop(err);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    drop(err);
    if (!app) continue;  // gone, or it did not answer in time
    const std::string app_name = take_string(atspi_accessible_get_name(app, &err));
    drop(err);
    const long pid = static_cast<long>(atspi_accessible_get_process_id(app, &err));
    drop(err);
    const int windows = std::min(atspi_accessible_get_child_count(app, &err), kMaxChildren);
    drop(err);
    for (int j = 0; j < windows; ++j) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, &err);
      drop(err);
      if (!w) continue;
      const AtspiRole role = atspi_accessible_get_role(w, &err);
      drop(err);
      if (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG) {
        Frame f;
        f.app = app_name;
        f.pid = pid > 0 ? pid : -1;
        f.title = take_string(atspi_accessible_get_name(w, &err));
        std::string lower_app;
        for (char c : app_name) lower_app += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        f.terminal = lower_app.find("term") != std::string::npos || lower_app == "kgx" ||
                     lower_app.find("console") != std::string::npos;
        drop(err);
        if (AtspiStateSet* states = atspi_accessible_get_state_set(w)) {
          f.active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
          g_object_unref(states);
        }
        if (AtspiComponent* c = atspi_accessible_get_component_iface(w)) {
          if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err)) {
            f.x = r->x;
            f.y = r->y;
            f.width = r->width;
            f.height = r->height;
            g_free(r);
          }
          drop(err);
          g_object_unref(c);
        }
        out.push_back(std::move(f));
      }
      g_object_unref(w);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

}  // namespace kelto::lin_quorl::gnome
