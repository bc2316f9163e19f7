#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "check_parts.hpp"
#include "exec/daemon_state.hpp"
#include "exec/session_display.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

namespace {

std::string owner_name(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

std::string describe_dir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return "cannot look at it: " + support::os_error_text(errno);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("mode ") + mode + ", owner " + owner_name(st.st_uid);
}

// The graphical session line: the session this process runs in, or, outside any session (a
// shell over SSH), the one that the serving keltod recorded, judged by whether its display
// server answers.
void check_session(Report& r, const std::string& home) {
  namespace sd = exec::session_display;
  const auto who = [](const sd::Answer& answer) {
    return answer.server ? answer.server->label() : std::string("a server this shell cannot see");
  };
  const auto own = sd::display_of([](std::string_view name) { return support::env_var(std::string(name).c_str()); });
  if (!own) {
    r.bad("graphical session", own.error());
    return;
  }
  if (*own) {
    const auto link = sd::connect(**own);
    if (!link) {
      r.bad("graphical session", link.error());
    } else {
      r.good("graphical session", (*own)->label() + " (" + who(*link) + ")");
    }
    return;
  }
  const auto served = exec::daemon_state::served_session(home);
  if (!served) {
    r.bad("graphical session", "neither DISPLAY nor WAYLAND_DISPLAY is set, and " + served.error() +
                                   "; keltod must run inside the desktop session (`systemctl --user "
                                   "import-environment DISPLAY XAUTHORITY` for the unit)");
    return;
  }
  const std::string whose = "the session that keltod (pid " + std::to_string(served->pid) + ") serves";
  const auto recorded = sd::display_of([&](std::string_view name) { return served->record.get(name); });
  if (!recorded || !*recorded) {
    r.bad("graphical session", whose + " names no display of this machine" +
                                   (recorded ? std::string() : ": " + recorded.error()));
    return;
  }
  const auto link = sd::connect(**recorded);
  if (!link) {
    r.bad("graphical session", whose + ": " + link.error());
  } else {
    r.good("graphical session", (*recorded)->label() + " (" + who(*link) + "), " + whose +
                                    " (this shell is outside it)");
  }
}

void set_home_for_backend(const std::string& home) { ::setenv("KELTO_HOME", home.c_str(), 1); }

}  // namespace kelto::keltod
