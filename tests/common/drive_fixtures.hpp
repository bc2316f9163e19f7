#pragma once
// Fixtures for the drive channel: throw-away SSH keys, the keltod stand-in as a running
// process, and a scripted daemon that answers one request with chosen bytes.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelto::testing {

// Makes an unencrypted ed25519 key pair <dir>/<name> and <dir>/<name>.pub; returns the
// private key's path.
std::string make_ed25519_key(const std::string& dir, const std::string& name);

// Writes an allowed-signers file that lets `principal` sign with the key whose private half
// is at `key_path`; returns the file's path.
std::string write_allowed_signers(const std::string& path, const std::string& principal, const std::string& key_path);

// The keltod stand-in, running until stopped (SIGTERM, then SIGKILL after a bounded wait).
class Keltod {
 public:
  // Starts keltod for `home`, logging to `log`, verifying with `allowed_signers` when given.
  Keltod(const std::string& home, const std::string& log,
         const std::optional<std::string>& allowed_signers = std::nullopt);
  ~Keltod();
  Keltod(const Keltod&) = delete;
  Keltod& operator=(const Keltod&) = delete;
  // Sends SIGTERM and reaps it; the exit status, or 128 + signal.
  int stop();
  // Waits (bounded) until the log holds `text`; false when it never did.
  bool log_contains(const std::string& text, int timeout_ms = 5000) const;
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Answers the first request that appears in <home>/drive/requests: `answer(id)` gives the
// raw bytes of the response file, which is put in place with a rename. Gives up after 20 s.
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
  std::function<std::string(const std::string&)> answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelto::testing
