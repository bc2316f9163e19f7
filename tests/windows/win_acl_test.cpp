// Whether a file on Windows may be believed, decided on security descriptors written in SDDL
// (Wine reports every real file as its user's, private, whatever it holds), and the private
// descriptor the programs create their files with, read back from a real file.
#include "support/win_acl.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelto::support::win_acl {
namespace {

using Fault = trust::Fault;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using Local = std::unique_ptr<void, LocalFreer>;

// The tests' account and another one of the same machine.
constexpr const wchar_t* kUser = L"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const wchar_t* kOther = L"S-1-5-21-1004336348-1177238915-682003330-1002";

Local sid(const std::wstring& text) {
  PSID s = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(text.c_str(), &s)) << GetLastError();
  return Local(s);
}

Local descriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      << "SDDL not taken: error " << GetLastError();
  return Local(sd);
}

// SIDs are ASCII.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::optional<Fault> decide(const std::wstring& sddl, bool folder = false) {
  const Local user = sid(kUser);
  if (sddl.ends_with(L"D:NO_ACCESS_CONTROL")) {
    // Wine's converter makes an empty list of this (nobody may do anything), where Windows makes
    // none at all (everyone may do everything): the descriptor is built as Windows has it.
    SECURITY_DESCRIPTOR sd{};
    EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, user.get(), FALSE));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    return descriptor_fault(&sd, user.get(), "C:\\Users\\me\\.kelto\\config", folder);
  }
  const Local sd = descriptor(sddl);
  return descriptor_fault(sd.get(), user.get(), "C:\\Users\\me\\.kelto\\config", folder);
}

// Running under Wine, which keeps a file's Unix permission bits in place of its descriptor.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

struct Case {
  const char* name;
  std::wstring sddl;
  std::optional<Fault::Kind> kind;  // none: trusted
  Fault::Grant grant = Fault::Grant::Allowed;
  std::string sid = {};
  std::uint32_t rights = 0;
  bool inherited = false;
};

const std::wstring U = kUser;
const std::wstring O = kOther;

std::vector<Case> cases() {
  using K = Fault::Kind;
  using G = Fault::Grant;
  return {
      {"the user's own", L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;;FA;;;SY)(A;;FA;;;BA)", std::nullopt},
      {"Everyone write", L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;;FW;;;WD)", K::Writable, G::Allowed, "S-1-1-0",
       FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES},
      {"inherited Users modify", L"O:" + U + L"D:AI(A;ID;FA;;;" + U + L")(A;ID;0x1301bf;;;BU)", K::Writable,
       G::Allowed, "S-1-5-32-545",
       FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE, true},
      {"a foreign owner", L"O:" + O + L"D:P(A;;FA;;;" + U + L")", K::Owner, G::Allowed, narrow(O)},
      {"no owner", L"D:P(A;;FA;;;" + U + L")", K::Owner, G::Allowed, ""},
      {"a null DACL", L"O:" + U + L"D:NO_ACCESS_CONTROL", K::Writable, G::NoList, "S-1-1-0", GENERIC_ALL},
      {"no DACL at all", L"O:" + U, K::Writable, G::NoList, "S-1-1-0", GENERIC_ALL},
      {"Everyone denied, the user allowed", L"O:" + U + L"D:P(D;;FA;;;WD)(A;;FA;;;" + U + L")", std::nullopt},
      {"a deny first does not hide Users' write", L"O:" + U + L"D:P(D;;FA;;;WD)(A;;FA;;;" + U + L")(A;;FW;;;BU)",
       K::Writable, G::Allowed, "S-1-5-32-545",
       FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES},
      {"Authenticated Users generic all", L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;;GA;;;AU)", K::Writable,
       G::Allowed, "S-1-5-11", GENERIC_ALL},
      {"Everyone read-only", L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;;FR;;;WD)(A;;0x1200a9;;;BU)", std::nullopt},
      {"Administrators' own", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;" + U + L")", std::nullopt},
      {"SYSTEM's own", L"O:SYD:P(A;;FA;;;SY)", std::nullopt},
      {"a folder letting Users add files and delete children",
       L"O:" + U + L"D:P(A;OICI;FA;;;" + U + L")(A;;0x42;;;BU)", K::Writable, G::Allowed, "S-1-5-32-545",
       FILE_ADD_FILE | FILE_DELETE_CHILD},
      {"Everyone may change the permissions", L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;;WD;;;WD)", K::Writable,
       G::Allowed, "S-1-1-0", WRITE_DAC},
      {"another account may delete it", L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;;SD;;;" + O + L")", K::Writable,
       G::Allowed, narrow(O), DELETE},
      {"Everyone's entry for the folder's contents alone", L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;OICIIO;FA;;;WD)",
       std::nullopt},
      {"an empty DACL", L"O:" + U + L"D:P", std::nullopt},
  };
}

TEST(WinAcl, DecidesOnDescriptors) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto f = decide(c.sddl);
    if (!c.kind) {
      EXPECT_FALSE(f) << f->display();
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, *c.kind) << f->display();
    EXPECT_EQ(f->sid, c.sid) << f->display();
    EXPECT_EQ(f->path, "C:\\Users\\me\\.kelto\\config");
    if (c.kind == Fault::Kind::Writable) {
      EXPECT_EQ(f->grant, c.grant) << f->display();
      EXPECT_EQ(f->rights, c.rights) << f->display();
      EXPECT_EQ(f->inherited, c.inherited) << f->display();
    }
  }
}

TEST(WinAcl, DisplayAndFixNameThePrincipalAndTheRight) {
  const auto everyone =
      decide(L"O:" + U + L"D:P(A;;FA;;;" + U + L")(A;;FW;;;WD)(A;;SD;;;" + O + L")(A;;WD;;;WD)(A;ID;FA;;;BU)");
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->display(),
            "\"C:\\Users\\me\\.kelto\\config\" is writable by Everyone (S-1-1-0): its access list grants "
            "FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES");
  // Both principals' own entries go (Everyone's once), the inherited ones with the inheritance,
  // and the three keep full control.
  EXPECT_EQ(everyone->fix(), "`icacls \"C:\\Users\\me\\.kelto\\config\" /inheritance:r /grant:r *" + narrow(U) +
                                 ":F /grant:r *S-1-5-18:F /grant:r *S-1-5-32-544:F /remove:g *S-1-1-0 /remove:g *" +
                                 narrow(O) + "`");

  const auto inherited = decide(L"O:" + U + L"D:AI(A;ID;0x1301bf;;;BU)", true);
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->display(),
            "\"C:\\Users\\me\\.kelto\\config\" is writable by Users (S-1-5-32-545): its access list grants "
            "FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES, DELETE (inherited)");
  // A folder's grants reach what it holds.
  EXPECT_EQ(inherited->fix(), "`icacls \"C:\\Users\\me\\.kelto\\config\" /inheritance:r /grant:r *" + narrow(U) +
                                  ":(OI)(CI)F /grant:r *S-1-5-18:(OI)(CI)F /grant:r *S-1-5-32-544:(OI)(CI)F`");

  const auto owner = decide(L"O:" + O + L"D:P(A;;FA;;;" + U + L")");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->display(), "\"C:\\Users\\me\\.kelto\\config\" belongs to " + narrow(O) + ", neither this user (" +
                                  narrow(U) + "), SYSTEM nor the Administrators");
  EXPECT_EQ(owner->fix(), "`icacls \"C:\\Users\\me\\.kelto\\config\" /setowner *" + narrow(U) + "` as an administrator");

  const auto open = decide(L"O:" + U + L"D:NO_ACCESS_CONTROL");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->display(), "\"C:\\Users\\me\\.kelto\\config\" is writable by everyone: it has no access list (a null DACL)");
}

// An access list with one entry of `type` whose layout is the plain one (header, mask, SID),
// for the user, granting everything: a callback entry, say, whose condition is not read.
std::vector<unsigned char> one_entry_acl(BYTE type, DWORD mask, PSID who) {
  const DWORD sid_len = GetLengthSid(who);
  const WORD ace_len = static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(DWORD) + sid_len);
  std::vector<unsigned char> buf(sizeof(ACL) + ace_len);
  auto* acl = reinterpret_cast<ACL*>(buf.data());
  acl->AclRevision = ACL_REVISION_DS;
  acl->AclSize = static_cast<WORD>(buf.size());
  acl->AceCount = 1;
  auto* h = reinterpret_cast<ACE_HEADER*>(buf.data() + sizeof(ACL));
  h->AceType = type;
  h->AceFlags = 0;
  h->AceSize = ace_len;
  std::memcpy(buf.data() + sizeof(ACL) + sizeof(ACE_HEADER), &mask, sizeof mask);
  std::memcpy(buf.data() + sizeof(ACL) + sizeof(ACE_HEADER) + sizeof(DWORD), who, sid_len);
  return buf;
}

TEST(WinAcl, EntriesOfKindsItDoesNotReadCountAgainst) {
  const Local user = sid(kUser);
  struct Kind {
    BYTE type;
    DWORD mask;
    bool fault;
  };
  for (const Kind k : {Kind{ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, true},
                       Kind{ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_GENERIC_READ, false},
                       Kind{ACCESS_DENIED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, false},
                       Kind{0x30, FILE_GENERIC_READ, true}}) {
    SCOPED_TRACE(static_cast<int>(k.type));
    auto acl = one_entry_acl(k.type, k.mask, user.get());
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, user.get(), FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE));
    const auto f = descriptor_fault(&sd, user.get(), "C:\\k");
    ASSERT_EQ(f.has_value(), k.fault) << (f ? f->display() : "trusted");
    if (!f) continue;
    EXPECT_EQ(f->kind, Fault::Kind::Writable);
    EXPECT_EQ(f->grant, Fault::Grant::Unread);
    EXPECT_EQ(f->ace_type, k.type);
    EXPECT_NE(f->display().find("an entry of a kind this check does not read (type " + std::to_string(k.type) + ")"),
              std::string::npos)
        << f->display();
  }
}

// A private folder of the test's own under the temporary folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    path_ = std::wstring(base, n) + L"kelto-acl-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDir() {
    for (const auto& f : made_) {
      DeleteFileW(f.c_str());
      RemoveDirectoryW(f.c_str());
    }
    RemoveDirectoryW(path_.c_str());
  }
  std::wstring operator/(const std::wstring& name) {
    made_.insert(made_.begin(), path_ + L"\\" + name);
    return made_.front();
  }

 private:
  std::wstring path_;
  std::vector<std::wstring> made_;
};

std::string utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The SIDs that the DACL of the file at `path` allows, as strings.
std::vector<std::string> allowed(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  const Local own(sd);
  std::vector<std::string> out;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* s = nullptr;
    if (ConvertSidToStringSidW(&a->SidStart, &s)) {
      out.push_back(utf8(s));
      LocalFree(s);
    }
  }
  return out;
}

std::string token_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD n = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &n));
  CloseHandle(token);
  wchar_t* s = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &s));
  const std::string out = utf8(s);
  LocalFree(s);
  return out;
}

TEST(WinAcl, PrivateFilesAndFoldersPassTheCheck) {
  TempDir dir;
  auto file_security = private_security();
  ASSERT_TRUE(file_security) << file_security.error();
  const std::wstring file = dir / L"private-fïle";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, file_security->get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);

  auto folder_security = private_security(true);
  ASSERT_TRUE(folder_security) << folder_security.error();
  const std::wstring folder = dir / L"private-folder";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), folder_security->get())) << GetLastError();

  const std::vector<std::string> expected{"S-1-5-18", "S-1-5-32-544", token_user()};
  for (const auto& p : {file, folder}) {
    SCOPED_TRACE(utf8(p));
    const auto f = path_fault(utf8(p));
    EXPECT_FALSE(f) << f->display();
    if (!under_wine()) {
      EXPECT_EQ(allowed(p), expected);  // the descriptor stored is the one given
      continue;
    }
    // Wine stores no descriptor: it keeps the Unix permission bits it made of it and reports a
    // list made of those (the user and SYSTEM, Everyone for the bits of others; no Administrators).
    const auto got = allowed(p);
    EXPECT_NE(std::find(got.begin(), got.end(), token_user()), got.end());
    for (const auto& s : got) EXPECT_NE(std::find(expected.begin(), expected.end(), s), expected.end()) << s;
  }
}

TEST(WinAcl, ReadsTheRealDescriptor) {
  TempDir dir;
  // What is not there yet is no fault.
  EXPECT_FALSE(path_fault(utf8(dir / L"absent")));
  EXPECT_FALSE(path_fault(utf8(dir / L"absent-folder\\absent")));

  // A file given Everyone's write: the descriptor read back says so (Wine keeps it as the
  // file's bits for others, and reports those as Everyone's entry).
  const std::wstring file = dir / L"open-to-all";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  const Local sd = descriptor(L"D:P(A;;FA;;;" + wide(token_user()) + L")(A;;FW;;;WD)");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            ERROR_SUCCESS);
  const auto f = path_fault(utf8(file));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Fault::Kind::Writable) << f->display();
  EXPECT_EQ(f->sid, "S-1-1-0") << f->display();
  EXPECT_NE(f->rights & FILE_WRITE_DATA, 0U) << f->display();
  EXPECT_FALSE(f->folder);
}

}  // namespace
}  // namespace kelto::support::win_acl
