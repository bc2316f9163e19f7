#pragma once
// A private headless GNOME compositor for the GNOME tests: Mutter with one virtual monitor of a
// known size, on a session bus of its own, with PipeWire and WirePlumber on that bus, all run
// as the unprivileged user of the Wayland tests (Mutter refuses root) with a private runtime
// folder. Its clients and lin-quorl run as that user, inside the session.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/helpers.hpp"

namespace kelto::testing {

class GnomeSession {
 public:
  // Starts the bus, PipeWire, WirePlumber and Mutter, and waits until Mutter's remote desktop
  // answers on the bus. Throws on failure. With a `layout` ("de"), GNOME Shell runs in Mutter's
  // place with that keyboard layout as the user's only input source, as a user of it sets it
  // (Mutter alone keeps the layout it starts with, us), on a system bus of its own. With
  // `xwayland`, the compositor runs Xwayland for X11 programs, as a desktop does.
  GnomeSession(int width, int height, const std::string& layout = "", bool xwayland = false);
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  // A folder the session's user writes in (client output files).
  const std::string& out_dir() const { return out_; }
  // The session's environment for a process of it (runtime folder, bus, Wayland display).
  std::vector<std::string> session_env() const;
  // Runs the built lin-quorl (handing over to lin-quorl-bus beside it) with `args` as the
  // session's user, in the session.
  RunResult lin_quorl(const std::vector<std::string>& args, int timeout_s = 30) const;
  // Runs any program as the session's user, in the session.
  RunResult as_user(const std::vector<std::string>& argv, int timeout_s = 30) const;
  // What an X11 program of the session needs (DISPLAY, XAUTHORITY), once Xwayland runs; throws
  // when it does not come within 20 s (or the session has none).
  std::vector<std::string> x11_env() const;
  // Starts a client as the session's user; stopped (by pid) with the session.
  pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Stops a client that launch() started, before the session ends.
  void stop_client(pid_t pid);
  // Where the session's user finds one of the tests' scripts (clipboard_reader.py).
  std::string script(const std::string& name) const { return dir_ + "/" + name; }
  // A keyboard and a pointer kept on the seat until the session ends, as a desktop's own are
  // (tests/backends/gnome/hold_devices.py), so that clients started afterwards have both from
  // their start. Without them every lin-quorl run brings the seat its first ones, and a client
  // busy when it is told of them can miss the run's first events. Throws on failure.
  void hold_devices();
  // The tests' full-screen GTK window, writing its state to `state_file`; `args` after it
  // (tests/backends/gnome/gtk_window.py: --size W H, --decorated, --title T, --password for an
  // entry that is a password field).
  pid_t launch_gtk(const std::string& state_file, const std::vector<std::string>& args = {});
  // foot running `cat` into `file` (raw terminal, no echo), titled `title`, app id `app_id`.
  pid_t launch_foot(const std::string& file, const std::string& title, const std::string& app_id);
  // Puts `text` on the session's clipboard (tests/backends/gnome/clipboard.py); what it holds,
  // none when nothing holds it.
  void set_clipboard(const std::string& text) const;
  std::optional<std::string> clipboard() const;
  // The login name of the session's user.
  std::string user_name() const;
  // A private folder of the session's user (0700, theirs) named `name` inside out_dir().
  std::string user_folder(const std::string& name) const;
  // Copies a built program where the session's user may run it; its path there.
  std::string share(const std::string& program);
  // Starts keltod as the session's user inside the session, serving the fleet home `home` with
  // `backend`; its standard error goes to `log`. Waits until it serves (throws when it does not).
  pid_t start_keltod(const std::string& keltod, const std::string& home, const std::string& backend,
                     const std::string& allowed_signers, const std::string& log);
  // The compositor's log so far.
  std::string log() const;

 private:
  std::vector<std::string> user_prefix() const;
  std::string dir_, run_, out_, bus_, layout_;
  bool xwayland_ = false;
  std::vector<pid_t> services_, clients_;
};

}  // namespace kelto::testing
