#pragma once
// Writing a file for the user (a screenshot's -o): whole, through a temporary file of its own
// beside it, private to its owner from its creation, and never replacing anything but a regular
// file.

#include <string>

#include "desktop/failure.hpp"

namespace kelto::win_quorl::win32 {

// Whether `path` may become the file: free, or a regular file that is not a link.
Result<void> check_target(const std::string& path);

// Writes `data` to `path`: a new temporary file in the same folder, its access for this user,
// SYSTEM and the Administrators alone (nothing inherited from the folder), then moved into place.
Result<void> write_whole(const std::string& path, const std::string& data);

// Standard output is a console (a person's window), not a pipe or a file.
bool stdout_is_console();

// Writes bytes to standard output, or to the console as text; false when it could not.
bool write_stdout(const std::string& bytes);
void write_stderr(const std::string& text);

}  // namespace kelto::win_quorl::win32
