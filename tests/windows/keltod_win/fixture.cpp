#include "fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "support/wide.hpp"

namespace kelto::keltod::testing {

std::wstring wide(const std::string& utf8) { return support::utf16(utf8); }

TempFolder::TempFolder() {
  static std::atomic<int> seq{0};
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  std::wstring base(tmp, n);
  const std::wstring dir = base + L"keltod-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                           std::to_wstring(seq++) + L"-" + std::to_wstring(::GetTickCount64());
  EXPECT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr)) << ::GetLastError();
  path_ = support::utf8_lossy(dir);
  for (auto& c : path_) {
    if (c == '\\') c = '/';
  }
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wide(path_)), ec);
}

void TempFolder::put(const std::string& path, const std::string& bytes) {
  const std::wstring part = wide(path + ".part");
  HANDLE h = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ::CloseHandle(h);
  ASSERT_TRUE(::MoveFileExW(part.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) << ::GetLastError();
}

}  // namespace kelto::keltod::testing
