#pragma once
// How KWin decides which programs get its restricted interfaces: it takes the client's
// executable (/proc/PID/exe) and looks for an installed desktop file whose Exec names that path;
// the file's X-KDE-Wayland-Interfaces lists the Wayland globals the program is shown, and its
// X-KDE-DBUS-Restricted-Interfaces the D-Bus interfaces it may call. lin-quorl reads the same
// files, so that `check` can say which grant is missing and where it goes.

#include <optional>
#include <string>
#include <vector>

namespace kelto::lin_quorl::kde {

// The Wayland globals and the D-Bus interface lin-quorl needs granted.
inline constexpr const char* kWaylandGrants[] = {"org_kde_kwin_fake_input", "org_kde_plasma_window_management"};
inline constexpr const char* kDbusGrant = "org.kde.KWin.ScreenShot2";

// One desktop file that names a program.
struct Grant {
  std::string file;
  std::vector<std::string> wayland, dbus;
};

// The folders of applications' desktop files, as XDG names them ($XDG_DATA_HOME, else
// ~/.local/share, then $XDG_DATA_DIRS, else /usr/local/share and /usr/share), "applications"
// in each.
std::vector<std::string> application_folders();

// The first desktop file in `folders` (and their subfolders) whose Exec names `program` by its
// absolute path, none when no file does. Reads at most a few thousand files of 64 KiB each.
std::optional<Grant> find_grant(const std::string& program, const std::vector<std::string>& folders);

// This program's executable, as KWin sees it.
std::string own_executable();

// The desktop file the package installs for its lin-quorl-bus.
std::string installed_desktop_file();

// What grants this program KWin's interfaces: the installed file, or, for a program elsewhere,
// a file of the user's own that names it.
std::string authorisation_hint();

}  // namespace kelto::lin_quorl::kde
