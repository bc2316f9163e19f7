#pragma once
// What the drive channel asks of the file system and of the requester's streams, beyond
// support/sys.hpp: one implementation per system (drive_channel_files.cpp for POSIX,
// drive_channel_files_win.cpp for Windows), beside write_atomic and private_dir_fault.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::exec::drive_channel::files {

// `path` with its last extension (in its last component, after any of `separators`) replaced
// by ".<the noise in hex>.part", or that appended when the name has no extension.
std::string with_part_suffix(const std::string& path, const unsigned char (&noise)[8], std::string_view separators);

// Something is at `path` (a link counts as itself, not as what it names).
bool exists(const std::string& path);

// Removes the file at `path`; the error is errno (ENOENT when nothing was there).
std::expected<void, int> remove(const std::string& path);

// The names in the folder `dir` ("." and ".." left out); none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir);

// The requester's streams (standard output and error of a serve-local run), watched for a
// hang-up while a request waits, and the responses folder, watched so that an answer written
// into it ends the wait at once instead of at the caller's next look.
class RequesterWatch {
 public:
  RequesterWatch(std::vector<int> fds, const std::string& responses_dir);
  ~RequesterWatch();
  RequesterWatch(const RequesterWatch&) = delete;
  RequesterWatch& operator=(const RequesterWatch&) = delete;
  // Waits up to `wait`, or less when the responses folder changes; true when one of the
  // streams reports that its reader is gone.
  bool hung_up(std::chrono::milliseconds wait);

 private:
  std::vector<int> fds_;
  // The folder's change notification (an inotify descriptor, or a Windows change handle); none
  // when the folder cannot be watched, which costs only the wait.
  std::intptr_t changes_ = -1;
};

}  // namespace kelto::exec::drive_channel::files
