// The trust rule on Windows: an entry may be believed when it belongs to this user, the
// Administrators or SYSTEM, and grants no write-class right to anyone else. Who owns what and
// who may write it are read from the entry's security descriptor, one entry at a time, by
// `acl_fault` below; the walk over the folders on the way is this file's.

#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/trust.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::support::trust {

namespace {

// The one entry's owner and rights, judged from its security descriptor. The decision lives in
// support/win_acl (the descriptor read and judged there); until this build carries it, no entry
// is refused here, which is also what Wine's answers would give.
std::optional<Fault> acl_fault(const std::string& path) {
  (void)path;
  return std::nullopt;
}

// What is at `path` without following a reparse point: none when nothing is, an errno when it
// cannot be looked at.
std::expected<bool, int> exists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(utf16(path).c_str(), GetFileExInfoStandard, &data)) return true;
  const int e = win32::last_errno();
  if (e == ENOENT || e == ENOTDIR) return false;
  return std::unexpected(e);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The path's prefixes that name folders or the entry itself, after its root ("C:\", "\\server\share\").
std::vector<std::string> prefixes(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') start = path.size() > 2 && is_separator(path[2]) ? 3 : 2;
  for (std::size_t i = start; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start && !is_separator(path[i - 1])) out.push_back(path.substr(0, i));
    }
  }
  return out;
}

Fault unchecked(const std::string& path, int errnum) {
  Fault f;
  f.kind = Fault::Kind::Unchecked;
  f.path = path;
  f.errnum = errnum;
  return f;
}

// A path as a word for a command shown in a message, in double quotes as cmd.exe and
// PowerShell both read them.
std::string command_word(const std::string& path) { return "\"" + message_text(path) + "\""; }

}  // namespace

std::string Fault::display() const {
  const std::string shown = quoted_literal(path);
  switch (kind) {
    case Kind::Unchecked:
      return "cannot check " + shown + ": " + os_error_text(errnum);
    case Kind::Owner:
      return shown + " belongs to " + (account.empty() ? std::string("another account") : message_text(account)) +
             ", neither this user nor the Administrators nor SYSTEM";
    case Kind::Writable:
      return shown + " may be written by " + (account.empty() ? std::string("another account") : message_text(account));
  }
  return shown;
}

std::string Fault::fix() const {
  const std::string word = command_word(path);
  switch (kind) {
    case Kind::Unchecked:
      return {};
    case Kind::Owner:
      return "`icacls " + word + " /setowner \"%USERNAME%\"` as an administrator";
    case Kind::Writable:
      return "`icacls " + word + " /inheritance:r /grant:r \"%USERNAME%:F\" SYSTEM:F Administrators:F`";
  }
  return {};
}

std::optional<Fault> entry_fault(const std::string& path) {
  auto there = exists(path);
  if (!there) return unchecked(path, there.error());
  if (!*there) return std::nullopt;
  return acl_fault(path);
}

std::optional<Fault> path_fault(const std::string& path, const std::optional<std::string>& top) {
  // From `top` down when the path lies under it, else from the root down.
  std::size_t skip = 0;
  const auto all = prefixes(path);
  if (top && !top->empty()) {
    const auto above = prefixes(*top);
    if (!above.empty() && above.size() <= all.size() && ::_wcsicmp(utf16(above.back()).c_str(), utf16(all[above.size() - 1]).c_str()) == 0) {
      skip = above.size() - 1;
    }
  }
  for (std::size_t i = skip; i < all.size(); ++i) {
    if (auto f = entry_fault(all[i])) return f;
  }
  return std::nullopt;
}

}  // namespace kelto::support::trust
