#pragma once
// The decisions the daemon takes about one request before anything runs: is its requester
// still waiting, is its signature good, has its nonce been seen before.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exec/drive_channel.hpp"
#include "exec/proc_stat.hpp"
#include "own_files.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

// The requester's actor as a message shows it: as it is when it is a plain node name (letters,
// digits, - _ . @), else its quoted literal, so that it can neither end the line nor pass for
// more words of the message.
std::string actor_text(const std::string& actor);

// A program's message as one line: decoded as UTF-8 (U+FFFD for bad bytes), each line trimmed,
// empty ones dropped, the rest joined with " / ". Control characters other than line ends stay
// for the quoted literal that shows it.
std::string one_line(std::string_view text);

// What keltod reads of /proc/<pid>/stat, shared with the programs that read its records.
using exec::ProcStat;
using exec::proc_stat;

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

// The nonces seen, per actor, kept on disk so that a restart does not forget them, with the
// horizon: the issue time at or before which the store no longer holds every nonce it has seen.
// The file's first line is "horizon <issue time>", then each line "<issued_at> <hex actor> <hex
// nonce>". Entries older than twice the skew window are dropped when the file is compacted, and
// the horizon moves to the newest issue time dropped; a damaged file moves it to the start that
// found it. A file without the horizon line (written by an earlier keltod, which kept no record
// of what it dropped) loads with its nonces and the horizon at that start.
class NonceStore {
 public:
  // Loads the file at `path` (a missing file is an empty store). A damaged file (or anything
  // there that keltod did not write) is set aside and remembered as `damage()`.
  NonceStore(std::string path, std::uint64_t now_s);
  // True when the nonce of `actor` has been recorded.
  bool seen(const std::string& actor, const std::string& nonce) const;
  // Records the nonce, appending it to the file first; the error names the file and what is wrong.
  std::expected<void, std::string> record(const std::string& actor, const std::string& nonce,
                                          std::uint64_t issued_at);
  // Drops entries issued before `cutoff_s` and rewrites the file when that shrinks it enough.
  void compact(std::uint64_t cutoff_s);
  // Requests issued at or before this are refused, whatever the skew (0: none dropped yet).
  std::uint64_t horizon() const { return horizon_; }
  // What was wrong with the file at start, when it was damaged.
  std::optional<std::string> damage() const { return damage_; }
  // True when the file was an earlier keltod's, without a horizon, and got one at this start.
  bool upgraded() const { return upgraded_; }
  // Why the horizon that this start set could not be written, when it could not: a restart would
  // then not know it, so keltod must not serve.
  std::optional<std::string> unsaved() const { return unsaved_; }
  std::size_t size() const { return keys_.size(); }

 private:
  struct Entry {
    std::uint64_t issued_at;
    std::string key;
  };
  // Replaces the file with the horizon and the entries; the reason when that failed.
  std::expected<void, std::string> rewrite(const std::vector<Entry>& entries);

  std::string path_;
  std::unordered_set<std::string> keys_;
  std::vector<Entry> entries_;  // in the order recorded
  std::uint64_t horizon_ = 0;
  std::optional<std::string> damage_;
  bool upgraded_ = false;
  std::optional<std::string> unsaved_;
};

}  // namespace kelto::keltod
