#pragma once
// Whether a file may be believed because nobody but its user (or root) can change it: the rule
// sshd applies to authorized_keys. An entry counts by its own owner and, when it is a symbolic
// link, by what the link names too; what it finally is must be writable by neither group nor others.
// On Windows (support/win_acl.hpp) the same faults come from an entry's security descriptor: its
// owner, and the principals its access list lets change it.

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelto::support::trust {

#if defined(_WIN32)
using Uid = std::uint32_t;  // Windows has no uid: an account is a SID (`Fault::sid`)
#else
using Uid = uid_t;
#endif

// Why an entry cannot be trusted.
struct Fault {
  enum class Kind {
    Unchecked,  // it could not be looked at (errnum; on Windows a system error code)
    Owner,      // it belongs to another account (uid, or sid); `link` when the link itself does
    Writable,   // group or others may write it (mode), or on Windows another principal (sid, rights)
  } kind = Kind::Unchecked;
  std::string path;  // the entry at fault
  std::string via;   // the link through which it was reached, when it was
  bool link = false;
  Uid uid = 0;
  unsigned mode = 0;  // permission bits, sticky bit included
  int errnum = 0;

  // Windows: how the access list lets another principal change the entry.
  enum class Grant {
    Allowed,  // an allow entry for `sid` grants `rights`
    NoList,   // there is no access list (a null DACL): everyone may do everything
    Unread,   // an entry of a kind this check does not read (`ace_type`) may grant `rights`
  };
  Grant grant = Grant::Allowed;
  std::string sid;        // the owner (Owner) or the principal (Writable) as a SID string, S-1-1-0
  std::string principal;  // its well-known name ("Everyone"), empty when it has none here
  std::uint32_t rights = 0;  // the write-class rights granted (an ACCESS_MASK)
  bool inherited = false;    // the entry that grants them is inherited from a folder above
  int ace_type = -1;         // Unread: the entry's type
  bool folder = false;       // the entry is a folder (the fix then lets its contents inherit)
  std::string user_sid;      // this user, as a SID string
  std::vector<std::string> others;  // every other principal (SID string) an entry of the entry's
                                    // own (not inherited) lets change it

  // What is wrong, naming the entry: `"<path>" is writable by group or others (mode 0777)`,
  // `"<path>" belongs to uid N, neither this user (uid M) nor root`, or the system's error. On
  // Windows it names the principal and the rights: `"<path>" is writable by Everyone (S-1-1-0):
  // its access list grants FILE_WRITE_DATA`. Defined with the checks (trust.cpp, win_acl.cpp).
  std::string display() const;
  // The command that mends it, in backquotes: chmod go-w, or chown as root; on Windows icacls.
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
