#pragma once
// The file operations keltod does on its own state and on the channel, where the two operating
// systems differ: never through a link (a symbolic link, or on Windows a reparse point), files
// only when they are regular files of this user, folders made private to this user. One
// implementation per system (own_files_posix.cpp, own_files_win.cpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::keltod {

// Why a file of keltod's own state cannot be used: nothing is there (`absent`), or what is there
// is not a file keltod wrote (a link, a FIFO, another owner's file), or the system refused.
struct OwnFileError {
  bool absent = false;
  bool too_large = false;
  std::string text;  // names the path
};

// What is at a path, not following a link there.
struct Entry {
  enum class Kind { File, Folder, Link, Other } kind = Kind::Other;
  bool own = false;             // this user's
  std::uint64_t mtime_ms = 0;   // last written, in milliseconds since the UNIX epoch
  std::string what;             // for messages: "a symbolic link", "a FIFO", ...
};

// Looks at `path` without following a link; none when nothing is there (or it cannot be seen).
std::optional<Entry> look(const std::string& path);

// True when something is at `path` (a link counts as itself).
bool exists(const std::string& path);

// Makes each missing folder of `dir`, private to this user. The error names the folder.
std::expected<void, std::string> make_private_dirs(const std::string& dir);

// The names in the folder `dir` (not "." and ".."); empty when it cannot be read.
std::vector<std::string> names_in(const std::string& dir);

// Removes the file at `path`; false when it could not (it was not there, or the system refused).
bool remove_file(const std::string& path);

// Moves the file `from` onto `to`, replacing what is there; false when that failed.
bool rename_file(const std::string& from, const std::string& to);

// Makes the file `path` holding `text`, private to this user, never through a link or onto
// anything already there. On a failure nothing is left behind and the error is the system's text.
std::expected<void, std::string> create_new(const std::string& path, std::string_view text);

// Reads a whole file of keltod's own state, a regular file of this user never reached through a
// link and never waited on (a FIFO fails at once), of at most `limit` bytes.
std::expected<std::string, OwnFileError> read_own(const std::string& path, std::size_t limit);

// Appends `text` to a file of keltod's own state (checked as read_own does), making it when it
// is missing; `header` goes first when the file is empty.
std::expected<void, OwnFileError> append_own(const std::string& path, std::string_view text,
                                             std::string_view header);

// Cuts a file of keltod's own state to its first `size` bytes.
std::expected<void, OwnFileError> truncate_own(const std::string& path, std::size_t size);

// What a path names, followed through links: a regular file, something else, or nothing there
// (or nothing that can be seen, with the system's text).
struct Followed {
  enum class Kind { File, NotFile, Missing } kind = Kind::Missing;
  std::string error;  // for Missing
};
Followed follow(const std::string& path);

// Whether the two paths name the same file (followed through links, as a program is started);
// the error is the system's text when `a` cannot be looked at (a `b` that cannot is another file).
std::expected<bool, std::string> same_file(const std::string& a, const std::string& b);

}  // namespace kelto::keltod
