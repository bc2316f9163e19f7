// The trust rule on Windows: an entry may be believed when it belongs to this user, the
// Administrators or SYSTEM, and grants no write-class right to anyone else. Who owns what and
// who may write it are read from each entry's security descriptor by support/win_acl (which
// also gives a fault's text and fix); the walk over the folders on the way is this file's.

#include "support/paths.hpp"
#include "support/sys.hpp"
#include "support/trust.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"
#include "support/win_acl.hpp"

namespace kelto::support::trust {

namespace {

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

}  // namespace

// The entry's owner and rights, from its security descriptor (support/win_acl); none when
// nothing is there.
std::optional<Fault> entry_fault(const std::string& path) { return win_acl::path_fault(path); }

// The number of leading `prefixes` of `path` that `folder` covers (0 when `path` is not under it).
static std::size_t covered(const std::vector<std::string>& all, const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) return 0;
  const auto above = prefixes(*folder);
  if (above.empty() || above.size() > all.size()) return 0;
  return ::_wcsicmp(utf16(above.back()).c_str(), utf16(all[above.size() - 1]).c_str()) == 0 ? above.size() : 0;
}

// From `top` down when the path lies under it; else from the user's profile folder down when
// it lies there; else the entry and the folder that holds it. Not from the root down as on
// POSIX: a drive's root lets every signed-in user make folders in it, by Windows' own default.
std::optional<Fault> path_fault(const std::string& path, const std::optional<std::string>& top) {
  const auto all = prefixes(path);
  std::size_t from = covered(all, top);
  if (from == 0) from = covered(all, env_var(kUserHomeVariable));
  if (from == 0) from = all.size() >= 2 ? all.size() - 1 : all.size();
  for (std::size_t i = from == 0 ? 0 : from - 1; i < all.size(); ++i) {
    if (auto f = entry_fault(all[i])) return f;
  }
  return std::nullopt;
}

}  // namespace kelto::support::trust
