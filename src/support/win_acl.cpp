#include "support/win_acl.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "support/text.hpp"

namespace kelto::support {

namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring utf16(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The system's text for an error code, with the code.
std::string error_text(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf ? std::wstring(buf, n) : L"unknown error";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return utf8(text) + " (os error " + std::to_string(err) + ")";
}

std::string sid_text(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "an unreadable SID";
  std::unique_ptr<wchar_t, LocalFreer> own(s);
  return utf8(s);
}

// Names for the SIDs a file's access list commonly holds, the same on every machine. Other
// accounts are shown by SID alone: looking a name up may ask a domain controller, without a
// deadline the caller could set.
std::string well_known_name(std::string_view sid) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kNames{{
      {"S-1-1-0", "Everyone"},
      {"S-1-5-11", "Authenticated Users"},
      {"S-1-5-32-545", "Users"},
      {"S-1-5-32-546", "Guests"},
      {"S-1-5-32-547", "Power Users"},
      {"S-1-5-32-551", "Backup Operators"},
      {"S-1-5-32-555", "Remote Desktop Users"},
      {"S-1-5-4", "INTERACTIVE"},
      {"S-1-5-2", "NETWORK"},
      {"S-1-5-6", "SERVICE"},
      {"S-1-5-7", "ANONYMOUS LOGON"},
      {"S-1-5-19", "LOCAL SERVICE"},
      {"S-1-5-20", "NETWORK SERVICE"},
      {"S-1-3-0", "CREATOR OWNER"},
      {"S-1-3-1", "CREATOR GROUP"},
      {"S-1-3-4", "OWNER RIGHTS"},
      {"S-1-15-2-1", "ALL APPLICATION PACKAGES"},
      {"S-1-5-18", "SYSTEM"},
      {"S-1-5-32-544", "Administrators"},
  }};
  for (const auto& [s, name] : kNames) {
    if (s == sid) return std::string(name);
  }
  return {};
}

// The rights that change an entry, its contents (a folder's), its permissions or its owner.
// FILE_DELETE_CHILD counts on a file too: it grants nothing there, and an entry that has it has
// the others as well.
constexpr DWORD kWriteClass = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                              FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string rights_text(std::uint32_t rights) {
  static constexpr std::array<std::pair<DWORD, std::string_view>, 10> kRights{{
      {GENERIC_ALL, "GENERIC_ALL"},
      {GENERIC_WRITE, "GENERIC_WRITE"},
      {FILE_WRITE_DATA, "FILE_WRITE_DATA"},
      {FILE_APPEND_DATA, "FILE_APPEND_DATA"},
      {FILE_WRITE_EA, "FILE_WRITE_EA"},
      {FILE_WRITE_ATTRIBUTES, "FILE_WRITE_ATTRIBUTES"},
      {FILE_DELETE_CHILD, "FILE_DELETE_CHILD"},
      {DELETE, "DELETE"},
      {WRITE_DAC, "WRITE_DAC"},
      {WRITE_OWNER, "WRITE_OWNER"},
  }};
  std::string out;
  for (const auto& [bit, name] : kRights) {
    if ((rights & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool trusted(PSID sid, PSID user) {
  return EqualSid(sid, user) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(sid, WinLocalSystemSid);
}

std::string who(const std::string& sid, const std::string& name) {
  return name.empty() ? sid : name + " (" + sid + ")";
}

// A path as a message shows it, and as one word of an icacls command line: between double
// quotes (a Windows name holds none), backslashes as they are; one with characters that would
// reach the terminal raw is shown in the escaped form instead.
std::string path_word(const std::string& path) { return message_quoted(path, '"'); }

trust::Fault unchecked(const std::string& path, DWORD err) {
  trust::Fault f;
  f.kind = trust::Fault::Kind::Unchecked;
  f.path = path;
  f.errnum = static_cast<int>(err);
  return f;
}

// The SID an allow entry of the plain layout names, when it lies whole inside the entry.
PSID entry_sid(const ACE_HEADER* h) {
  constexpr std::size_t at = offsetof(ACCESS_ALLOWED_ACE, SidStart);
  if (h->AceSize < at + 8) return nullptr;  // the SID's fixed part: revision, count, authority
  auto* sid = reinterpret_cast<SID*>(reinterpret_cast<unsigned char*>(const_cast<ACE_HEADER*>(h)) + at);
  if (h->AceSize < at + GetSidLengthRequired(sid->SubAuthorityCount)) return nullptr;
  return IsValidSid(sid) ? sid : nullptr;
}

// The account this process runs as, from its token.
class TokenUser {
 public:
  // ERROR_SUCCESS, or why the token could not be read.
  DWORD read() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    DWORD n = 0;
    const BOOL got = GetTokenInformation(token, ::TokenUser, buf_, sizeof buf_, &n);
    const DWORD err = got ? ERROR_SUCCESS : GetLastError();
    CloseHandle(token);
    return err;
  }
  PSID sid() { return reinterpret_cast<TOKEN_USER*>(buf_)->User.Sid; }

 private:
  alignas(TOKEN_USER) unsigned char buf_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE]{};
};

}  // namespace

namespace trust {

std::string Fault::display() const {
  std::string out = path_word(path);
  switch (kind) {
    case Kind::Unchecked:
      out += ": " + error_text(static_cast<DWORD>(errnum));
      break;
    case Kind::Owner:
      out += " belongs to " + (sid.empty() ? std::string("nobody (it has no owner)") : who(sid, principal)) +
             ", neither this user (" + user_sid + "), SYSTEM nor the Administrators";
      break;
    case Kind::Writable:
      switch (grant) {
        case Grant::Allowed:
          out += " is writable by " + who(sid, principal) + ": its access list grants " + rights_text(rights);
          if (inherited) out += " (inherited)";
          break;
        case Grant::NoList:
          out += " is writable by everyone: it has no access list (a null DACL)";
          break;
        case Grant::Unread:
          out += " may be writable by others: its access list has an entry of a kind this check does not read (type " +
                 std::to_string(ace_type) + ")";
          if (rights != 0) out += " that may grant " + rights_text(rights);
          break;
      }
      break;
  }
  if (!via.empty()) out += " (reached through the link " + path_word(via) + ")";
  return out;
}

std::string Fault::fix() const {
  const std::string target = path_word(path);
  const std::string grant_flags = folder ? ":(OI)(CI)F" : ":F";
  switch (kind) {
    case Kind::Unchecked:
      return "";
    case Kind::Owner:
      return "`icacls " + target + " /setowner *" + user_sid + "` as an administrator";
    case Kind::Writable: {
      // Inherited entries go with the inheritance, the principals' own entries by name; the
      // user, SYSTEM and the Administrators keep full control.
      std::string cmd = "`icacls " + target + " /inheritance:r /grant:r *" + user_sid + grant_flags +
                        " /grant:r *S-1-5-18" + grant_flags + " /grant:r *S-1-5-32-544" + grant_flags;
      for (const auto& other : others) cmd += " /remove:g *" + other;
      return cmd + "`";
    }
  }
  return "";
}

}  // namespace trust

namespace win_acl {

std::optional<trust::Fault> descriptor_fault(PSECURITY_DESCRIPTOR sd, PSID user, const std::string& path,
                                             bool folder) {
  trust::Fault f;
  f.path = path;
  f.folder = folder;
  f.user_sid = sid_text(user);
  if (sd == nullptr || !IsValidSecurityDescriptor(sd)) return unchecked(path, ERROR_INVALID_SECURITY_DESCR);

  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) return unchecked(path, GetLastError());
  if (owner == nullptr || !IsValidSid(owner) || !trusted(owner, user)) {
    f.kind = trust::Fault::Kind::Owner;
    if (owner != nullptr && IsValidSid(owner)) {
      f.sid = sid_text(owner);
      f.principal = well_known_name(f.sid);
    }
    return f;
  }

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return unchecked(path, GetLastError());
  f.kind = trust::Fault::Kind::Writable;
  if (!present || dacl == nullptr) {
    f.grant = trust::Fault::Grant::NoList;
    f.sid = "S-1-1-0";
    f.principal = "Everyone";
    f.rights = GENERIC_ALL;
    return f;
  }
  if (!IsValidAcl(dacl)) return unchecked(path, ERROR_INVALID_ACL);

  std::optional<trust::Fault> first;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return unchecked(path, ERROR_INVALID_ACL);
    const auto* h = static_cast<const ACE_HEADER*>(ace);
    if (h->AceFlags & INHERIT_ONLY_ACE) continue;  // it applies to what a folder holds, not to it
    // Every access entry keeps its mask right after the header.
    const DWORD mask = h->AceSize >= sizeof(ACE_HEADER) + sizeof(DWORD)
                           ? *reinterpret_cast<const DWORD*>(static_cast<const unsigned char*>(ace) + sizeof(ACE_HEADER))
                           : kWriteClass;
    switch (h->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;  // a deny entry only takes rights away
      case ACCESS_ALLOWED_ACE_TYPE: {
        if ((mask & kWriteClass) == 0) continue;
        PSID sid = entry_sid(h);
        if (sid != nullptr && trusted(sid, user)) continue;
        trust::Fault g = f;
        if (sid == nullptr) {
          g.grant = trust::Fault::Grant::Unread;
          g.ace_type = h->AceType;
        } else {
          g.sid = sid_text(sid);
          g.principal = well_known_name(g.sid);
        }
        g.rights = mask & kWriteClass;
        g.inherited = (h->AceFlags & INHERITED_ACE) != 0;
        // The fix removes the entry's own grants; inherited ones go with the inheritance.
        if (sid != nullptr && !g.inherited && std::find(f.others.begin(), f.others.end(), g.sid) == f.others.end()) {
          f.others.push_back(g.sid);
        }
        if (!first) first = std::move(g);
        continue;
      }
      default: {
        // Object, callback and compound allow entries, and kinds with no known layout: whom they
        // allow is not read here, so any that may grant a write-class right is a fault.
        const bool known_allow = h->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                                 h->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                                 h->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                                 h->AceType == ACCESS_ALLOWED_COMPOUND_ACE_TYPE;
        if (known_allow && (mask & kWriteClass) == 0) continue;
        trust::Fault g = f;
        g.grant = trust::Fault::Grant::Unread;
        g.ace_type = h->AceType;
        g.rights = known_allow ? (mask & kWriteClass) : 0;
        g.inherited = (h->AceFlags & INHERITED_ACE) != 0;
        if (!first) first = std::move(g);
        continue;
      }
    }
  }
  if (first) first->others = f.others;
  return first;
}

std::optional<trust::Fault> path_fault(const std::string& path) {
  const std::wstring w = utf16(path);
  // READ_CONTROL alone: the descriptor is read without disturbing anyone who has the file open.
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return unchecked(path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (err != ERROR_SUCCESS) return unchecked(path, err);
  std::unique_ptr<void, LocalFreer> own_sd(sd);

  TokenUser user;
  if (const DWORD e = user.read(); e != ERROR_SUCCESS) return unchecked(path, e);
  return descriptor_fault(sd, user.sid(), path, folder);
}

PrivateSecurity::PrivateSecurity(PSECURITY_DESCRIPTOR sd) : sd_(sd) {
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = sd_;
  sa_.bInheritHandle = FALSE;
}

PrivateSecurity::PrivateSecurity(PrivateSecurity&& other) noexcept
    : sd_(std::exchange(other.sd_, nullptr)), sa_(other.sa_) {
  other.sa_.lpSecurityDescriptor = nullptr;
}

PrivateSecurity& PrivateSecurity::operator=(PrivateSecurity&& other) noexcept {
  if (this != &other) {
    if (sd_) LocalFree(sd_);
    sd_ = std::exchange(other.sd_, nullptr);
    sa_ = other.sa_;
    other.sa_.lpSecurityDescriptor = nullptr;
  }
  return *this;
}

PrivateSecurity::~PrivateSecurity() {
  if (sd_) LocalFree(sd_);
}

std::expected<PrivateSecurity, int> private_security(bool folder) {
  TokenUser token_user;
  if (const DWORD e = token_user.read(); e != ERROR_SUCCESS) return std::unexpected(static_cast<int>(e));
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(token_user.sid(), &sid)) {
    return std::unexpected(static_cast<int>(GetLastError()));
  }
  const std::wstring user = sid;
  LocalFree(sid);
  // P: protected, nothing inherited from the folder above; OICI: what a folder holds inherits it.
  const std::wstring flags = folder ? L"OICI" : L"";
  const std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)(A;" + flags + L";FA;;;" + user + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(static_cast<int>(GetLastError()));
  }
  return PrivateSecurity(sd);
}

}  // namespace win_acl

}  // namespace kelto::support
