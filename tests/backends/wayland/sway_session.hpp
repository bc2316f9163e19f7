#pragma once
// A private headless sway for the wlroots tests: the pixman renderer, no input devices, one
// output of a known size, run as an unprivileged user of its own (sway refuses root), with its
// runtime folder private to that user. Its clients and the tests' driver run as that user too.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.hpp"

namespace kelto::testing {

// The tests' session: its output's size, and the clients' titles and app ids.
inline constexpr int kWidth = 1024, kHeight = 768;
inline constexpr const char* kFootId = "kelto-foot";
inline constexpr const char* kFootTitle = "kelto foot probe";
inline constexpr const char* kGtkId = "org.kelto.Probe";
inline constexpr const char* kGtkTitle = "kelto GTK probe";

// Whether `program` is on the PATH.
bool have(const char* program);

// The account the sessions and their clients run as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// This process's own unless it is root, then an unprivileged system user with a private home
// (sway_home()) and /bin/sh, so that sshd can log it in (compositors refuse to run as root).
// Created the first time; an account left by an older run is brought to that state.
Account account();
// Gives `path` to the account, with `mode`.
void own(const std::string& path, const Account& a, mode_t mode);
// Starts `argv` in a process group of its own, its output appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
// Ends a child this process started (SIGTERM, then SIGKILL after 3 s) and reaps it.
void stop(pid_t pid);
// Starts keltod through `prefix` (the words that run a program as the session's user, in its
// session) with `backend`, the fleet home `home` and `allowed_signers`, its log in `log`; its pid
// once it serves (an exception when it does not within 20 s).
pid_t start_keltod_as(const std::vector<std::string>& prefix, const std::string& keltod, const std::string& home,
                      const std::string& backend, const std::string& allowed_signers, const std::string& log);

// Polls `done` until it holds or `timeout` passes; its last answer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class SwaySession {
 public:
  // Starts sway with an output of width x height and waits until it answers on its IPC socket.
  // Throws on failure.
  SwaySession(int width, int height);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // A folder the session's user writes in (client output files).
  const std::string& out_dir() const { return out_; }
  // The session's runtime folder (XDG_RUNTIME_DIR of its clients).
  const std::string& runtime_dir() const { return run_; }
  // sway's IPC socket (SWAYSOCK of its clients).
  const std::string& ipc_socket() const { return socket_; }
  // The login name of the session's user.
  std::string user_name() const;
  // A private folder of the session's user (0700, theirs) named `name` inside out_dir().
  std::string user_folder(const std::string& name) const;
  // The lin-quorl that the session's user runs, its other programs beside it.
  const std::string& backend() const { return lin_quorl_; }
  // Copies a built program where the session's user may run it; its path there.
  std::string share(const std::string& program);
  // Starts keltod as a sway user's config line starts it (`exec keltod-session`): sway runs
  // the session script `script`, made to run `keltod`, with sway's own environment, serving
  // the fleet home `home` with `backend`. Waits until it serves (throws when it does not);
  // stopped by pid with the session. Its log is the script's, keltod_log().
  pid_t start_keltod(const std::string& script, const std::string& keltod, const std::string& home,
                     const std::string& backend, const std::string& allowed_signers);
  std::string keltod_log() const { return out_ + "/.local/state/kelto/keltod.log"; }
  // Runs the tests' wlroots driver with `args` as the session's user.
  // With `ipc`, the driver also has SWAYSOCK, sway's IPC socket.
  RunResult driver(const std::vector<std::string>& args, int timeout_s = 30, bool ipc = false) const;
  // Runs the built lin-quorl with `args` as the session's user, in the session: WAYLAND_DISPLAY
  // and, with `ipc`, SWAYSOCK set, as sway sets them for its clients; `env` ("NAME=value") after.
  RunResult lin_quorl(const std::vector<std::string>& args, bool ipc = true, int timeout_s = 30,
                      const std::vector<std::string>& env = {}) const;
  // The command line that runs `argv` as the session's user, in the session, as lin_quorl()
  // runs it (SWAYSOCK and WAYLAND_DISPLAY set), `env` ("NAME=value") after: for a program that
  // another one starts.
  std::vector<std::string> user_command(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env = {}) const;
  // Starts the driver without waiting (the caller reaps it); its output goes to driver_log().
  pid_t start_driver(const std::vector<std::string>& args) const;
  std::string driver_log() const { return dir_ + "/driver.log"; }
  // Runs swaymsg with `args`, expecting success; its output.
  std::string swaymsg(const std::vector<std::string>& args) const;
  // sway's window tree.
  nlohmann::json tree() const;
  // The rectangle of the window whose app id is `app_id` in layout coordinates, {x, y, w, h}.
  std::vector<int> window_rect(const std::string& app_id) const;
  // Starts a client as the session's user; stopped (by pid) with the session.
  pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // foot running `cat` into `file` (raw terminal, no echo), titled `title`, app id `app_id`.
  pid_t launch_foot(const std::string& file, const std::string& title, const std::string& app_id);
  // The tests' GTK window, writing its state to `state_file`.
  pid_t launch_gtk(const std::string& state_file);
  // Waits until a window with app id `app_id` is mapped (sway's tree). Throws after 20 s.
  void wait_window(const std::string& app_id) const;

 private:
  std::vector<std::string> as_user() const;
  std::vector<std::string> user_env() const;
  std::string dir_, run_, out_, driver_, lin_quorl_, socket_;
  pid_t sway_ = -1;
  std::vector<pid_t> clients_;
  std::vector<pid_t> started_by_sway_;  // not our children: stopped by pid, never reaped here
};

// A private headless cage (a kiosk compositor: screen copy, but no virtual keyboard, pointer
// or window list) showing foot, run as the same user as SwaySession.
class CageSession {
 public:
  // Starts cage with foot in it and waits until foot has drawn. Throws on failure.
  CageSession();
  ~CageSession();
  CageSession(const CageSession&) = delete;
  CageSession& operator=(const CageSession&) = delete;
  // Runs the built lin-quorl with `args` as the session's user, in the session.
  RunResult lin_quorl(const std::vector<std::string>& args, int timeout_s = 30) const;

 private:
  std::string dir_, run_, lin_quorl_;
  pid_t cage_ = -1;
};

// The account the compositor and its clients run as when the tests run as root (created once,
// with the home sway_home() and the shell /bin/sh, so that sshd can log it in).
const char* sway_user();
std::string sway_home();

}  // namespace kelto::testing
