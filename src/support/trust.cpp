#include "support/trust.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::support::trust {

namespace {

// More links than this on one walk is a loop, as the system itself counts.
constexpr int kMaxLinks = 40;

bool foreign(const struct stat& st) { return st.st_uid != ::geteuid() && st.st_uid != 0; }
bool loose(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Fault unchecked(const std::string& path, int errnum, const std::string& via = {}) {
  Fault f;
  f.kind = Fault::Kind::Unchecked;
  f.path = path;
  f.via = via;
  f.errnum = errnum;
  return f;
}

Fault of_stat(Fault::Kind kind, const std::string& path, const struct stat& st, const std::string& via = {}) {
  Fault f;
  f.kind = kind;
  f.path = path;
  f.via = via;
  f.link = S_ISLNK(st.st_mode);
  f.uid = st.st_uid;
  f.mode = static_cast<unsigned>(st.st_mode & 07777);
  return f;
}

// A path as a shell word for a command shown in a message; one with characters that would
// reach the terminal raw is shown in the escaped form instead.
std::string command_word(const std::string& path) {
  const std::string quoted = quoted_literal(path);
  return quoted == "\"" + path + "\"" ? sh_quote(path) : quoted;
}

// The components of `path` made absolute (against the working folder), without empty and "."
// components; a ".." is resolved by the system, with the folders before it. Nothing (with
// `err`) when that fails.
std::optional<std::vector<std::string>> components(const std::string& path, int& err) {
  std::string abs = path;
  if (!abs.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      err = errno;
      return std::nullopt;
    }
    abs = std::string(cwd) + "/" + abs;
  }
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= abs.size()) {
    std::size_t slash = abs.find('/', pos);
    if (slash == std::string::npos) slash = abs.size();
    std::string part = abs.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // What ".." means depends on the links before it: let the system say.
      std::string upto;
      for (const auto& p : parts) upto += "/" + p;
      upto += "/..";
      char real[PATH_MAX];
      if (::realpath(upto.c_str(), real) == nullptr) {
        err = errno;
        return std::nullopt;
      }
      parts.clear();
      const std::string r = real;
      std::size_t rp = 1;
      while (rp < r.size()) {
        std::size_t s = r.find('/', rp);
        if (s == std::string::npos) s = r.size();
        parts.push_back(r.substr(rp, s - rp));
        rp = s + 1;
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
  if (n == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "/" + parts[i];
  return out;
}

// Checks the prefixes of `parts` of `from` components and longer ("/" is the prefix of none).
std::optional<Fault> walk(const std::vector<std::string>& parts, std::size_t from, bool sticky_ok,
                          const std::string& via, int links) {
  for (std::size_t n = from; n <= parts.size(); ++n) {
    const std::string p = join(parts, n);
    const bool last = n == parts.size();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // nothing further exists
      return unchecked(p, errno, via);
    }
    if (foreign(st)) return of_stat(Fault::Kind::Owner, p, st, via);
    if (S_ISLNK(st.st_mode)) {
      if (links >= kMaxLinks) return unchecked(p, ELOOP, via);
      char real[PATH_MAX];
      if (::realpath(p.c_str(), real) == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // a link to nothing: absent
        return unchecked(p, errno, via);
      }
      // What the link names, and every folder above that, from the root.
      int err = 0;
      const auto target = components(real, err);
      if (!target) return unchecked(real, err, p);
      if (auto fault = walk(*target, 0, true, p, links + 1)) return fault;
      continue;
    }
    const bool sticky_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0 && S_ISDIR(st.st_mode);
    if (loose(st) && !(sticky_ok && !last && sticky_root)) return of_stat(Fault::Kind::Writable, p, st, via);
  }
  return std::nullopt;
}

}  // namespace

std::string Fault::display() const {
  std::string out = quoted_literal(path);
  switch (kind) {
    case Kind::Unchecked:
      out += ": " + os_error_text(errnum);
      break;
    case Kind::Owner:
      out += " belongs to uid " + std::to_string(uid) + ", neither this user (uid " + std::to_string(::geteuid()) +
             ") nor root";
      break;
    case Kind::Writable: {
      char m[8];
      std::snprintf(m, sizeof m, "%04o", mode);
      out += " is writable by group or others (mode " + std::string(m) + ")";
      break;
    }
  }
  if (!via.empty()) out += " (reached through the link " + quoted_literal(via) + ")";
  return out;
}

std::string Fault::fix() const {
  switch (kind) {
    case Kind::Unchecked:
      return "";
    case Kind::Owner:
      return std::string("`chown ") + (link ? "-h " : "") + std::to_string(::geteuid()) + " " + command_word(path) +
             "` as root";
    case Kind::Writable:
      return "`chmod go-w " + command_word(path) + "`";
  }
  return "";
}

std::optional<Fault> entry_fault(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return unchecked(path, errno);
  }
  if (foreign(st)) return of_stat(Fault::Kind::Owner, path, st);
  if (S_ISLNK(st.st_mode)) {
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return unchecked(path, errno);
    }
    if (foreign(st)) return of_stat(Fault::Kind::Owner, path, st);
  }
  if (loose(st)) return of_stat(Fault::Kind::Writable, path, st);
  return std::nullopt;
}

std::optional<Fault> path_fault(const std::string& path, const std::optional<std::string>& top) {
  int err = 0;
  const auto parts = components(path, err);
  if (!parts) {
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return unchecked(path, err);
  }
  if (top) {
    const auto top_parts = components(*top, err);
    if (!top_parts) {
      if (err == ENOENT || err == ENOTDIR) return std::nullopt;
      return unchecked(*top, err);
    }
    const bool under = top_parts->size() <= parts->size() &&
                       std::equal(top_parts->begin(), top_parts->end(), parts->begin());
    if (under) return walk(*parts, top_parts->size(), false, {}, 0);
  }
  return walk(*parts, 0, true, {}, 0);
}

}  // namespace kelto::support::trust
