#pragma once
// The desktop daemon: watches the drive channel of one fleet home, decides about each request
// (its file, its reading, its driver, its signature, the sleep policy, its requester), runs
// this machine's backend for the ones it honours, at most once, and answers every one.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "channel_watch.hpp"
#include "checks.hpp"
#include "daemon_lock.hpp"
#include "exec/drive_channel.hpp"
#include "options.hpp"
#include "session_watch.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

// The daemon's own files under <home>/drive.
struct Layout {
  std::string drive;      // <home>/drive
  std::string requests;   // <home>/drive/requests
  std::string responses;  // <home>/drive/responses
  std::string state;      // <home>/drive/keltod: private to the daemon
  std::string taken;      // <state>/taken: <id> while the backend runs a request, <id>.done after
  std::string scratch;    // <state>/scratch: signature files for ssh-keygen
  std::string lock;       // <state>/lock
  std::string nonces;     // <state>/nonces
  std::string backend;    // <state>/backend: the process group of the backend's run, while it runs

  explicit Layout(const std::string& home);
};

// The sleep policy's refusal of remote driving for this home, with the way to lift it, or none.
std::optional<std::string> sleep_refusal(const std::string& home);

// Why the allowed signers may not be believed, with the command that mends it; none when they
// may. The rule sshd applies to authorized_keys: the file and every folder from the fleet home
// down to it (for a file outside the home, every folder up to the root) belong to this user or
// root and are writable by neither group nor others, a link counting by its owner and by what it
// names. A missing file is no fault here (the signed requests are refused then); a file that is
// there must be a regular file.
std::optional<std::string> signers_fault(const Paths& paths);

// Writes one log line, "keltod: " + text, to standard error in one call. Control characters
// are escaped as the quoted literal writes them, so that nothing can end the line early.
void log_line(const std::string& text);

class Daemon {
 public:
  // Makes the channel's directories (0700) where missing, refuses loose modes or another owner,
  // connects to the display server of the session it runs in (refusing a display that is not
  // running), takes the one-daemon-per-home lock, ends what the last run of the backend left
  // behind, records the session it serves and loads the nonces. The error is the message (exit 1).
  static std::expected<std::unique_ptr<Daemon>, std::string> start(const Options& options, const Paths& paths);
  // Removes the record of the session, while still holding the lock.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves until `stop` is ready (a descriptor becomes readable, a handle signalled), the
  // session's display server goes away (logged with the reason), or with --once until nothing
  // is pending. Returns the exit status.
  int serve(Waitable stop);

 private:
  // One request found in the channel, read and waiting for its turn.
  struct Pending {
    std::string id;
    std::expected<exec::drive_channel::DriveRequest, std::string> request;
    std::string digest;  // of the request file's bytes, for the taken marker
  };
  // Oldest created_ms first; then the id's own clock and counter, then its process.
  using Order = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string>;

  Daemon(Options options, Paths paths, DaemonLock lock, NonceStore nonces, std::optional<SessionWatch> watch);
  // Why the session has ended, when the watch says so (it never waits).
  std::optional<std::string> session_ended() const;

  void scan();
  // Reads a request file and queues it; `created` says the event was only the file's creation.
  void consider(const std::string& name, bool created = false);
  void serve_one(Pending pending);
  // Runs the backend for a request that may run, into `resp`: in a process group of its own,
  // recorded before the backend starts and ended when it exits, with the drive channel named
  // in its environment, and a warning for output that the channel cannot carry unchanged.
  void run_backend(const std::string& backend, const std::vector<std::string>& args,
                   exec::drive_channel::DriveResponse& resp);
  // Everything before the run; none when the request may run, else the refusal. `signature`
  // says for the log how the signature fared.
  std::optional<std::string> refusal(const Pending& pending, std::string& signature, std::string& backend);
  void answer(const exec::drive_channel::DriveResponse& response);
  void cleanup(bool force);

  Options options_;
  Paths paths_;
  Layout layout_;
  DaemonLock lock_;
  NonceStore nonces_;
  std::optional<SessionWatch> watch_;  // none when keltod follows no session
  std::map<Order, Pending> queue_;
  std::set<std::string> queued_;    // ids in the queue
  std::set<std::string> ignored_;   // names logged once as not a request
  std::uint64_t last_cleanup_ms_ = 0;
  bool wrote_session_ = false;      // <state>/session is this daemon's, to remove when it stops
};

}  // namespace kelto::keltod
