// The Windows benchmark's target window: an edit control with the focus and a button with a
// counter. Whenever a line end arrives in the edit, the text before it is written, with a line
// number, the button's counter and the button's centre on the screen, to the file named on the
// command line (through a temporary file moved into place), and the edit starts empty again. A
// click on the button raises the counter, writes the file and gives the edit its focus back.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#define BUTTON_ID 101

static HWND edit, button;
static const wchar_t* out_path;
static wchar_t tmp_path[MAX_PATH + 8];
static long lines, clicks;
static char last[8192];

static void write_state(void) {
  RECT r;
  GetWindowRect(button, &r);
  FILE* f = _wfopen(tmp_path, L"wb");
  if (!f) return;
  fprintf(f, "%ld %ld %ld %ld\n%s", lines, clicks, (r.left + r.right) / 2, (r.top + r.bottom) / 2, last);
  fclose(f);
  MoveFileExW(tmp_path, out_path, MOVEFILE_REPLACE_EXISTING);
}

static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND && (HWND)lp == edit && HIWORD(wp) == EN_CHANGE) {
    static wchar_t text[4096];
    const int n = GetWindowTextW(edit, text, 4096);
    wchar_t* end = wcsstr(text, L"\r\n");
    if (n > 0 && end) {
      *end = 0;
      int len = WideCharToMultiByte(CP_UTF8, 0, text, -1, last, sizeof last, NULL, NULL);
      if (len <= 0) last[0] = 0;
      ++lines;
      SetWindowTextW(edit, L"");
      write_state();
    }
    return 0;
  }
  if (msg == WM_COMMAND && LOWORD(wp) == BUTTON_ID && HIWORD(wp) == BN_CLICKED) {
    ++clicks;
    write_state();
    SetFocus(edit);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  out_path = argv[1];
  _snwprintf(tmp_path, MAX_PATH + 8, L"%ls.tmp", out_path);
  WNDCLASSW wc = {0};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
  wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
  wc.lpszClassName = L"KeltoBench";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, L"KeltoBench", L"Kelto bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 640, 400,
                           NULL, NULL, wc.hInstance, NULL);
  edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_WANTRETURN, 10, 10,
                         460, 300, w, NULL, wc.hInstance, NULL);
  SendMessageW(edit, EM_SETLIMITTEXT, 4000, 0);
  button = CreateWindowExW(0, L"BUTTON", L"Press", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 490, 10, 120, 60, w,
                           (HMENU)(INT_PTR)BUTTON_ID, wc.hInstance, NULL);
  SetForegroundWindow(w);
  SetFocus(edit);
  write_state();
  MSG m;
  while (GetMessageW(&m, NULL, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
