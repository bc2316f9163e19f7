#pragma once
// Fixtures for the drive channel: throw-away SSH keys, the real keltod as a running process,
// and a scripted daemon that answers one request with chosen bytes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.hpp"

namespace kelto::testing {

// Makes an unencrypted ed25519 key pair <dir>/<name> and <dir>/<name>.pub; returns the
// private key's path.
std::string make_ed25519_key(const std::string& dir, const std::string& name);

// Writes an allowed-signers file that lets `principal` sign with the key whose private half
// is at `key_path`; returns the file's path.
std::string write_allowed_signers(const std::string& path, const std::string& principal, const std::string& key_path);

// How a test starts the desktop daemon.
struct KeltodOptions {
  // The backend the daemon resolves (its KELTO_DRIVE_BACKEND): the same file that the
  // requesting serve-local resolves, or requests are refused.
  std::string backend = {};
  // --allowed-signers; without one the daemon runs with --allow-unsigned.
  std::optional<std::string> allowed_signers = std::nullopt;
  // More arguments (for example --skew 5).
  std::vector<std::string> extra_args = {};
  // The daemon's environment, before KELTO_DRIVE_BACKEND is set in it.
  Env env = Env::inherit();
};

// The built keltod serving a fleet home, its standard error appended to a log file, running
// until stopped (SIGTERM, then SIGKILL after a bounded wait).
class Keltod {
 public:
  // Starts keltod for `home` and waits until it serves; throws when it exits instead.
  Keltod(const std::string& home, const std::string& log, KeltodOptions options);
  ~Keltod();
  Keltod(const Keltod&) = delete;
  Keltod& operator=(const Keltod&) = delete;
  // Sends SIGTERM and reaps it; the exit status, or 128 + signal.
  int stop();
  // Kills it with SIGKILL at once and reaps it, as a crash would end it.
  void kill();
  // Waits at most `timeout` for it to exit by itself and reaps it; its exit status (128 +
  // signal), or none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // Waits (bounded) until the log holds `text`; false when it never did.
  bool log_contains(const std::string& text, int timeout_ms = 10000) const;
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Holds <home>/drive/keltod/lock as a serving keltod does (an exclusive flock, this process's
// pid inside), so that serve-local sees the channel served; for a test that stands in for
// keltod. With `owner`, the state folder and the lock are given to that uid (as root, for a
// run as another user). Released when dropped; throws when the lock is held already.
class DaemonLock {
 public:
  explicit DaemonLock(const std::string& home, std::optional<uid_t> owner = std::nullopt);
  ~DaemonLock();
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;
  // Lets go of the lock now, as a keltod that stops does.
  void release();

 private:
  int fd_ = -1;
};

// Answers the first request that appears in <home>/drive/requests: `answer(id)` gives the
// raw bytes of the response file, which is put in place with a rename. Holds keltod's lock
// for its whole life. Gives up after 20 s.
class ScriptedDaemon {
 public:
  ScriptedDaemon(std::string home, std::function<std::string(const std::string& id)> answer);
  ~ScriptedDaemon();
  // Waits for the thread to finish; then the request's id and bytes are known.
  void join();
  std::string id;
  std::string request;

 private:
  std::string home_;
  DaemonLock lock_;
  std::function<std::string(const std::string&)> answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelto::testing
