// The Windows desktop behind the seam: input through SendInput, windows through EnumWindows,
// pictures through GDI.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>
#include <thread>

#include "desktop/desktop.hpp"
#include "support/png.hpp"
#include "support/text.hpp"
#include "win32/wide.hpp"

namespace kelto::win_quorl::desktop {

namespace {

using namespace std::chrono_literals;

std::string last_error_text(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf ? std::wstring(buf, n) : L"";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) text.pop_back();
  if (text.empty()) text = L"unknown error";
  return win32::utf8_lossy(text) + " (os error " + std::to_string(err) + ")";
}

// The text of a user object (a window station or desktop), bounded.
std::string object_name(HANDLE h) {
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!h || !GetUserObjectInformationW(h, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed)) return "";
  return win32::utf8_lossy(name);
}

std::string window_text(HWND w) {
  // Another process's title is read from what Windows keeps, without a message to the window,
  // so a hung window cannot hang the list; the buffer bounds it.
  wchar_t buf[1024] = {};
  const int n = GetWindowTextW(w, buf, static_cast<int>(std::size(buf)));
  return win32::utf8_lossy(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

std::string class_name(HWND w) {
  wchar_t buf[256] = {};
  const int n = GetClassNameW(w, buf, static_cast<int>(std::size(buf)));
  return win32::utf8_lossy(std::wstring_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

std::string program_name(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return "";
  wchar_t buf[1024] = {};
  DWORD size = static_cast<DWORD>(std::size(buf));
  std::wstring path;
  if (QueryFullProcessImageNameW(p, 0, buf, &size)) path.assign(buf, size);
  CloseHandle(p);
  const auto slash = path.find_last_of(L"\\/");
  return win32::utf8_lossy(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool listed(HWND w) {
  if (!IsWindowVisible(w)) return false;
  const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
  if (ex & WS_EX_TOOLWINDOW) return false;
  // Owned windows (dialogs' helpers, tooltips) are listed only when they ask to be.
  if (GetWindow(w, GW_OWNER) && !(ex & WS_EX_APPWINDOW)) return false;
  return true;
}

WindowInfo info_of(HWND w, HWND active) {
  WindowInfo i;
  i.id = reinterpret_cast<std::uintptr_t>(w);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  i.pid = pid;
  i.klass = class_name(w);
  i.app = program_name(pid);
  i.title = window_text(w);
  RECT r{};
  if (GetWindowRect(w, &r)) i.frame = {r.left, r.top, r.right - r.left, r.bottom - r.top};
  i.active = w == active;
  return i;
}

INPUT mouse_input(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT key_input(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

Result<void> send(std::vector<INPUT> inputs, const char* what) {
  if (inputs.empty()) return {};
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) {
    // UIPI blocks input to a window of higher integrity without saying so other than this.
    return std::unexpected(fail(std::string("Windows took ") + std::to_string(sent) + " of " +
                                std::to_string(inputs.size()) + " " + what + " events: " +
                                last_error_text(GetLastError()) +
                                " (input to an elevated window or the secure desktop is refused)"));
  }
  return {};
}

// Wine's virtual desktop: one X window (the desktop window's own, which Wine names in a
// property of it) that holds every window. There, a move of the X pointer is answered by an
// echo of where it was before (see reach); on Windows, and on Wine's desktop of separate X
// windows, it is not.
bool echoing_desktop() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return false;
  return GetPropW(GetDesktopWindow(), L"__wine_x11_whole_window") != nullptr;
}

class Win32Desktop final : public Desktop {
 public:
  Place place() override {
    Place p;
    p.station = object_name(GetProcessWindowStation());
    p.desktop = object_name(GetThreadDesktop(GetCurrentThreadId()));
    const Host h = host();
    p.session = h.session;
    p.system = h.system;
    HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    const std::string input_name = object_name(input);
    if (input) CloseDesktop(input);
    if (_wcsicmp(win32::utf16(p.station).c_str(), L"WinSta0") != 0) {
      p.why_not = "this process runs on the window station " + (p.station.empty() ? "(unnamed)" : p.station) +
                  ", not the interactive WinSta0 (a service, or an SSH session outside the desktop)";
    } else if (p.session == 0) {
      p.why_not = "this process runs in session 0, where services run and no one's desktop is";
    } else if (input_name.empty()) {
      p.why_not = "the desktop that takes input cannot be opened (the lock screen or a UAC prompt is up)";
    } else if (input_name != p.desktop) {
      p.why_not = "input goes to the desktop " + input_name + ", not to this process's " + p.desktop +
                  " (the lock screen or a UAC prompt is up)";
    }
    p.interactive = p.why_not.empty();
    p.dpi = dpi_awareness();
    return p;
  }

  Result<Rect> screen() override {
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    if (w <= 0 || h <= 0) return std::unexpected(unavailable("Windows reports no screen on this desktop"));
    return Rect{0, 0, w, h};
  }

  Result<Point> cursor() override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::unexpected(fail("cannot read the pointer: " + last_error_text(GetLastError())));
    return Point{p.x, p.y};
  }

  Result<void> move(Point p) override {
    auto s = screen();
    if (!s) return std::unexpected(s.error());
    return reach(p, *s);
  }

  Result<void> click(std::optional<Point> p, Button b, int count) override {
    if (p) {
      auto s = screen();
      if (!s) return std::unexpected(s.error());
      if (auto r = reach(*p, *s); !r) return r;
    }
    std::vector<INPUT> in;
    const auto [down, up] = flags_of(b);
    for (int i = 0; i < count; ++i) {
      in.push_back(mouse_input(down));
      in.push_back(mouse_input(up));
    }
    return send(std::move(in), "pointer");
  }

  Result<void> scroll(Wheel w, int steps) override {
    std::vector<INPUT> in;
    const bool vertical = w == Wheel::Up || w == Wheel::Down;
    // Up and right are positive turns of their wheels.
    const LONG delta = (w == Wheel::Up || w == Wheel::Right) ? WHEEL_DELTA : -WHEEL_DELTA;
    for (int i = 0; i < steps; ++i) {
      in.push_back(mouse_input(vertical ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(delta)));
    }
    return send(std::move(in), "wheel");
  }

  Result<void> drag(Point from, Point to) override {
    auto s = screen();
    if (!s) return std::unexpected(s.error());
    if (auto r = reach(from, *s); !r) return r;
    if (auto r = send({mouse_input(MOUSEEVENTF_LEFTDOWN)}, "pointer"); !r) return r;
    // The way there in steps, with time for the window to follow, so that a drag is seen as one.
    constexpr int kSteps = 8;
    for (int i = 1; i < kSteps; ++i) {
      std::this_thread::sleep_for(10ms);
      const Point at{from.x + (to.x - from.x) * i / kSteps, from.y + (to.y - from.y) * i / kSteps};
      if (auto r = send({absolute(at, *s)}, "pointer"); !r) return r;
    }
    // The release point settles: the steps' late echoes may still be on their way.
    auto there = reach(to, *s, 30ms);
    // The button goes up whether or not the pointer got there: a drag never leaves it held.
    auto released = send({mouse_input(MOUSEEVENTF_LEFTUP)}, "pointer");
    if (!there) return there;
    return released;
  }

  Result<void> type(const std::u32string& text, std::chrono::milliseconds delay) override {
    for (const char32_t c : text) {
      std::vector<INPUT> in;
      // Line ends, tabs, backspace and escape are keys, as a keyboard types them; every other
      // character goes as itself (KEYEVENTF_UNICODE), whatever the keyboard layout.
      WORD vk = 0;
      if (c == U'\n' || c == U'\r') vk = VK_RETURN;
      if (c == U'\t') vk = VK_TAB;
      if (c == U'\b') vk = VK_BACK;
      if (c == U'\x1b') vk = VK_ESCAPE;
      if (vk) {
        const WORD scan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
        in.push_back(key_input(vk, scan, 0));
        in.push_back(key_input(vk, scan, KEYEVENTF_KEYUP));
      } else {
        // Beyond U+FFFF a character is two UTF-16 units, each sent as its own key.
        wchar_t units[2];
        int n = 1;
        if (c >= 0x10000) {
          units[0] = static_cast<wchar_t>(0xd800 + ((c - 0x10000) >> 10));
          units[1] = static_cast<wchar_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
          n = 2;
        } else {
          units[0] = static_cast<wchar_t>(c);
        }
        for (int i = 0; i < n; ++i) {
          in.push_back(key_input(0, units[i], KEYEVENTF_UNICODE));
          in.push_back(key_input(0, units[i], KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
        }
      }
      if (auto r = send(std::move(in), "key"); !r) return r;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    return {};
  }

  std::optional<Key> key(const std::string& name) override {
    static const std::map<std::string, Key> kNames{
        {"ctrl", {VK_CONTROL}},     {"control", {VK_CONTROL}},  {"alt", {VK_MENU}},
        {"shift", {VK_SHIFT}},      {"win", {VK_LWIN, true}},   {"super", {VK_LWIN, true}},
        {"meta", {VK_LWIN, true}},  {"cmd", {VK_LWIN, true}},   {"return", {VK_RETURN}},
        {"enter", {VK_RETURN}},     {"tab", {VK_TAB}},          {"escape", {VK_ESCAPE}},
        {"esc", {VK_ESCAPE}},       {"backspace", {VK_BACK}},   {"space", {VK_SPACE}},
        {"delete", {VK_DELETE, true}}, {"del", {VK_DELETE, true}}, {"insert", {VK_INSERT, true}},
        {"home", {VK_HOME, true}},  {"end", {VK_END, true}},    {"page_up", {VK_PRIOR, true}},
        {"pageup", {VK_PRIOR, true}}, {"prior", {VK_PRIOR, true}}, {"page_down", {VK_NEXT, true}},
        {"pagedown", {VK_NEXT, true}}, {"next", {VK_NEXT, true}}, {"left", {VK_LEFT, true}},
        {"right", {VK_RIGHT, true}}, {"up", {VK_UP, true}},     {"down", {VK_DOWN, true}},
        {"menu", {VK_APPS, true}},  {"apps", {VK_APPS, true}},  {"print", {VK_SNAPSHOT}},
        {"pause", {VK_PAUSE}},      {"caps_lock", {VK_CAPITAL}}, {"plus", {VK_OEM_PLUS}},
        {"minus", {VK_OEM_MINUS}},  {"comma", {VK_OEM_COMMA}},  {"period", {VK_OEM_PERIOD}},
    };
    if (name.empty()) return std::nullopt;
    std::string low;
    for (const char ch : name) low.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
    if (auto it = kNames.find(low); it != kNames.end()) return it->second;
    if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f') {
      int n = 0;
      for (std::size_t i = 1; i < low.size(); ++i) n = low[i] >= '0' && low[i] <= '9' ? n * 10 + (low[i] - '0') : -99;
      if (n >= 1 && n <= 24) return Key{static_cast<std::uint16_t>(VK_F1 + n - 1)};
    }
    // One letter or digit is its own key; any other one character is the key that types it in
    // this layout (shifted or not, the key is the same).
    const std::wstring w = win32::utf16(name);
    if (w.size() == 1) {
      const wchar_t c = w[0];
      if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) return Key{static_cast<std::uint16_t>(std::towupper(c))};
      if (c >= L'0' && c <= L'9') return Key{static_cast<std::uint16_t>(c)};
      const SHORT vk = VkKeyScanW(c);
      if (vk != -1 && (vk & 0xff) != 0xff) return Key{static_cast<std::uint16_t>(vk & 0xff)};
    }
    return std::nullopt;
  }

  Result<void> press(const std::vector<std::vector<Key>>& combos) override {
    for (const auto& combo : combos) {
      std::vector<INPUT> in;
      for (const Key& k : combo) in.push_back(key_event(k, false));
      for (auto it = combo.rbegin(); it != combo.rend(); ++it) in.push_back(key_event(*it, true));
      if (auto r = send(std::move(in), "key"); !r) return r;
    }
    return {};
  }

  Result<std::vector<WindowInfo>> windows() override {
    struct Walk {
      std::vector<HWND> found;
    } walk;
    const auto each = [](HWND w, LPARAM data) -> BOOL {
      auto* wk = reinterpret_cast<Walk*>(data);
      // A bound on what is kept: a desktop with more windows than this is not a real one.
      if (wk->found.size() >= 4096) return FALSE;
      if (listed(w)) wk->found.push_back(w);
      return TRUE;
    };
    if (!EnumWindows(each, reinterpret_cast<LPARAM>(&walk)) && walk.found.size() < 4096) {
      const DWORD err = GetLastError();
      if (err != 0) return std::unexpected(fail("cannot list the windows: " + last_error_text(err)));
    }
    const HWND active = GetForegroundWindow();
    std::vector<WindowInfo> out;
    out.reserve(walk.found.size());
    for (HWND w : walk.found) out.push_back(info_of(w, active));
    return out;
  }

  Result<WindowInfo> find(const WindowQuery& q) override {
    if (q.id) {
      const HWND w = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*q.id));
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(*q.id));
      if (!IsWindow(w)) return std::unexpected(fail(std::string("no window ") + buf));
      if (GetAncestor(w, GA_ROOT) != w) return std::unexpected(fail(std::string("window ") + buf + " is not a top-level window"));
      return info_of(w, GetForegroundWindow());
    }
    auto list = windows();
    if (!list) return std::unexpected(list.error());
    const std::wstring want = lower(win32::utf16(q.title ? *q.title : *q.klass));
    for (const auto& w : *list) {
      const std::wstring have = lower(win32::utf16(q.title ? w.title : w.klass));
      if (q.title ? have.find(want) != std::wstring::npos : have == want) return w;
    }
    return std::unexpected(fail(q.title ? "no window whose title contains " + support::message_quoted(*q.title, '"')
                                        : "no window of class " + support::message_quoted(*q.klass, '"')));
  }

  Result<void> focus(const WindowInfo& info) override {
    const HWND w = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(info.id));
    if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    if (GetForegroundWindow() == w) return {};
    // Windows gives the foreground to a process that received the last input event: when the
    // first request is refused, a key that means nothing (an unassigned virtual key) makes
    // this process that one, and the request is made again.
    if (!SetForegroundWindow(w)) {
      (void)send({key_input(0x88, 0, 0), key_input(0x88, 0, KEYEVENTF_KEYUP)}, "key");
      SetForegroundWindow(w);
    }
    BringWindowToTop(w);
    // What decides is the foreground that follows, not what SetForegroundWindow answered (it
    // says yes to a window whose program then refuses to be activated).
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (GetForegroundWindow() != w) {
      if (std::chrono::steady_clock::now() > deadline) {
        char id[32];
        std::snprintf(id, sizeof id, "0x%08llx", static_cast<unsigned long long>(info.id));
        return std::unexpected(fail(std::string("Windows refused to bring window ") + id +
                                    " to the foreground (it gives the foreground only to the program the user "
                                    "last used, and a program may refuse to be activated)"));
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  Result<std::string> capture(Rect area) override {
    HDC screen_dc = GetDC(nullptr);
    if (!screen_dc) return std::unexpected(fail("cannot reach the screen: " + last_error_text(GetLastError())));
    HDC mem = CreateCompatibleDC(screen_dc);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = area.width;
    bi.bmiHeader.biHeight = -area.height;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = mem ? CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    Result<std::string> out = std::unexpected(fail("cannot make a picture of " + std::to_string(area.width) + "x" +
                                                   std::to_string(area.height) + " pixels: " +
                                                   last_error_text(GetLastError())));
    if (bmp && bits) {
      HGDIOBJ old = SelectObject(mem, bmp);
      if (BitBlt(mem, 0, 0, area.width, area.height, screen_dc, area.x, area.y, SRCCOPY | CAPTUREBLT)) {
        GdiFlush();
        const auto* px = static_cast<const unsigned char*>(bits);
        std::string rgb;
        const std::size_t n = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height);
        rgb.resize(n * 3);
        for (std::size_t i = 0; i < n; ++i) {
          rgb[i * 3] = static_cast<char>(px[i * 4 + 2]);
          rgb[i * 3 + 1] = static_cast<char>(px[i * 4 + 1]);
          rgb[i * 3 + 2] = static_cast<char>(px[i * 4]);
        }
        auto png = support::encode_png_rgb(static_cast<std::uint32_t>(area.width),
                                           static_cast<std::uint32_t>(area.height), rgb);
        out = png ? Result<std::string>(std::move(*png)) : std::unexpected(fail(png.error()));
      } else {
        out = std::unexpected(fail("cannot copy the screen: " + last_error_text(GetLastError()) +
                                   " (the secure desktop cannot be captured)"));
      }
      SelectObject(mem, old);
    }
    if (bmp) DeleteObject(bmp);
    if (mem) DeleteDC(mem);
    ReleaseDC(nullptr, screen_dc);
    return out;
  }

 private:
  std::optional<bool> echoes_;  // echoing_desktop(), asked once

  static INPUT absolute(Point p, const Rect& s) {
    // 0..65535 spans the primary screen; the centre of each pixel is aimed at.
    const LONG dx = static_cast<LONG>((static_cast<long long>(p.x) * 65536 + 32768) / s.width);
    const LONG dy = static_cast<LONG>((static_cast<long long>(p.y) * 65536 + 32768) / s.height);
    return mouse_input(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, dx, dy);
  }

  static Point pointer() {
    POINT now{};
    if (!GetCursorPos(&now)) return {-1, -1};
    return {now.x, now.y};
  }
  static bool same(Point a, Point b) { return a.x == b.x && a.y == b.y; }

  // Polls `done` every millisecond for up to `limit`.
  template <typename F>
  static bool within(std::chrono::milliseconds limit, F done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Moves the pointer to `p` and makes sure it is there; with `settle`, that it is still there
  // after that long without a move. A pointer that never gets there (held by ClipCursor, say)
  // is an error.
  //
  // Windows moves the pointer at once. Wine keeps two pointers, its own and the X server's: a
  // move that changes its own also moves (warps) the X pointer, and on its virtual desktop is
  // answered a few milliseconds later by an echo of where the X pointer was before, which puts
  // Wine's pointer back there. So there a move from elsewhere waits for that echo and is sent
  // again (its own echo is then the target itself); and a move to where Wine's pointer already
  // is, while the X pointer is not, changes nothing, so it goes by a neighbouring pixel first.
  Result<void> reach(Point p, const Rect& s, std::chrono::milliseconds settle = 0ms) {
    if (!echoes_) echoes_ = echoing_desktop();
    const INPUT there = absolute(p, s);
    const Point start = pointer();
    if (auto r = send({there}, "pointer"); !r) return r;
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    const auto here = [&] { return same(pointer(), p); };
    if (!*echoes_) {
      if (within(2s, here) && (settle.count() == 0 || !within(settle, [&] { return !here(); }))) return {};
    } else {
      // Longer than Wine's 100 ms after which it reads the X pointer again.
      constexpr auto kEcho = 150ms;
      bool echo_due = !same(start, p);
      for (int round = 0; round < 8 && std::chrono::steady_clock::now() < give_up; ++round) {
        if (!here()) {
          // Sent there and not there: Wine's pointer was at p already and the X pointer elsewhere.
          const Point off = pointer();
          Point q{p.x + 1, p.y};
          if (q.x >= s.width || same(q, off)) q = {p.x - 1, p.y};
          if (q.x < 0 || same(q, off)) q = {p.x, p.y + 1 < s.height ? p.y + 1 : p.y - 1};
          if (auto r = send({absolute(q, s), there}, "pointer"); !r) return r;
          // The echo of the move from q comes last.
          if (!within(kEcho, [&] { return same(pointer(), q); })) continue;
          if (auto r = send({there}, "pointer"); !r) return r;
          echo_due = false;
          continue;
        }
        if (echo_due && within(kEcho, [&] { return !here(); })) {
          if (auto r = send({there}, "pointer"); !r) return r;
          echo_due = false;
          continue;
        }
        echo_due = false;
        if (settle.count() > 0 && within(settle, [&] { return !here(); })) {
          if (auto r = send({there}, "pointer"); !r) return r;
          continue;
        }
        return {};
      }
    }
    const Point now = pointer();
    return std::unexpected(fail("the pointer did not stay at " + std::to_string(p.x) + "," + std::to_string(p.y) +
                                " (it is at " + std::to_string(now.x) + "," + std::to_string(now.y) + ")"));
  }

  static std::pair<DWORD, DWORD> flags_of(Button b) {
    switch (b) {
      case Button::Middle: return {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP};
      case Button::Right: return {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP};
      case Button::Left: break;
    }
    return {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP};
  }

  static INPUT key_event(const Key& k, bool up) {
    const WORD scan = static_cast<WORD>(MapVirtualKeyW(k.vk, MAPVK_VK_TO_VSC));
    return key_input(k.vk, scan, (up ? KEYEVENTF_KEYUP : 0) | (k.extended ? KEYEVENTF_EXTENDEDKEY : 0));
  }

  static std::string dpi_awareness() {
    using GetContext = DPI_AWARENESS_CONTEXT(WINAPI*)();
    using Awareness = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user = GetModuleHandleW(L"user32.dll");
    auto get = user ? reinterpret_cast<GetContext>(reinterpret_cast<void*>(GetProcAddress(user, "GetThreadDpiAwarenessContext"))) : nullptr;
    auto of = user ? reinterpret_cast<Awareness>(reinterpret_cast<void*>(GetProcAddress(user, "GetAwarenessFromDpiAwarenessContext"))) : nullptr;
    if (!get || !of) return "unknown (Windows before 10 1607)";
    switch (of(get())) {
      case DPI_AWARENESS_UNAWARE: return "unaware (coordinates are scaled)";
      case DPI_AWARENESS_SYSTEM_AWARE: return "system aware";
      case DPI_AWARENESS_PER_MONITOR_AWARE: return "per-monitor aware";
      default: return "unknown";
    }
  }
};

}  // namespace

Host host() {
  Host h;
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) h.session = session;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  using WineVersion = const char*(CDECL*)();
  auto wine = ntdll ? reinterpret_cast<WineVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))) : nullptr;
  if (wine) {
    h.system = std::string("Wine ") + wine();
    return h;
  }
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl = ntdll ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  h.system = rtl && rtl(&v) == 0 ? "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
                                       " build " + std::to_string(v.dwBuildNumber)
                                 : "Windows";
  return h;
}

std::unique_ptr<Desktop> open_desktop() {
  // user32 (delay-loaded) is loaded here, before any desktop call. Coordinates are the screen's
  // own pixels, whatever the scaling: per-monitor awareness where Windows has it (10 1703 and
  // later).
  HMODULE user = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  auto set = user ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext"))) : nullptr;
  if (set) set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  return std::make_unique<Win32Desktop>();
}

}  // namespace kelto::win_quorl::desktop
