#pragma once
// The tests' own Win32 windows, run on a thread of their own: an edit control, a button with a
// counter shown in a label, and an area that records the pointer's presses, releases and wheel
// turns. Everything is read back through messages to the window (WM_GETTEXT) or from what the
// window procedure recorded.

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace kelto::win_quorl::testing {

// The colour of the probe's own background, looked for in screenshots.
inline constexpr COLORREF kProbeColour = RGB(0x20, 0xa0, 0x60);

class Probe {
 public:
  // A window of class `klass` titled `title` at x, y, 480x320 (the window's outer frame); with
  // `refuses_activation`, its thread refuses to activate it (a CBT hook), so that it never
  // takes the foreground.
  Probe(const std::wstring& klass, const std::wstring& title, int x, int y, bool refuses_activation = false);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  HWND window() const { return window_; }
  HWND edit() const { return edit_; }
  HWND button() const { return button_; }
  // The edit control's text, read with WM_GETTEXT.
  std::wstring text() const;
  void clear_text() const;
  // The label's text: the button's counter.
  std::wstring label() const;
  int clicks() const { return clicks_.load(); }
  // A screen point inside the given control (its centre) or the recording area.
  POINT centre(HWND w) const;
  POINT area_point(int dx, int dy) const;  // dx, dy from the recording area's top left
  // What the recording area saw, in screen coordinates.
  POINT last_down() const { return {down_x_.load(), down_y_.load()}; }
  POINT last_up() const { return {up_x_.load(), up_y_.load()}; }
  int wheel() const { return wheel_.load(); }
  int hwheel() const { return hwheel_.load(); }
  int right_downs() const { return right_downs_.load(); }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  void loop(std::wstring klass, std::wstring title, int x, int y, bool refuses_activation);

  std::thread thread_;
  HANDLE ready_ = nullptr;
  HWND window_ = nullptr, edit_ = nullptr, button_ = nullptr, label_ = nullptr;
  DWORD thread_id_ = 0;
  std::atomic<int> clicks_{0}, wheel_{0}, hwheel_{0}, right_downs_{0};
  std::atomic<int> down_x_{-1}, down_y_{-1}, up_x_{-1}, up_y_{-1};
};

}  // namespace kelto::win_quorl::testing
