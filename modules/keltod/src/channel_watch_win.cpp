#include <windows.h>

#include "channel_watch.hpp"
#include "support/wide.hpp"

namespace kelto::keltod {

namespace {

namespace w32 = support;

std::string win_error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring said = n && text ? std::wstring(text, n) : std::wstring();
  if (text) ::LocalFree(text);
  while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r' || said.back() == L' ' || said.back() == L'.')) {
    said.pop_back();
  }
  return (said.empty() ? std::string("error") : w32::utf8_lossy(said)) + " (os error " + std::to_string(code) + ")";
}

// One overlapped ReadDirectoryChangesW always outstanding on the folder: the system fills the
// buffer and signals the event when there is news, and nothing runs until then.
class DirectoryWatch final : public ChannelWatch {
 public:
  DirectoryWatch(HANDLE dir, HANDLE event) : dir_(dir), event_(event) {}
  ~DirectoryWatch() override {
    if (armed_) {
      ::CancelIoEx(dir_, &overlapped_);
      DWORD n = 0;
      ::GetOverlappedResult(dir_, &overlapped_, &n, TRUE);  // the buffer must outlive the read
    }
    ::CloseHandle(dir_);
    ::CloseHandle(event_);
  }

  // Asks for the next changes; false (with the code) when the system refuses.
  bool arm(DWORD& code) {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    ::ResetEvent(event_);
    if (!::ReadDirectoryChangesW(dir_, buf_, sizeof buf_, FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                     FILE_NOTIFY_CHANGE_SIZE,
                                 nullptr, &overlapped_, nullptr)) {
      code = ::GetLastError();
      armed_ = false;
      return false;
    }
    armed_ = true;
    return true;
  }

  ChannelEvents take() override {
    ChannelEvents out;
    while (armed_) {
      DWORD bytes = 0;
      if (!::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_IO_INCOMPLETE) return out;  // nothing yet
        armed_ = false;
        // Too much at once for the buffer: the system dropped what it held.
        if (code == ERROR_NOTIFY_ENUM_DIR) {
          out.overflow = true;
        } else {
          out.gone = true;  // the folder was deleted (access denied) or its handle broke
        }
      } else if (bytes == 0) {
        armed_ = false;
        out.overflow = true;
      } else {
        armed_ = false;
        read_names(bytes, out);
      }
      DWORD code = 0;
      if (!out.gone && !arm(code)) out.gone = true;
      if (out.gone) return out;
    }
    return out;
  }

  std::expected<Woken, std::string> wait(std::span<const Waitable> also,
                                         std::optional<std::chrono::milliseconds> timeout) override {
    Woken woken;
    woken.events = take();
    std::vector<HANDLE> others;
    std::vector<int> index;
    for (std::size_t i = 0; i < also.size(); ++i) {
      if (also[i] == -1) continue;
      others.push_back(reinterpret_cast<HANDLE>(also[i]));
      index.push_back(static_cast<int>(i));
    }
    if (others.size() + 1 > MAXIMUM_WAIT_OBJECTS) {
      return std::unexpected(std::string("cannot wait for requests: too many handles"));
    }
    if (!woken.events.any()) {
      std::vector<HANDLE> handles{event_};
      handles.insert(handles.end(), others.begin(), others.end());
      const DWORD ms = timeout ? static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout->count(), 0x7fffffff))
                               : INFINITE;
      if (::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms) == WAIT_FAILED) {
        return std::unexpected("cannot wait for requests: " + win_error_text(::GetLastError()));
      }
      woken.events = take();
    }
    // Whatever ended the wait, the others are looked at too, so that news in the folder never
    // hides a stop.
    if (!others.empty()) {
      const DWORD got = ::WaitForMultipleObjects(static_cast<DWORD>(others.size()), others.data(), FALSE, 0);
      if (got < WAIT_OBJECT_0 + others.size()) woken.other = index[got - WAIT_OBJECT_0];
    }
    return woken;
  }

 private:
  void read_names(DWORD bytes, ChannelEvents& out) {
    for (DWORD off = 0; off + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf_ + off);
      const std::size_t units = info->FileNameLength / sizeof(wchar_t);
      if (off + offsetof(FILE_NOTIFY_INFORMATION, FileName) + info->FileNameLength > bytes) break;
      const std::wstring_view name(info->FileName, units);
      // A name gone says nothing about a request to run; the rest does: a rename into place
      // and a write each mean a whole file may be there now, a creation alone that it may come.
      if (info->Action != FILE_ACTION_REMOVED && info->Action != FILE_ACTION_RENAMED_OLD_NAME && !name.empty()) {
        out.names.push_back({w32::utf8_lossy(name), info->Action == FILE_ACTION_ADDED});
      }
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
  }

  HANDLE dir_;
  HANDLE event_;
  OVERLAPPED overlapped_{};
  bool armed_ = false;
  // DWORD-aligned, as the call requires; 64 KiB is the most a network folder takes.
  alignas(DWORD) unsigned char buf_[64 * 1024];
};

}  // namespace

std::expected<std::unique_ptr<ChannelWatch>, std::string> ChannelWatch::open(const std::string& dir) {
  // Shared for deleting too, so that the watch never stops anyone from removing the folder; a
  // junction in its place is opened as itself, never followed.
  HANDLE h = ::CreateFileW(w32::utf16(dir).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected("cannot watch " + dir + ": " + win_error_text(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return std::unexpected("cannot watch " + dir + ": not a folder of its own (a link or a file)");
  }
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return std::unexpected("cannot watch " + dir + ": " + win_error_text(code));
  }
  auto watch = std::make_unique<DirectoryWatch>(h, event);
  if (DWORD code = 0; !watch->arm(code)) return std::unexpected("cannot watch " + dir + ": " + win_error_text(code));
  return watch;
}

}  // namespace kelto::keltod
