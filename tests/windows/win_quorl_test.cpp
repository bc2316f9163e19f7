// win-quorl.exe driving the tests' own windows on the desktop the test script made (Wine's
// virtual desktop on a private X server, or a real Windows session): what it typed is read
// back from the edit control, what it clicked from the button's counter, what it captured
// decoded by GDI+.
#include <windows.h>
#include <objidl.h>

#include <algorithm>
// GDI+'s headers use min and max unqualified.
using std::max;
using std::min;
#include <gdiplus.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "windows/probe.hpp"
#include "windows/run.hpp"

namespace kelto::win_quorl::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Waits until `done` holds (the window's messages arrive after SendInput returns).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::wstring hex(HWND w) {
  wchar_t buf[32];
  std::swprintf(buf, 32, L"0x%08llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w)));
  return buf;
}

std::wstring num(long v) { return std::to_wstring(v); }

// Two windows of the tests' own, with non-ASCII titles, made once for the whole suite.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    main_ = new Probe(L"KeltoProbe", L"Kelto probe — héllo 日本", 40, 40);
    other_ = new Probe(L"KeltoOther", L"Zweites Fenster ß 🙂", 560, 40);
  }
  static void TearDownTestSuite() {
    delete other_;
    delete main_;
  }
  // Brings the main probe to the front and its edit control into focus, by a click.
  void SetUp() override {
    ASSERT_EQ(quorl({L"focus", hex(main_->window())}).status, 0);
    ASSERT_TRUE(eventually([] { return GetForegroundWindow() == main_->window(); }));
  }
  static void click_at(POINT p) { ASSERT_EQ(quorl({L"click", num(p.x), num(p.y)}).status, 0); }
  static void focus_edit() {
    click_at(main_->centre(main_->edit()));
    ASSERT_TRUE(eventually([] {
      GUITHREADINFO gi{};
      gi.cbSize = sizeof gi;
      return GetGUIThreadInfo(0, &gi) && gi.hwndFocus == main_->edit();
    }));
    main_->clear_text();
  }

  static Probe* main_;
  static Probe* other_;
};
Probe* Desktop::main_ = nullptr;
Probe* Desktop::other_ = nullptr;

TEST_F(Desktop, TypedTextArrivesExactly) {
  struct Case {
    std::vector<std::wstring> args;
    std::wstring want;
  };
  const std::wstring ascii200 = [] {
    std::wstring s;
    for (int i = 0; i < 200; ++i) s.push_back(static_cast<wchar_t>(L'!' + (i * 7) % 94));
    return s;
  }();
  const Case cases[] = {
      {{L"type", L"héllo ß 日本 🙂"}, L"héllo ß 日本 🙂"},
      {{L"type", L"--delay", L"0", L"--", ascii200}, ascii200},
      // The words are joined by one space; a line end is Return (the edit's CR LF), a tab a tab.
      {{L"type", L"two", L"words\tand\nlines"}, L"two words\tand\r\nlines"},
      {{L"type", L"--", L"--json", L"-x"}, L"--json -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.args.back()));
    focus_edit();
    const Ran r = quorl(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return main_->text() == c.want; })) << narrow(main_->text());
  }
}

TEST_F(Desktop, KeysEditWhatWasTyped) {
  focus_edit();
  ASSERT_EQ(quorl({L"type", L"acd"}).status, 0);
  ASSERT_TRUE(eventually([] { return main_->text() == L"acd"; }));
  // Left twice, then BackSpace; shift+End selects what follows, which the typed text replaces.
  const Ran r = quorl({L"key", L"Left", L"Left", L"BackSpace"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([] { return main_->text() == L"cd"; })) << narrow(main_->text());
  ASSERT_EQ(quorl({L"key", L"shift+End"}).status, 0);
  ASSERT_EQ(quorl({L"type", L"ab"}).status, 0);
  EXPECT_TRUE(eventually([] { return main_->text() == L"ab"; })) << narrow(main_->text());
}

TEST_F(Desktop, ClicksRaiseTheCounter) {
  const int before = main_->clicks();
  const POINT b = main_->centre(main_->button());
  click_at(b);
  ASSERT_TRUE(eventually([&] { return main_->clicks() == before + 1; }));
  EXPECT_EQ(main_->label(), std::to_wstring(before + 1));
  // Two clicks without moving (--count), at the pointer's place.
  ASSERT_EQ(quorl({L"click", L"--count", L"2"}).status, 0);
  EXPECT_TRUE(eventually([&] { return main_->clicks() == before + 3; })) << main_->clicks();
  // A right click is no press of the button, but the window sees it.
  const POINT a = main_->area_point(40, 40);
  const int rights = main_->right_downs();
  ASSERT_EQ(quorl({L"click", num(a.x), num(a.y), L"--button", L"right"}).status, 0);
  EXPECT_TRUE(eventually([&] { return main_->right_downs() == rights + 1; }));
  EXPECT_EQ(main_->clicks(), before + 3);
}

TEST_F(Desktop, MoveDragAndScrollLandWhereAsked) {
  const POINT p = main_->area_point(100, 50);
  ASSERT_EQ(quorl({L"move", num(p.x), num(p.y)}).status, 0);
  POINT now{};
  ASSERT_TRUE(eventually([&] { return GetCursorPos(&now) && now.x == p.x && now.y == p.y; }))
      << now.x << "," << now.y;
  const Ran c = quorl({L"cursor", L"--json"});
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(json::parse(c.out), (json{{"x", p.x}, {"y", p.y}}));

  const POINT from = main_->area_point(20, 20), to = main_->area_point(300, 90);
  const Ran d = quorl({L"drag", num(from.x), num(from.y), num(to.x), num(to.y)});
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_TRUE(eventually([&] { return main_->last_up().x == to.x && main_->last_up().y == to.y; }))
      << main_->last_up().x << "," << main_->last_up().y;
  EXPECT_EQ(main_->last_down().x, from.x);
  EXPECT_EQ(main_->last_down().y, from.y);

  // The drag's press gave the window the focus: the wheel turns reach it.
  const int wheel = main_->wheel(), hwheel = main_->hwheel();
  ASSERT_EQ(quorl({L"scroll", L"down", L"3"}).status, 0);
  ASSERT_EQ(quorl({L"scroll", L"right"}).status, 0);
  EXPECT_TRUE(eventually([&] { return main_->wheel() == wheel - 3 * WHEEL_DELTA; })) << main_->wheel();
  EXPECT_TRUE(eventually([&] { return main_->hwheel() == hwheel + WHEEL_DELTA; })) << main_->hwheel();
}

TEST_F(Desktop, WindowsAndAppsListBothWindows) {
  const Ran r = quorl({L"windows", L"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json list = json::parse(r.out);
  int seen = 0;
  for (const auto& w : list) {
    if (w["class"] == "KeltoProbe") {
      ++seen;
      EXPECT_EQ(w["title"], "Kelto probe — héllo 日本");
      EXPECT_EQ(w["id"], narrow(hex(main_->window())));
      EXPECT_EQ(w["pid"], GetCurrentProcessId());
      EXPECT_EQ(w["active"], true);
      EXPECT_EQ(w["width"], 480);
    }
    if (w["class"] == "KeltoOther") {
      ++seen;
      EXPECT_EQ(w["title"], "Zweites Fenster ß 🙂");
      EXPECT_EQ(w["active"], false);
    }
  }
  EXPECT_EQ(seen, 2) << r.out;
  const Ran text = quorl({L"windows"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find(narrow(hex(main_->window())) + " * "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Zweites Fenster ß 🙂\n"), std::string::npos) << text.out;

  const Ran apps = quorl({L"apps", L"--json"});
  ASSERT_EQ(apps.status, 0);
  bool found = false;
  for (const auto& a : json::parse(apps.out)) {
    if (a["app"] == "test_windows.exe") found = a["windows"].get<int>() >= 2;
  }
  EXPECT_TRUE(found) << apps.out;
}

TEST_F(Desktop, OddTitlesNeverBreakTheList) {
  // A title with an escape sequence, a line break and a lone surrogate.
  Probe odd(L"KeltoOdd", std::wstring(L"odd \x1b[31mred\nline ") + L'\xd800' + L" end", 300, 300);
  const Ran text = quorl({L"windows"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_NE(text.out.find("KeltoOdd"), std::string::npos);
  const Ran j = quorl({L"windows", L"--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  bool found = false;
  for (const auto& w : json::parse(j.out)) {
    if (w["class"] == "KeltoOdd") {
      found = true;
      EXPECT_EQ(w["title"], "odd \x1b[31mred\nline \xef\xbf\xbd end");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Desktop, FocusByEachForm) {
  const std::vector<std::vector<std::wstring>> forms{
      {L"focus", hex(other_->window())},
      {L"focus", L"--title", L"FENSTER ß"},  // a substring, ignoring case
      {L"focus", L"--class", L"keltoother"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(narrow(f.back()));
    ASSERT_EQ(quorl({L"focus", hex(main_->window())}).status, 0);
    ASSERT_TRUE(eventually([] { return GetForegroundWindow() == main_->window(); }));
    const Ran r = quorl(f);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([] { return GetForegroundWindow() == other_->window(); }));
  }
}

// Windows may refuse the foreground (its foreground rules, or the window's own program, as
// here through a CBT hook, which Wine honours too): focus then says so and exits 1, never 0.
TEST_F(Desktop, FocusRefusedExitsOneSayingSo) {
  const Probe refuser(L"KeltoRefuser", L"refuses the foreground", 250, 250, true);
  const Ran r = quorl({L"focus", L"--class", L"KeltoRefuser"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("win-quorl: Windows refused to bring window " + narrow(hex(refuser.window())) +
                                " to the foreground"))
      << r.err;
  EXPECT_NE(GetForegroundWindow(), refuser.window());
}

TEST_F(Desktop, WaitSeesAWindowThatComesLater) {
  std::unique_ptr<Probe> late;
  std::thread maker([&] {
    std::this_thread::sleep_for(500ms);
    late = std::make_unique<Probe>(L"KeltoLate", L"late window", 200, 200);
  });
  const Ran r = quorl({L"wait", L"--title", L"late window", L"--timeout", L"20"});
  maker.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, narrow(hex(late->window())) + "\n");
  const Ran none = quorl({L"wait", L"--class", L"NoSuchClass", L"--timeout", L"0"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no window of class \"NoSuchClass\""), std::string::npos) << none.err;
}

// A program that is not the tests' own: Wine's (or Windows') Notepad, in its own process.
TEST_F(Desktop, DrivesNotepad) {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  std::wstring line = std::wstring(L"\"") + system + L"\\notepad.exe\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  struct Ender {
    PROCESS_INFORMATION& p;
    ~Ender() {
      TerminateProcess(p.hProcess, 0);
      WaitForSingleObject(p.hProcess, 10000);
      CloseHandle(p.hThread);
      CloseHandle(p.hProcess);
    }
  } ender{pi};
  const Ran waited = quorl({L"wait", L"--class", L"Notepad", L"--timeout", L"60"});
  ASSERT_EQ(waited.status, 0) << waited.err;
  HWND pad = FindWindowW(L"Notepad", nullptr);
  ASSERT_TRUE(pad);
  EXPECT_EQ(waited.out, narrow(hex(pad)) + "\n");
  HWND edit = FindWindowExW(pad, nullptr, L"Edit", nullptr);
  ASSERT_TRUE(edit);
  const Ran focused = quorl({L"focus", L"--class", L"Notepad"});
  ASSERT_EQ(focused.status, 0) << focused.err;
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == pad; }));
  const Ran typed = quorl({L"type", L"Notepad: héllo ß 日本 🙂"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  const auto text = [&] {
    wchar_t buf[512] = {};
    const LRESULT n = SendMessageW(edit, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf));
    return std::wstring(buf, static_cast<std::size_t>(n));
  };
  EXPECT_TRUE(eventually([&] { return text() == L"Notepad: héllo ß 日本 🙂"; })) << narrow(text());
  // Both programs' windows in one list, each with its own pid.
  const Ran list = quorl({L"windows", L"--json"});
  ASSERT_EQ(list.status, 0);
  bool mine = false, its = false;
  for (const auto& w : json::parse(list.out)) {
    if (w["class"] == "KeltoProbe") mine = w["pid"] == GetCurrentProcessId();
    if (w["class"] == "Notepad") its = w["pid"] == pi.dwProcessId && w["active"] == true && w["app"] == "notepad.exe";
  }
  EXPECT_TRUE(mine && its) << list.out;
}

// A PNG decoded by GDI+ (not by anything of win-quorl's).
struct Picture {
  UINT width = 0, height = 0;
  std::unique_ptr<Gdiplus::Bitmap> bitmap;
  COLORREF at(int x, int y) const {
    Gdiplus::Color c;
    bitmap->GetPixel(x, y, &c);
    return RGB(c.GetR(), c.GetG(), c.GetB());
  }
};

Picture decode(const std::string& png) {
  Picture p;
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, png.size());
  std::memcpy(GlobalLock(mem), png.data(), png.size());
  GlobalUnlock(mem);
  IStream* stream = nullptr;
  if (CreateStreamOnHGlobal(mem, TRUE, &stream) != S_OK) return p;
  p.bitmap.reset(Gdiplus::Bitmap::FromStream(stream));
  stream->Release();
  if (p.bitmap && p.bitmap->GetLastStatus() == Gdiplus::Ok) {
    p.width = p.bitmap->GetWidth();
    p.height = p.bitmap->GetHeight();
  }
  return p;
}

std::string base64_decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (const char c : text) {
    const auto v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string read_all(const std::wstring& path) {
  std::string data;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

class Screenshots : public Desktop {
 protected:
  static void SetUpTestSuite() {
    Desktop::SetUpTestSuite();
    Gdiplus::GdiplusStartupInput in;
    Gdiplus::GdiplusStartup(&token_, &in, nullptr);
  }
  static void TearDownTestSuite() {
    Gdiplus::GdiplusShutdown(token_);
    Desktop::TearDownTestSuite();
  }
  static std::wstring temp_dir() {
    wchar_t buf[MAX_PATH];
    GetTempPathW(MAX_PATH, buf);
    return buf;
  }
  static ULONG_PTR token_;
};
ULONG_PTR Screenshots::token_ = 0;

TEST_F(Screenshots, TheScreenShowsTheWindow) {
  const std::wstring file = temp_dir() + L"kelto-shot-" + std::to_wstring(GetCurrentProcessId()) + L".png";
  const Ran r = quorl({L"screenshot", L"-o", file, L"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = read_all(file);
  DeleteFileW(file.c_str());
  const Picture p = decode(png);
  EXPECT_EQ(p.width, static_cast<UINT>(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(p.height, static_cast<UINT>(GetSystemMetrics(SM_CYSCREEN)));
  ASSERT_TRUE(p.bitmap);
  const POINT in_area = main_->area_point(200, 60);
  EXPECT_EQ(p.at(in_area.x, in_area.y), kProbeColour);
  const json j = json::parse(r.out);
  EXPECT_EQ(j["bytes"], png.size());
  EXPECT_EQ(j["width"], p.width);
}

TEST_F(Screenshots, AWindowAloneAndAsText) {
  RECT wr{};
  GetWindowRect(main_->window(), &wr);
  const Ran b = quorl({L"screenshot", L"--window", hex(main_->window()), L"--base64"});
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_FALSE(b.out.empty());
  EXPECT_EQ(b.out.back(), '\n');
  const Picture p = decode(base64_decode(b.out));
  ASSERT_TRUE(p.bitmap);
  EXPECT_EQ(p.width, static_cast<UINT>(wr.right - wr.left));
  EXPECT_EQ(p.height, static_cast<UINT>(wr.bottom - wr.top));
  const POINT in_area = main_->area_point(200, 60);
  EXPECT_EQ(p.at(in_area.x - wr.left, in_area.y - wr.top), kProbeColour);

  const Ran j = quorl({L"screenshot", L"--class", L"KeltoProbe", L"--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  const json doc = json::parse(j.out);
  const Picture q = decode(base64_decode(doc["png_base64"].get<std::string>()));
  EXPECT_EQ(q.width, p.width);
  EXPECT_EQ(doc["height"], p.height);

  // Raw PNG bytes to a pipe.
  const Ran raw = quorl({L"screenshot", L"--title", L"Kelto probe"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(Screenshots, OutputReplacesOnlyRegularFiles) {
  const std::wstring dir = temp_dir() + L"kelto-dir-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  const Ran r = quorl({L"screenshot", L"-o", dir});
  RemoveDirectoryW(dir.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to replace"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a directory"), std::string::npos) << r.err;

  const std::wstring file = dir + L".png";
  {
    FILE* f = _wfopen(file.c_str(), L"wb");
    std::fputs("old", f);
    std::fclose(f);
  }
  const Ran ok = quorl({L"screenshot", L"-o", file});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(read_all(file).substr(0, 4), "\x89PNG");
  DeleteFileW(file.c_str());
}

// A new file and a replaced one both arrive, and their DACL lets in only this user, SYSTEM and
// the Administrators. (Wine keeps the entries but neither enforces them nor reports the DACL as
// protected, so the protection from the folder's inherited entries is seen on Windows alone.)
TEST_F(Screenshots, OutputIsPrivateToItsOwner) {
  const std::wstring file = temp_dir() + L"kelto-private-" + std::to_wstring(GetCurrentProcessId()) + L".png";
  DeleteFileW(file.c_str());
  for (int pass = 0; pass < 2; ++pass) {
    const Ran r = quorl({L"screenshot", L"-o", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_all(file).substr(0, 4), "\x89PNG") << "pass " << pass;
  }
  DWORD need = 0;
  GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
  std::vector<unsigned char> sd(need);
  const BOOL read = need > 0 && GetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, sd.data(), need, &need);
  DeleteFileW(file.c_str());
  ASSERT_TRUE(read) << "error " << GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD n = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &n));
  CloseHandle(token);
  unsigned char system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD sn = sizeof system, an = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &sn));
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &an));
  const PSID allowed[] = {reinterpret_cast<TOKEN_USER*>(user)->User.Sid, system, admins};
  bool user_in = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allow->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << "ace " << i;
    const PSID sid = const_cast<DWORD*>(&allow->SidStart);
    EXPECT_TRUE(std::any_of(std::begin(allowed), std::end(allowed), [&](PSID a) { return EqualSid(a, sid); }))
        << "ace " << i << " lets in someone else";
    user_in = user_in || EqualSid(allowed[0], sid);
  }
  EXPECT_TRUE(user_in);
}

TEST(Commands, BadInputHasItsStatusAndMessage) {
  struct Case {
    std::vector<std::wstring> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, 2, "no command given"},
      {{L"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{L"move", L"abc", L"1"}, 2, "bad number \"abc\" for X"},
      {{L"move", L"70000", L"1"}, 2, "X must be between 0 and 65535, not 70000"},
      {{L"move", L"60000", L"60000"}, 1, "is outside the"},
      {{L"click", L"--button", L"fourth"}, 2, "unknown button \"fourth\""},
      {{L"scroll", L"sideways"}, 2, "up, down, left or right"},
      {{L"key", L"ctrl+nosuchkey"}, 2, "unknown key name \"nosuchkey\""},
      {{L"type", std::wstring(L"lone ") + L'\xdc00'}, 2, "lone surrogate"},
      {{L"focus", L"0x7ffffff0"}, 1, "no window 0x7ffffff0"},
      {{L"focus", L"--title", L"no such title anywhere"}, 1, "no window whose title contains"},
      {{L"focus", L"0xzz"}, 2, "bad window handle"},
      {{L"wez", L"list"}, 4, "wez is not available on Windows"},
      {{L"agents"}, 4, "agents is not available on Windows"},
      {{L"find", L"--name", L"OK"}, 4, "elements need UI Automation"},
      {{L"click", L"--element", L"1"}, 4, "elements need UI Automation"},
  };
  for (const auto& c : cases) {
    std::wstring shown;
    for (const auto& a : c.args) shown += a + L" ";
    SCOPED_TRACE(narrow(shown));
    const Ran r = quorl(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("win-quorl: ")) << r.err;
  }
}

TEST_F(Desktop, CheckAboutAndHelpDescribeThisDesktop) {
  const Ran check = quorl({L"check"});
  ASSERT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("ok desktop: WinSta0\\Default, session "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("ok pointer commands: "), std::string::npos) << check.out;
  const Ran j = quorl({L"check", L"--json"});
  ASSERT_EQ(j.status, 0);
  const json doc = json::parse(j.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["desktop"]["interactive"], true);

  const Ran about = quorl({L"about", L"--json"});
  ASSERT_EQ(about.status, 0) << about.err;
  const json a = json::parse(about.out);
  EXPECT_EQ(a["name"], "win-quorl");
  EXPECT_TRUE(a["system"].get<std::string>().starts_with("Wine ") || a["system"].get<std::string>().starts_with("Windows"))
      << a["system"];
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  EXPECT_EQ(a["session"], session);
  const Ran screen = quorl({L"screen"});
  EXPECT_EQ(screen.out, std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" +
                            std::to_string(GetSystemMetrics(SM_CYSCREEN)) + "\n");

  const Ran help = quorl({L"help"});
  ASSERT_EQ(help.status, 0);
  for (const char* cmd : {"about", "check", "click", "scroll up|down|left|right", "type", "key", "windows", "apps",
                          "focus", "wait", "screenshot", "wez", "agents"}) {
    EXPECT_NE(("\n" + help.out).find(std::string("\n") + cmd), std::string::npos) << cmd;
  }
}

// The commands that need no desktop never start user32 and gdi32 (under Wine their start costs
// more than the program's own); one that needs the desktop does.
TEST(Commands, OnlyDesktopCommandsLoadTheDesktop) {
  struct Case {
    std::vector<std::wstring> args;
    int status;
    bool desktop;
  };
  const Case cases[] = {
      {{L"about"}, 0, false},
      {{L"help"}, 0, false},
      {{L"move", L"abc", L"1"}, 2, false},
      {{L"wez"}, 4, false},
      {{L"screen"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.args.front()));
    const Loaded run = quorl_modules(c.args);
    EXPECT_EQ(run.status, c.status);
    const auto loaded = [&](const wchar_t* dll) {
      return std::find(run.modules.begin(), run.modules.end(), dll) != run.modules.end();
    };
    EXPECT_TRUE(loaded(L"kernel32.dll"));
    EXPECT_EQ(loaded(L"user32.dll"), c.desktop);
    EXPECT_EQ(loaded(L"gdi32.dll"), c.desktop);
  }
}

// Outside the interactive window station (where services and SSH sessions run), check says so
// and exits 4, and the commands that need the desktop refuse with 4.
TEST(Commands, OutsideTheInteractiveDesktopEverythingSaysSo) {
  HWINSTA mine = GetProcessWindowStation();
  HWINSTA other = CreateWindowStationW(L"KeltoService", 0, WINSTA_ALL_ACCESS, nullptr);
  ASSERT_TRUE(other) << GetLastError();
  ASSERT_TRUE(SetProcessWindowStation(other));
  HDESK desk = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  SetProcessWindowStation(mine);
  ASSERT_TRUE(desk) << GetLastError();
  const Ran check = quorl({L"check"}, L"KeltoService\\Default");
  const Ran typed = quorl({L"type", L"nothing"}, L"KeltoService\\Default");
  CloseDesktop(desk);
  CloseWindowStation(other);
  EXPECT_EQ(check.status, 4) << check.out << check.err;
  EXPECT_NE(check.out.find("fail desktop: KeltoService\\Default"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("not the interactive WinSta0"), std::string::npos) << check.out;
  EXPECT_NE(check.err.find("win-quorl: cannot drive this desktop: "), std::string::npos) << check.err;
  EXPECT_EQ(typed.status, 4);
  EXPECT_NE(typed.err.find("no interactive desktop here"), std::string::npos) << typed.err;
}

}  // namespace
}  // namespace kelto::win_quorl::testing
