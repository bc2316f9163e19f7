// The core library's Windows means, checked under Wine against real children: the command line
// a child reads back, the job that ends a whole tree at the deadline, the local run's pass-through
// of the backend's status and bytes, and replacing a file that a reader holds open.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.hpp"
#include "config/home.hpp"
#include "exec/backend.hpp"
#include "exec/drive_channel.hpp"
#include "exec/remote/command_runner.hpp"
#include "support/sys.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using support::utf16;
using support::win32::UniqueHandle;

// kelto-standin.exe, built beside this test.
std::string standin_exe() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return support::utf8_lossy(path.substr(0, path.find_last_of(L'\\'))) + "\\kelto-standin.exe";
}

// The words as `standin args` writes them back.
std::vector<std::string> words_back(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) break;
    const std::size_t n = std::stoul(std::string(text.substr(0, colon)));
    out.emplace_back(text.substr(colon + 1, n));
    text.remove_prefix(colon + 1 + n);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Words that a careless command line splits, joins or hands to a shell.
const std::vector<std::string> kHostileWords = {
    "plain",        "two words",     "",           "\"",          "\"\"",         "a\"b",
    "back\\slash",  "trail\\",       "trail\\\\",  "\\\"",        "\\\\\"x",      "x\\\\\\\"y \\",
    "a & calc",     "| more",        "^caret^",    "%PATH%",      "<in >out",     "tab\there",
    "new\nline",    "h\xc3\xa9llo",  "\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", "'single'",
    "$(id) `id`",   " lead",         "trail ",     "\\\\server\\share\\",
};

TEST(WindowsCommandLine, HostileWordsArriveExactlyThroughARealChild) {
  auto got = support::run_capture(standin_exe(), [] {
    std::vector<std::string> args{"args"};
    args.insert(args.end(), kHostileWords.begin(), kHostileWords.end());
    return args;
  }(), std::nullopt, 30s);
  ASSERT_TRUE(got) << support::os_error_text(got.error().errnum);
  EXPECT_EQ(got->wait_status, 0) << got->err;
  EXPECT_EQ(words_back(got->out), kHostileWords);
}

TEST(WindowsCommandLine, TheRunnerQuotesAsTheCaptureDoes) {
  exec::remote::SystemRunner runner;
  std::vector<std::string> args{"args"};
  args.insert(args.end(), kHostileWords.begin(), kHostileWords.end());
  auto got = runner.run(standin_exe(), args, 30s);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->exit_code, 0);
  EXPECT_EQ(words_back(got->out), kHostileWords);
}

TEST(WindowsCommandLine, AWordWithANulIsRefusedUnrun) {
  auto got = support::run_capture(standin_exe(), {"args", std::string("a\0b", 3)}, std::nullopt, 30s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, support::CaptureFailure::Stage::Spawn);
}

// Whether the process `pid` has ended within `wait` (or is gone altogether).
bool ended(DWORD pid, std::chrono::milliseconds wait) {
  UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return true;
  return ::WaitForSingleObject(h.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

DWORD grandchild_of(const std::string& marker) {
  // Written by the child before it sleeps; the run has ended by now, so it is there.
  const std::string text = testing::read_file(marker);
  return text.empty() ? 0 : static_cast<DWORD>(std::stoul(text));
}

TEST(WindowsJob, ACaptureThatOutlivesItsDeadlineEndsWithItsGrandchild) {
  testing::TempDir dir;
  const std::string marker = dir / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  auto got = support::run_capture(standin_exe(), {"tree", marker}, std::nullopt, 3s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, support::CaptureFailure::Stage::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const DWORD pid = grandchild_of(marker);
  ASSERT_NE(pid, 0u) << "the child never started its own";
  EXPECT_TRUE(ended(pid, 10s)) << "the grandchild outlived the run";
}

TEST(WindowsJob, TheRunnersDeadlineEndsTheWholeTree) {
  testing::TempDir dir;
  const std::string marker = dir / "grandchild";
  exec::remote::SystemRunner runner;
  auto got = runner.run(standin_exe(), {"tree", marker}, 3s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::holds_alternative<exec::remote::Timeout>(got.error().value)) << got.error().display();
  const DWORD pid = grandchild_of(marker);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(ended(pid, 10s)) << "the grandchild outlived the run";
}

// The stand-in, copied into a folder of its own as the backend.
struct StandinBackend {
  testing::TempDir dir;
  std::string path = dir / "win-quorl.exe";
  StandinBackend() {
    EXPECT_TRUE(::CopyFileW(utf16(standin_exe()).c_str(), utf16(path).c_str(), TRUE));
  }
};

TEST(WindowsLocalRun, TheBackendsStatusAndBytesPassThrough) {
  StandinBackend backend;
  const std::string out_bytes = std::string("out \xff\r\n\0 end", 12);
  const std::string err_bytes = "err: h\xc3\xa9llo\n";
  struct Case {
    std::string status;
    int expect;
  };
  for (const Case& c : {Case{"0", 0}, Case{"3", 3}, Case{"300", 255}}) {
    testing::RunOptions options;
    options.env.set("KELTO_DRIVE_BACKEND", backend.path);
    const auto r = testing::run_drive({"emit", hex(out_bytes), hex(err_bytes), c.status}, options);
    EXPECT_EQ(r.status, c.expect) << "status " << c.status << ": " << r.err;
    EXPECT_EQ(r.out, out_bytes) << "status " << c.status;
    EXPECT_EQ(r.err, err_bytes) << "status " << c.status;
  }
}

TEST(WindowsLocalRun, KeltoHandsTheRunToKeltoDriveBesideIt) {
  StandinBackend backend;
  testing::RunOptions options;
  options.env.set("KELTO_DRIVE_BACKEND", backend.path);
  const std::string kelto = testing::binary_dir() + "\\kelto.exe";
  const auto r = testing::run({kelto, "drive", "emit", hex("out"), hex("err"), "3"}, options);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  const auto listed = testing::run({kelto, "--help"}, options);
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("  drive\n"), std::string::npos) << listed.out;
  const auto unknown = testing::run({kelto, "nosuch"}, options);
  EXPECT_EQ(unknown.status, 2);
}

TEST(WindowsLocalRun, TheBackendIsFoundOnPathWithExeAdded) {
  StandinBackend backend;
  testing::RunOptions options;
  options.env.unset("KELTO_DRIVE_BACKEND").set("PATH", backend.dir.path() + ";" + options.env.vars["PATH"]);
  const auto r = testing::run_drive({"args", "a & calc", "%PATH%"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(words_back(r.out), (std::vector<std::string>{"a & calc", "%PATH%"}));
}

::testing::AssertionResult written(const std::expected<void, int>& w) {
  if (w) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << support::os_error_text(w.error());
}

TEST(WindowsResolution, PathThenTheInstallFolderOnceAndOnlyExePrograms) {
  testing::TempDir dir;
  testing::write_file(dir / "win-quorl.exe", "MZ");
  testing::write_file(dir / "win-quorl.cmd", "@calc");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", utf16("C:\\a;;\"C:\\b c\";c:\\PF\\KELTO\\").c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ProgramFiles", L"C:\\PF"));
  EXPECT_EQ(exec::backend::PathLocator::search_dirs(),
            (std::vector<std::string>{"C:\\a", "C:\\b c", "c:\\PF\\KELTO\\"}));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", L"C:\\a"));
  EXPECT_EQ(exec::backend::PathLocator::search_dirs(), (std::vector<std::string>{"C:\\a", "C:\\PF\\kelto"}));
  EXPECT_TRUE(exec::backend::same_path("C:\\X\\.\\y\\", "c:/x//Y"));
  EXPECT_FALSE(exec::backend::same_path("C:\\x", "D:\\x"));
  EXPECT_TRUE(exec::backend::is_executable_file(dir / "win-quorl.exe"));
  EXPECT_FALSE(exec::backend::is_executable_file(dir / "win-quorl.cmd"));
  EXPECT_FALSE(exec::backend::is_executable_file(dir.path()));
  // A name without an extension is looked for as NAME.exe, and never as a batch file.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", utf16(dir.path()).c_str()));
  EXPECT_EQ(exec::backend::PathLocator().locate({"win-quorl"}).value_or("?"), dir.path() + "\\win-quorl.exe");
  auto cmd = support::run_capture(dir / "win-quorl.cmd", {}, std::nullopt, 10s);
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().errnum, ENOEXEC);
}

TEST(WindowsPrograms, SshIsFoundOnPathElseInWindowsOwnOpenSshFolder) {
  testing::TempDir root;
  const std::string openssh = root.path() + "\\System32\\OpenSSH";
  std::filesystem::create_directories(std::filesystem::path(utf16(openssh)));
  ASSERT_TRUE(::CopyFileW(utf16(standin_exe()).c_str(), utf16(openssh + "\\ssh.exe").c_str(), TRUE));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SystemRoot", utf16(root.path()).c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", L"C:\\nowhere"));
  EXPECT_EQ(support::win32::find_program("ssh").value_or("?"), openssh + "\\ssh.exe");
  // The transport's runner finds it there, and what it is given arrives word for word.
  exec::remote::SystemRunner runner;
  auto got = runner.run("ssh", {"args", "pc", "kelto drive --serve-local -- 'a & b'"}, 30s);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(words_back(got->out), (std::vector<std::string>{"pc", "kelto drive --serve-local -- 'a & b'"}));
  // A program first on PATH wins.
  testing::TempDir bin;
  ASSERT_TRUE(::CopyFileW(utf16(standin_exe()).c_str(), utf16(bin / "ssh.exe").c_str(), TRUE));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", utf16(bin.path()).c_str()));
  EXPECT_EQ(support::win32::find_program("ssh").value_or("?"), bin.path() + "\\ssh.exe");
  // Never the working folder.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", L"C:\\nowhere"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SystemRoot", L"C:\\nowhere"));
  ASSERT_TRUE(::SetCurrentDirectoryW(utf16(bin.path()).c_str()));
  EXPECT_FALSE(support::win32::find_program("ssh"));
  ::SetCurrentDirectoryW(L"C:\\");
}

// A handle on `path` held by this process, sharing as given.
UniqueHandle hold(const std::string& path, DWORD share) {
  return UniqueHandle(::CreateFileW(utf16(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST(WindowsReplace, WaitsForAReaderThatDoesNotShareDelete) {
  testing::TempDir dir;
  const std::string target = dir / "record.json";
  ASSERT_TRUE(written(exec::drive_channel::write_atomic(target, "old")));
  UniqueHandle reader = hold(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader);
  std::thread let_go([&] {
    std::this_thread::sleep_for(400ms);
    reader.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto w = exec::drive_channel::write_atomic(target, "new");
  const auto took = std::chrono::steady_clock::now() - start;
  let_go.join();
  ASSERT_TRUE(w) << support::os_error_text(w.error());
  EXPECT_GE(took, 300ms) << "the replace did not wait for the reader (were sharing rules enforced?)";
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"record.json"});
}

// Whether this system renames with POSIX semantics (FileRenameInfoEx): Windows 10 1607 and
// later do; Wine 8 answers that it does not know the request.
bool has_posix_rename(const testing::TempDir& dir) {
  UniqueHandle h(::CreateFileW(utf16(dir / "probe").c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!h) return false;
  const std::wstring name = L"\\??\\" + utf16(dir / "probed");
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  const DWORD flags = 0x3;
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  const bool ok = ::SetFileInformationByHandle(h.get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                               static_cast<DWORD>(buf.size()));
  h.reset();
  ::DeleteFileW(utf16(dir / (ok ? "probed" : "probe")).c_str());
  return ok;
}

TEST(WindowsReplace, AReaderThatSharesDeleteDoesNotHoldItOff) {
  testing::TempDir dir;
  if (!has_posix_rename(dir)) {
    GTEST_SKIP() << "no POSIX-semantics rename here (Wine 8): a reader that shares delete holds the replace off "
                    "like any other, within the retry bound";
  }
  const std::string target = dir / "record.json";
  ASSERT_TRUE(written(exec::drive_channel::write_atomic(target, "old")));
  UniqueHandle reader = hold(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader);
  const auto start = std::chrono::steady_clock::now();
  const auto w = exec::drive_channel::write_atomic(target, "new");
  ASSERT_TRUE(w) << support::os_error_text(w.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(testing::read_file(target), "new");
  // The reader still reads the file it opened.
  char buf[8];
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(reader.get(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "old");
}

TEST(WindowsReplace, AReaderThatNeverLetsGoFailsItWithinTheBoundAndLeavesNothing) {
  testing::TempDir dir;
  const std::string target = dir / "record.json";
  ASSERT_TRUE(written(exec::drive_channel::write_atomic(target, "old")));
  UniqueHandle reader = hold(target, FILE_SHARE_READ);
  ASSERT_TRUE(reader);
  const auto start = std::chrono::steady_clock::now();
  const auto w = exec::drive_channel::write_atomic(target, "new");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(w);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  reader.reset();
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(WindowsFiles, ReadFileTakesRegularFilesOnly) {
  testing::TempDir dir;
  testing::write_file(dir / "small", "bytes\r\n");
  testing::write_file(dir / "large", std::string(100, 'x'));
  EXPECT_EQ(support::read_file(dir / "small", 64).value_or("?"), "bytes\r\n");
  const auto big = support::read_file(dir / "large", 64);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, support::ReadError::Kind::TooLarge);
  const auto folder = support::read_file(dir.path(), 64);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().errnum, EISDIR);
  const auto device = support::read_file("NUL", 64);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind, support::ReadError::Kind::NotRegular);
  const auto missing = support::read_file(dir / "none", 64);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().absent()) << missing.error().display();
  // A writer that holds the file open does not keep it from being read.
  UniqueHandle writer(::CreateFileW(utf16(dir / "small").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
  ASSERT_TRUE(writer);
  EXPECT_EQ(support::read_file(dir / "small", 64).value_or("?"), "bytes\r\n");
}

TEST(WindowsEnvironment, VariablesAndTheFleetHomeAreUtf8) {
  testing::TempDir dir;
  const std::string profile = dir / "pr\xc3\xb6" "fil \xe6\x97\xa5";
  ASSERT_TRUE(::CreateDirectoryW(utf16(profile).c_str(), nullptr));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", utf16(profile).c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTO_HOME", nullptr));
  EXPECT_EQ(support::env_var("USERPROFILE").value_or("?"), profile);
  EXPECT_FALSE(config::home::home_base_live()) << "no .kelto folder yet";
  ASSERT_TRUE(::CreateDirectoryW(utf16(profile + "\\.kelto").c_str(), nullptr));
  EXPECT_EQ(config::home::home_base_live().value_or("?"), profile + "\\.kelto");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTO_HOME", L"D:\\fleet"));
  EXPECT_EQ(config::home::home_base_live().value_or("?"), "D:\\fleet");
  ::SetEnvironmentVariableW(L"KELTO_HOME", nullptr);
}

}  // namespace
}  // namespace kelto
