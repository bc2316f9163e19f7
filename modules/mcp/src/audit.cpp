#include "audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "support/sys.hpp"

namespace kelto::mcp {

namespace {

using Json = nlohmann::ordered_json;
using support::UniqueFd;

constexpr const char* kFolder = "mcp";
constexpr const char* kFile = "audit.jsonl";

std::string os_error(const std::string& what, int err) { return what + ": " + support::os_error_text(err); }

// Whether the open `fd` is this user's own and no one else may touch it; why not.
std::expected<void, std::string> private_to_owner(int fd, const std::string& path, bool directory) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("cannot look at " + path, errno));
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return std::unexpected(path + " is not a " + (directory ? "folder" : "regular file"));
  }
  if (st.st_uid != ::geteuid()) return std::unexpected(path + " belongs to another user");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return std::unexpected(path + " may be used by others (mode " + mode + "; it must be " +
                           (directory ? "0700" : "0600") + ")");
  }
  if (!directory && st.st_nlink != 1) return std::unexpected(path + " has another name (a hard link)");
  return {};
}

// Makes `path` and the folders above it that are missing, each 0700; an errno.
int make_folders(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const auto slash = path.find_last_not_of('/') == std::string::npos ? std::string::npos
                                                                      : path.rfind('/', path.find_last_not_of('/'));
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (const int e = make_folders(path.substr(0, slash)); e != 0) return e;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

// The mcp folder under the home, opened without following a link, made when missing.
std::expected<UniqueFd, std::string> open_folder(const std::string& home, bool make) {
  if (make) {
    if (const int e = make_folders(home); e != 0) return std::unexpected(os_error("cannot make the fleet home " + home, e));
  }
  UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error("cannot open the fleet home " + home, errno));
  const std::string path = home + "/" + kFolder;
  if (make && ::mkdirat(dir.get(), kFolder, 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("cannot make " + path, errno));
  }
  UniqueFd folder(::openat(dir.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    return std::unexpected(errno == ELOOP || errno == ENOTDIR ? path + " is a link or not a folder"
                                                              : os_error("cannot open " + path, errno));
  }
  if (auto ok = private_to_owner(folder.get(), path, true); !ok) return std::unexpected(ok.error());
  return folder;
}

// The audit file, opened for appending without following a link, made when missing.
std::expected<UniqueFd, std::string> open_file(const std::string& home, const std::string& path, bool make) {
  auto folder = open_folder(home, make);
  if (!folder) return std::unexpected(folder.error());
  UniqueFd fd(::openat(folder->get(), kFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(errno == ELOOP ? path + " is a link" : os_error("cannot open " + path, errno));
  }
  if (auto ok = private_to_owner(fd.get(), path, false); !ok) return std::unexpected(ok.error());
  return fd;
}

// Characters of UTF-8 text: the bytes that do not continue one.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

std::expected<AuditFile, std::string> AuditFile::open(const std::string& home) {
  const std::string path = home + "/" + kFolder + "/" + kFile;
  auto fd = open_file(home, path, true);
  if (!fd) return std::unexpected(fd.error());
  return AuditFile(home, path);
}

std::expected<void, std::string> AuditFile::append(std::string_view line) const {
  // Opened anew for each line: a file moved aside is followed by a new one, and a link put in
  // its place is refused.
  auto fd = open_file(home_, path_, false);
  if (!fd) return std::unexpected(fd.error());
  std::string whole(line);
  whole += '\n';
  // One write with O_APPEND: the line lands whole after every other, whoever else appends.
  for (;;) {
    const ssize_t n = ::write(fd->get(), whole.data(), whole.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("cannot write to " + path_, errno));
    if (static_cast<std::size_t>(n) != whole.size()) {
      return std::unexpected("cannot write to " + path_ + ": only " + std::to_string(n) + " of " +
                             std::to_string(whole.size()) + " bytes were written");
    }
    return {};
  }
}

std::expected<void, std::string> AuditFile::check() const {
  auto fd = open_file(home_, path_, false);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

Json redact_typed_text(const std::string& tool, const Json& arguments) {
  Json out = arguments;
  if ((tool == "type" || tool == "set_text") && out.is_object()) {
    if (auto t = out.find("text"); t != out.end()) {
      *t = t->is_string() ? Json{{"length", characters(t->get<std::string>())}} : Json{{"length", nullptr}};
    }
  }
  return out;
}

std::string audit_line(const CallRecord& record, bool log_text) {
  Json j = {{"time", utc_stamp(record.time)},
            {"client", record.client.empty() ? Json(nullptr) : Json(record.client)},
            {"machine", record.machine.empty() ? Json(nullptr) : Json(record.machine)},
            {"tool", record.tool},
            {"arguments", log_text ? record.arguments : redact_typed_text(record.tool, record.arguments)},
            {"outcome", record.outcome}};
  if (!record.message.empty()) j["message"] = record.message;
  j["duration_ms"] = record.duration.count();
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelto::mcp
