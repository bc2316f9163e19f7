#pragma once
// A private headless KDE compositor for the KDE tests: kwin_wayland with one virtual output of a
// known size and Xwayland, on a session bus of its own, run as the unprivileged user of the
// Wayland tests (KWin refuses root) with a private runtime folder. The built lin-quorl is copied
// beside it, and a desktop file in the user's ~/.local/share/applications grants the copy of
// lin-quorl-bus KWin's fake input, window list and screenshots, as the package's file grants
// the installed one. A second copy, which no file names, is the unauthorised build.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/helpers.hpp"

namespace kelto::testing {

class KdeSession {
 public:
  // Starts the bus and KWin, and waits until KWin answers on the bus and its Xwayland on its
  // display. Throws on failure. With a `layout` ("de"), KWin's keyboard has that layout, set as
  // a Plasma user sets it (~/.config/kxkbrc); else KWin's default, us.
  KdeSession(int width, int height, const std::string& layout = "");
  ~KdeSession();
  KdeSession(const KdeSession&) = delete;
  KdeSession& operator=(const KdeSession&) = delete;

  // A folder the session's user writes in (client output files); the user's home.
  const std::string& out_dir() const { return out_; }
  // Xwayland's DISPLAY.
  const std::string& x_display() const { return x_display_; }
  // The session's environment for a process of it (runtime folder, bus, Wayland display).
  std::vector<std::string> session_env() const;
  // Runs the authorised lin-quorl (or, with `authorised` false, the copy no desktop file names)
  // with `args` as the session's user, in the session.
  RunResult lin_quorl(const std::vector<std::string>& args, bool authorised = true, int timeout_s = 30) const;
  // Runs any program as the session's user, in the session.
  RunResult as_user(const std::vector<std::string>& argv, int timeout_s = 30) const;
  // Starts a client as the session's user; stopped (by pid) with the session.
  pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Stops a client that launch() started.
  void stop_client(pid_t pid);
  // The tests' Qt 5 editor or GTK 3 entry (tests/backends/kde/probe.py), a native Wayland client
  // titled `title`, writing its state to `state_file`.
  pid_t launch_probe(const std::string& toolkit, const std::string& state_file, const std::string& title);
  // xterm through Xwayland running `cat` into `file` (raw terminal, no echo), titled `title`.
  pid_t launch_xterm(const std::string& file, const std::string& title);
  // Where the session's user finds one of the tests' scripts (clipboard.py, clipboard_reader.py).
  std::string script(const std::string& name) const { return dir_ + "/" + name; }
  // Xwayland's CLIPBOARD: `text` held by an X11 client of the session's (started, and stopped
  // with the session), what it holds now (none when nobody holds it).
  void hold_clipboard(const std::string& text);
  std::optional<std::string> clipboard() const;
  // The login name of the session's user.
  std::string user_name() const;
  // Copies a built program where the session's user may run it; its path there. A copy of
  // lin-quorl-bus is authorised as the first one is.
  std::string share(const std::string& program);
  // Starts keltod as the session's user inside the session, serving the fleet home `home` with
  // `backend`; its standard error goes to `log`. Waits until it serves (throws when it does not).
  pid_t start_keltod(const std::string& keltod, const std::string& home, const std::string& backend,
                     const std::string& allowed_signers, const std::string& log);
  // A private folder of the session's user (0700, theirs) named `name` inside out_dir().
  std::string user_folder(const std::string& name) const;
  // KWin's log so far.
  std::string log() const;

 private:
  std::vector<std::string> user_prefix() const;
  // Installs the package's desktop file, made to name `program`, as the user's file `name`.
  void authorise(const std::string& program, const std::string& name);
  std::string dir_, run_, out_, bus_, x_display_;
  std::vector<pid_t> services_, clients_;
};

}  // namespace kelto::testing
