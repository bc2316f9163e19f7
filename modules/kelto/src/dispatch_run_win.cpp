// Finding and starting kelto-<word>.exe on Windows: beside kelto.exe (its module's folder),
// then on PATH. Windows has no exec: the command runs as a child with this process's standard
// handles, and its status is kelto's.

#include "dispatch.hpp"

#include <algorithm>
#include <cerrno>

#include "support/sys.hpp"
#include "support/text.hpp"
#include "support/wide.hpp"
#include "support/win32.hpp"

namespace kelto::dispatch {

namespace {

constexpr std::string_view kPrefix = "kelto-";

// Ctrl+C and Ctrl+Break reach the command in the console it shares with kelto; kelto waits on.
BOOL WINAPI wait_through_interrupts(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  const auto ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'x' && (ext[3] | 0x20) == 'e';
}

std::string this_folder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      const std::size_t slash = buf.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::string() : support::utf8_lossy(buf.substr(0, slash));
    }
    buf.resize(buf.size() * 2);
  }
  return {};
}

}  // namespace

std::vector<std::string> search_dirs(const char* argv0, const char* path_env) {
  (void)argv0;
  std::vector<std::string> dirs;
  if (auto beside = this_folder(); !beside.empty()) dirs.push_back(std::move(beside));
  if (path_env != nullptr) {
    std::string_view rest(path_env);
    while (true) {
      const auto semi = rest.find(';');
      std::string entry(rest.substr(0, semi));
      if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
      // An empty entry would be the working folder, which is never searched.
      if (!entry.empty()) dirs.push_back(std::move(entry));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return dirs;
}

std::vector<std::string> known_words(const std::vector<std::string>& dirs) {
  std::vector<std::string> words;
  for (const auto& dir : dirs) {
    WIN32_FIND_DATAW found{};
    const HANDLE h = ::FindFirstFileExW(support::utf16(dir + "\\kelto-*.exe").c_str(), FindExInfoBasic, &found,
                                        FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      const std::string name = support::utf8_lossy(found.cFileName);
      if (!name.starts_with(kPrefix) || !ends_with_exe(name)) continue;
      const auto word = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
      if (valid_word(word)) words.push_back(word);
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::optional<int> run_word(std::string_view word, int argc, char** argv, const std::vector<std::string>& dirs) {
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& dir : dirs) {
    const std::string path = dir + "\\" + std::string(kPrefix) + std::string(word) + ".exe";
    if (!support::is_regular_file(path)) continue;
    (void)::SetConsoleCtrlHandler(wait_through_interrupts, TRUE);
    auto child = support::win32::spawn(path, args, ::GetStdHandle(STD_INPUT_HANDLE),
                                       ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE));
    if (!child) {
      support::write_stderr("kelto: could not run " + path + ": " + support::os_error_text(child.error()) + "\n");
      return 1;
    }
    auto code = support::win32::wait_child(*child, std::nullopt);
    if (!code || !*code) {
      support::write_stderr("kelto: could not wait for " + path + ": " +
                            support::os_error_text(code ? ETIMEDOUT : code.error()) + "\n");
      return 1;
    }
    // A status outside 0-255 (an NTSTATUS) would read as another one in a shell's $?.
    return **code <= 255 ? static_cast<int>(**code) : 255;
  }
  return std::nullopt;
}

}  // namespace kelto::dispatch
