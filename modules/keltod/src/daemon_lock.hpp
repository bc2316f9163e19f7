#pragma once
// One keltod per fleet home: the serving keltod holds <home>/drive/keltod/lock exclusively for as
// long as it runs, with its pid written inside for whoever asks who serves
// (exec::daemon_state::serving_daemon probes the same lock). flock on POSIX, LockFileEx on Windows;
// either way the system lets go of it when the process ends, however it ends.

#include <cstdint>
#include <expected>
#include <string>

namespace kelto::keltod {

class DaemonLock {
 public:
  // Takes the lock at `path` without waiting for another keltod (a program that only asks
  // whether anybody serves holds it shared for an instant: that is waited out for up to half a
  // second), then writes this process's pid in it. The lock file must be a regular file of this
  // user, never reached through a link. The error is the message, naming the other keltod's
  // pid when one holds the lock, and `home` for what it serves.
  static std::expected<DaemonLock, std::string> take(const std::string& path, const std::string& home);

  DaemonLock(DaemonLock&& other) noexcept : native_(other.native_) { other.native_ = -1; }
  DaemonLock& operator=(DaemonLock&& other) noexcept;
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;
  // Lets go of the lock.
  ~DaemonLock();

 private:
  explicit DaemonLock(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;  // the descriptor (POSIX) or the handle (Windows) that holds it
};

// The text of the refusal when another keltod holds the lock: its pid as read from the file
// (trimmed; shown only when it is a number), and the home it serves.
std::string held_by_other(std::string pid_text, const std::string& home);

}  // namespace kelto::keltod
