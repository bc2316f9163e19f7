#pragma once
// Whether a file may be believed because nobody but its user (or root) can change it: the rule
// sshd applies to authorized_keys. An entry counts by its own owner and, when it is a symbolic
// link, by what the link names too; what it finally is must be writable by neither group nor others.

#include <cstdint>
#include <optional>
#include <string>

namespace kelto::support::trust {

// Why an entry cannot be trusted.
struct Fault {
  enum class Kind {
    Unchecked,  // it could not be looked at (errnum)
    Owner,      // it belongs to another account (uid); `link` when the link itself does
    Writable,   // group or others may write it (mode)
  } kind = Kind::Unchecked;
  std::string path;  // the entry at fault
  std::string via;   // the link through which it was reached, when it was
  bool link = false;
  std::uint32_t uid = 0;  // the owner, on POSIX
  unsigned mode = 0;  // permission bits, sticky bit included
  int errnum = 0;
  // On Windows, where owners and rights are accounts rather than ids and bits: the account at
  // fault (the owner for Owner, the one granted a write-class right for Writable), as shown.
  std::string account;

  // What is wrong, naming the entry: `"<path>" is writable by group or others (mode 0777)`,
  // `"<path>" belongs to uid N, neither this user (uid M) nor root`, or the system's error.
  std::string display() const;
  // The command that mends it, in backquotes: chmod go-w, or chown as root.
  std::string fix() const;
};

// Checks the one entry at `path`: it (and, through a link, what the link names) belongs to this
// user or root, and what it finally is may be written by neither group nor others. None when it
// may be trusted, or when nothing is there (a link to nothing included).
std::optional<Fault> entry_fault(const std::string& path);

// Checks the file at `path` and every folder on the way to it: from `top` down when `path` lies
// under `top` (a fleet home), else from the root down, as sshd walks up from authorized_keys. A
// link on the way counts by its owner and by what it names, and what it names is checked with
// every folder above it up to the root. On a walk up to the root, a folder that root owns with
// the sticky bit set (/tmp) may be writable by all: nobody else can rename or remove what is in
// it, and whatever another account puts there fails the owner check. What does not exist yet is
// no fault; the folders that do exist are still checked.
std::optional<Fault> path_fault(const std::string& path, const std::optional<std::string>& top);

}  // namespace kelto::support::trust
