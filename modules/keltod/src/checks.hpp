#pragma once
// The decisions the daemon takes about one request before anything runs: is its requester
// still waiting, is its signature good, has its nonce been seen before.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "exec/drive_channel.hpp"

namespace kelto::keltod {

// When the process `pid` started, in milliseconds since the UNIX epoch, or none when no such
// process runs (a zombie counts as gone).
std::optional<std::uint64_t> process_start_ms(pid_t pid);

// Why the request must be withdrawn, or none while its requester is still waiting for it:
// older (or newer) than `skew_s` by its created_ms, or its requesting process (the id's first
// number) gone or started after the request was made.
std::optional<std::string> withdrawal(const exec::drive_channel::DriveRequest& req, std::uint64_t now_ms,
                                      std::uint64_t skew_s);

// Why `issued_at` is outside the window of ±`skew_s` around `now_s`, or none.
std::optional<std::string> outside_window(std::uint64_t issued_at, std::uint64_t now_s, std::uint64_t skew_s);

// Whether `actor` is named by a principal pattern of the allowed-signers text (the first
// field of each line: a comma-separated list of patterns with * and ?, a leading ! negating).
bool names_principal(const std::string& allowed_signers_text, const std::string& actor);

// How many distinct principal patterns the allowed-signers text names.
std::size_t principal_count(const std::string& allowed_signers_text);

// Checks the signature of a signed request with `ssh-keygen -Y verify`, the claim rebuilt from
// the request on its standard input. `scratch_dir` is a private directory for the signature
// file. Nothing when the signature is good; else why it was refused.
std::optional<std::string> verify_signature(const exec::drive_channel::DriveRequest& req,
                                            const std::string& allowed_signers, const std::string& scratch_dir);

// The nonces seen, per actor, kept on disk so that a restart does not forget them. Each line of
// the file is "<issued_at> <hex actor> <hex nonce>"; entries older than twice the skew window
// are dropped when the file is compacted.
class NonceStore {
 public:
  // Loads the file at `path` (a missing file is an empty store). A damaged file is set aside
  // and remembered as `damaged()`: requests issued before `now_s` are then refused.
  NonceStore(std::string path, std::uint64_t now_s);
  // True when the nonce of `actor` has been recorded.
  bool seen(const std::string& actor, const std::string& nonce) const;
  // Records the nonce, appending it to the file first; the error is errno.
  std::expected<void, int> record(const std::string& actor, const std::string& nonce, std::uint64_t issued_at);
  // Drops entries issued before `cutoff_s` and rewrites the file when that shrinks it enough.
  void compact(std::uint64_t cutoff_s);
  // When the file could not be trusted at start: the issue times at or before this are refused.
  std::optional<std::uint64_t> floor() const { return floor_; }
  std::optional<std::string> damage() const { return damage_; }
  std::size_t size() const { return keys_.size(); }

 private:
  struct Entry {
    std::uint64_t issued_at;
    std::string key;
  };
  std::string path_;
  std::unordered_set<std::string> keys_;
  std::vector<Entry> entries_;  // in the order recorded
  std::optional<std::uint64_t> floor_;
  std::optional<std::string> damage_;
};

}  // namespace kelto::keltod
