#include "kde/layout.hpp"

#include <gio/gio.h>

namespace kelto::lin_quorl::kde {

std::optional<std::uint32_t> active_layout(std::chrono::milliseconds timeout) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
                                                "getLayout", nullptr, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()),
                                                nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  guint32 index = 0;
  g_variant_get(reply, "(u)", &index);
  g_variant_unref(reply);
  return index;
}

}  // namespace kelto::lin_quorl::kde
