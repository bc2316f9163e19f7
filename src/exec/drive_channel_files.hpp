#pragma once
// What the drive channel asks of the file system and of the requester's streams, beyond
// support/sys.hpp: one implementation per system (drive_channel_files.cpp for POSIX,
// drive_channel_files_win.cpp for Windows), beside write_atomic and private_dir_fault.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace kelto::exec::drive_channel::files {

// Something is at `path` (a link counts as itself, not as what it names).
bool exists(const std::string& path);

// Removes the file at `path`; the error is errno (ENOENT when nothing was there).
std::expected<void, int> remove(const std::string& path);

// The names in the folder `dir` ("." and ".." left out); none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir);

// The requester's streams (standard output and error of a serve-local run), watched for a
// hang-up while a request waits.
class RequesterWatch {
 public:
  explicit RequesterWatch(std::vector<int> fds) : fds_(std::move(fds)) {}
  // Waits up to `wait`; true when one of the streams reports that its reader is gone.
  bool hung_up(std::chrono::milliseconds wait);

 private:
  std::vector<int> fds_;
};

}  // namespace kelto::exec::drive_channel::files
