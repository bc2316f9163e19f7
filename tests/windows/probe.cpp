#include "windows/probe.hpp"

#include <windowsx.h>

namespace kelto::win_quorl::testing {

namespace {
constexpr int kButtonId = 101;
constexpr int kAreaTop = 170;  // the recording area: the client area below this

// Installed on a probe's own thread: no window of that thread is activated.
LRESULT CALLBACK refuse_activation(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE) return 1;
  return CallNextHookEx(nullptr, code, wp, lp);
}
}  // namespace

Probe::Probe(const std::wstring& klass, const std::wstring& title, int x, int y, bool refuses_activation) {
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this, klass, title, x, y, refuses_activation] { loop(klass, title, x, y, refuses_activation); });
  WaitForSingleObject(ready_, 30000);
}

Probe::~Probe() {
  if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
  CloseHandle(ready_);
}

void Probe::loop(std::wstring klass, std::wstring title, int x, int y, bool refuses_activation) {
  thread_id_ = GetCurrentThreadId();
  HHOOK hook = refuses_activation ? SetWindowsHookExW(WH_CBT, refuse_activation, nullptr, thread_id_) : nullptr;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = CreateSolidBrush(kProbeColour);
  wc.lpszClassName = klass.c_str();
  RegisterClassExW(&wc);
  window_ = CreateWindowExW(0, klass.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, 480, 320,
                            nullptr, nullptr, wc.hInstance, this);
  edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_WANTRETURN |
                          ES_AUTOVSCROLL | WS_VSCROLL, 10, 10, 300, 150, window_, nullptr, wc.hInstance, nullptr);
  // Text beyond the default limit of a multi-line edit (30000) is not needed; 200 is.
  button_ = CreateWindowExW(0, L"BUTTON", L"Press", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 320, 10, 120, 40,
                            window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)), wc.hInstance, nullptr);
  label_ = CreateWindowExW(0, L"STATIC", L"0", WS_CHILD | WS_VISIBLE, 320, 60, 120, 30, window_, nullptr,
                           wc.hInstance, nullptr);
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  SetEvent(ready_);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (hook) UnhookWindowsHookEx(hook);
  UnregisterClassW(klass.c_str(), wc.hInstance);
}

LRESULT CALLBACK Probe::proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  auto* self = reinterpret_cast<Probe*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!self) return DefWindowProcW(w, msg, wp, lp);
  const auto screen_point = [&] {
    POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
    ClientToScreen(w, &p);
    return p;
  };
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wp) == kButtonId && HIWORD(wp) == BN_CLICKED) {
        const int n = ++self->clicks_;
        SetWindowTextW(self->label_, std::to_wstring(n).c_str());
      }
      return 0;
    case WM_LBUTTONDOWN: {
      SetFocus(w);
      SetCapture(w);
      const POINT p = screen_point();
      self->down_x_ = p.x;
      self->down_y_ = p.y;
      return 0;
    }
    case WM_LBUTTONUP: {
      ReleaseCapture();
      const POINT p = screen_point();
      self->up_x_ = p.x;
      self->up_y_ = p.y;
      return 0;
    }
    case WM_RBUTTONDOWN:
      ++self->right_downs_;
      return 0;
    case WM_MOUSEWHEEL:
      self->wheel_ += GET_WHEEL_DELTA_WPARAM(wp);
      return 0;
    case WM_MOUSEHWHEEL:
      self->hwheel_ += GET_WHEEL_DELTA_WPARAM(wp);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

std::wstring Probe::text() const {
  wchar_t buf[4096] = {};
  const LRESULT n = SendMessageW(edit_, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf));
  return std::wstring(buf, static_cast<std::size_t>(n));
}

void Probe::clear_text() const { SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"")); }

std::wstring Probe::label() const {
  wchar_t buf[64] = {};
  const LRESULT n = SendMessageW(label_, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf));
  return std::wstring(buf, static_cast<std::size_t>(n));
}

POINT Probe::centre(HWND w) const {
  RECT r{};
  GetWindowRect(w, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

POINT Probe::area_point(int dx, int dy) const {
  POINT p{10 + dx, kAreaTop + dy};
  ClientToScreen(window_, &p);
  return p;
}

}  // namespace kelto::win_quorl::testing
