#pragma once
// Kept connections: one OpenSSH master connection per peer reached over SSH, started at the
// first call to that peer and ended with the server, so that a call pays no handshake. Every
// call is still its own kelto-drive run, signed and checked by the peer's keltod; only the
// connection underneath is shared.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exec/remote/command_runner.hpp"

namespace kelto::mcp {

// One master connection to one SSH destination, its socket and log in the private folder.
class Master {
 public:
  Master(std::string target, std::string socket, std::string log_path, std::function<void(const std::string&)> log);
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // The socket of a master that runs: the one already up, else one started now, within
  // `budget` (a master that has ended is started again, once a call). None when none could be
  // started; what ssh said is logged.
  std::optional<std::string> ensure(std::chrono::nanoseconds budget);
  // Ends the master, if one runs, and waits for it.
  void end();
  // Kills the master's process group without waiting; for a process that is about to end.
  void kill_now();

 private:
  bool running_locked();  // the master started is still there (reaps it when it is not)
  void stop_locked(bool gently);

  const std::string target_;
  const std::string socket_;
  const std::string log_path_;
  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::atomic<pid_t> pid_ = -1;
  bool started_once_ = false;
};

// The private folder, a master per SSH destination, and the runners that use them.
class KeptConnections {
 public:
  // Makes the private folder (0700, a short path: a socket's address holds 107 bytes) under
  // $XDG_RUNTIME_DIR, else /tmp. `log` gets lines for standard error.
  static std::expected<std::unique_ptr<KeptConnections>, std::string> create(
      std::function<void(const std::string&)> log);
  // Ends every master and removes the folder.
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // Reaches `machine` through a master to `target` (machines with the same target share one).
  void add(const std::string& machine, const std::string& target);
  // The runner of `machine`'s kelto-drive runs: it makes sure the master is up and hands its
  // socket to kelto-drive; a run whose master cannot be had connects on its own. None for a
  // machine that was not added.
  exec::remote::CommandRunner* runner_for(const std::string& machine);
  // Kills every master and removes the folder, without waiting; for the signal's watcher.
  void end_now();
  const std::string& folder() const { return folder_; }

 private:
  explicit KeptConnections(std::string folder, std::function<void(const std::string&)> log);

  std::string folder_;
  std::function<void(const std::string&)> log_;
  std::map<std::string, std::unique_ptr<Master>> masters_;                        // by target
  std::map<std::string, std::unique_ptr<exec::remote::CommandRunner>> runners_;  // by machine
};

}  // namespace kelto::mcp
