// The end-to-end tests' window on the Wine desktop: the tests' own probe window (an edit
// control), run as a program of its own so that a test outside Wine can drive it by the road a
// user's requests take and read back what arrived. It answers one line on standard output for
// each line on standard input:
//   (at start)  "ready"
//   focus       clicks into the edit control, empties it: "focused", or "not focused"
//   text        the edit control's text as UTF-8, in hexadecimal: "text <hex>"
//   quit        ends it (as does the end of its input)
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/wide.hpp"
#include "windows/probe.hpp"

namespace {

using namespace std::chrono_literals;
using kelto::win_quorl::testing::Probe;

void answer(const std::string& line) {
  const std::string text = line + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// The next line of standard input (without its end), or none at its end; at most 256 bytes.
bool next_line(std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n == 0) return false;
    if (c == '\n') return true;
    if (c != '\r' && line.size() < 256) line.push_back(c);
  }
}

bool edit_has_focus(const Probe& probe) {
  GUITHREADINFO gi{};
  gi.cbSize = sizeof gi;
  return ::GetGUIThreadInfo(0, &gi) && gi.hwndFocus == probe.edit();
}

bool focus(const Probe& probe) {
  ::SetForegroundWindow(probe.window());
  const POINT p = probe.centre(probe.edit());
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  INPUT in[3]{};
  for (auto& i : in) i.type = INPUT_MOUSE;
  in[0].mi.dx = static_cast<LONG>((p.x * 65535) / (w - 1));
  in[0].mi.dy = static_cast<LONG>((p.y * 65535) / (h - 1));
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  ::SendInput(3, in, sizeof(INPUT));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!edit_has_focus(probe)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  probe.clear_text();
  return true;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

int wmain() {
  Probe probe(L"KeltoEndToEnd", L"Kelto end to end — héllo 日本", 40, 40);
  if (probe.window() == nullptr) return 1;
  answer("ready");
  std::string line;
  while (next_line(line)) {
    if (line == "focus") {
      answer(focus(probe) ? "focused" : "not focused");
    } else if (line == "text") {
      answer("text " + hex(kelto::support::utf8_lossy(probe.text())));
    } else if (line == "quit") {
      break;
    } else {
      answer("unknown");
    }
  }
  return 0;
}
