#pragma once
// Whether a file or folder on Windows may be believed because nobody but its user can change it,
// from its security descriptor: it belongs to the user, the Administrators or SYSTEM, and its
// access list lets no other principal write, append, delete, change its permissions or take it
// over. And the descriptor that makes what the user's programs create private to the user.

#include <windows.h>

#include <expected>
#include <optional>
#include <string>

#include "support/trust.hpp"

namespace kelto::support::win_acl {

// The decision on one descriptor, for the entry at `path` (named in the fault) and the account
// `user`: an owner other than `user`, the Administrators or SYSTEM is a fault (Kind::Owner); an
// allow entry, inherited or not, that grants a write-class right to any other SID is one
// (Kind::Writable), and so is a null access list, or an entry of a kind it does not read that may
// allow. Deny entries only take rights away; entries that apply to a folder's contents alone
// (inherit-only) are the contents' concern. `folder` shapes the fix only: its contents inherit it.
std::optional<trust::Fault> descriptor_fault(PSECURITY_DESCRIPTOR sd, PSID user, const std::string& path,
                                             bool folder = false);

// Reads the descriptor of the entry at `path` (what a link names) and decides on it for the
// process's own user. None when it may be trusted, and when nothing is there.
std::optional<trust::Fault> path_fault(const std::string& path);

// Security attributes for CreateFileW / CreateDirectoryW: a protected access list (nothing
// inherited from the folder) that lets in the current user alone with every right, SYSTEM and
// the Administrators keeping theirs. A folder's entries are inherited by what is made in it.
class PrivateSecurity {
 public:
  PrivateSecurity(PrivateSecurity&& other) noexcept;
  PrivateSecurity& operator=(PrivateSecurity&& other) noexcept;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  ~PrivateSecurity();

  // Valid while this object lives; not inheritable by child processes.
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  friend std::expected<PrivateSecurity, int> private_security(bool folder);
  explicit PrivateSecurity(PSECURITY_DESCRIPTOR sd);
  PSECURITY_DESCRIPTOR sd_ = nullptr;  // LocalFree'd
  SECURITY_ATTRIBUTES sa_{};
};

// The private descriptor for the process's own user; fails with the system error code.
std::expected<PrivateSecurity, int> private_security(bool folder = false);

}  // namespace kelto::support::win_acl
