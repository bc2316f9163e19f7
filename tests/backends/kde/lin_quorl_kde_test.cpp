// The built lin-quorl in a KDE Plasma session: run as the compositor's user inside a headless
// KWin on a private session bus, handed over to lin-quorl-bus, which a desktop file of the
// user's own authorises, with a Qt 5 editor, a GTK 3 entry and xterm through Xwayland as
// clients, each writing what it received to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "backends/png_decode.hpp"
#include "backends/kde/kde_session.hpp"
#include "backends/wayland/sway_session.hpp"
#include "kde/keymap.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kScreenW = 1280, kScreenH = 800;
constexpr const char* kQtTitle = "kelto Qt editor";
constexpr const char* kGtkTitle = "kelto GTK entry";
constexpr const char* kXtermTitle = "kelto xterm";
// Every printable ASCII character, those that need shift included.
constexpr const char* kAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

std::string needs() {
  if (!have("kwin_wayland") || !have("dbus-daemon") || !have("gdbus") || !have("xterm") || !have("xdotool") ||
      run({"/usr/bin/python3", "-c", "import gi, PyQt5.QtWidgets"}).status != 0 ||
      run({"sh", "-c", "ls /usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqwayland-generic.so"}).status != 0)
    return "needs kwin_wayland, dbus-daemon, gdbus, xterm, xdotool, python3-gi, python3-pyqt5 and qtwayland5";
  return "";
}

json parse(const std::string& text) {
  try {
    return text.empty() ? json::object() : json::parse(text);
  } catch (...) {
    return json::object();
  }
}

class LinQuorlOnKde : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = needs();
    if (!skip_.empty()) return;
    try {
      session_ = std::make_unique<KdeSession>(kScreenW, kScreenH);
      qt_file_ = session_->out_dir() + "/qt.json";
      gtk_file_ = session_->out_dir() + "/gtk.json";
      xterm_file_ = session_->out_dir() + "/xterm.txt";
      session_->launch_probe("qt", qt_file_, kQtTitle);
      session_->launch_probe("gtk", gtk_file_, kGtkTitle);
      session_->launch_xterm(xterm_file_, kXtermTitle);
      const bool up = eventually(
          [] {
            return state(qt_file_)["widgets"].contains("area") && state(gtk_file_)["widgets"].contains("area") &&
                   exists(xterm_file_) && window(kQtTitle) && window(kGtkTitle) && window(kXtermTitle);
          },
          30s);
      if (!up) throw std::runtime_error("the three windows did not come up: " + lq({"windows"}).out + lq({"windows"}).err);
    } catch (const std::exception& e) {
      error_ = std::string("the session did not start: ") + e.what();
      session_.reset();
    }
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(session_) << error_;
  }

  static RunResult lq(const std::vector<std::string>& args, int timeout_s = 30) { return session_->lin_quorl(args, true, timeout_s); }
  static void must(const std::vector<std::string>& args) {
    const RunResult r = lq(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
  }
  static json state(const std::string& file) { return parse(read_file(file)); }
  static json windows() { return parse(lq({"windows", "--json"}).out); }
  // The window titled `title` in lin-quorl's list, none when it is not there.
  static std::optional<json> window(const std::string& title) {
    for (const auto& w : windows()) {
      if (w.value("title", "") == title) return w;
    }
    return std::nullopt;
  }
  // The screen point at the centre of a probe's widget: the window's place in KWin's list plus
  // the widget's place in the window.
  static std::pair<int, int> centre(const std::string& title, const std::string& file, const std::string& widget) {
    const auto w = window(title);
    const auto g = state(file)["widgets"][widget];
    if (!w || !g.is_array()) return {-1, -1};
    return {(*w)["x"].get<int>() + g[0].get<int>() + g[2].get<int>() / 2,
            (*w)["y"].get<int>() + g[1].get<int>() + g[3].get<int>() / 2};
  }

  static inline std::unique_ptr<KdeSession> session_;
  static inline std::string skip_, error_, qt_file_, gtk_file_, xterm_file_;
};

TEST_F(LinQuorlOnKde, CheckNamesKwinAndEachGrant) {
  const RunResult r = lq({"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(ok session: wayland \(KWin 5\.\d+\.\d+\))"))) << r.out;
  for (const char* line : {"ok fake input: org_kde_kwin_fake_input (granted by ", "ok window list: org_kde_plasma_window_management",
                           "ok screenshot: org.kde.KWin.ScreenShot2", "ok keyboard commands: type, key",
                           "ok window commands: windows, apps, focus, wait, window ids",
                           "ok text: characters of KWin's keyboard layout are typed as keys; a text with others is pasted "
                           "whole through the session's clipboard (zwlr_data_control_manager_v1",
                           "which is left empty afterwards: no clipboard manager (Klipper) runs"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  const RunResult about = lq({"about", "--json"});
  EXPECT_NE(about.out.find("KWin 5."), std::string::npos) << about.out << about.err;
  const RunResult s = lq({"screen", "--json"});
  EXPECT_EQ(parse(s.out)["width"], kScreenW) << s.out << s.err;
  EXPECT_EQ(parse(s.out)["height"], kScreenH) << s.out;
  // What KWin does not tell says so with status 4, never a wrong answer.
  EXPECT_EQ(lq({"cursor"}).status, 4);
}

// A build that no desktop file names sees none of KWin's restricted interfaces: every command
// that needs one exits 4 naming the file that grants it, and check names each missing grant.
TEST_F(LinQuorlOnKde, UnauthorisedBuildIsToldWhichFileGrantsIt) {
  const std::vector<std::vector<std::string>> commands{
      {"type", "x"}, {"click", "10", "10"}, {"key", "Return"}, {"windows"}, {"focus", "--title", kQtTitle},
      {"screenshot", "--base64"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const RunResult r = session_->lin_quorl(args, false);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("org.kelto.lin-quorl.desktop"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/unauthorised/lin-quorl-bus"), std::string::npos) << r.err;
  }
  const RunResult c = session_->lin_quorl({"check"}, false);
  EXPECT_NE(c.status, 0);
  for (const char* line : {"fail fake input: ", "fail window list: ", "fail screenshot: KWin refused"}) {
    EXPECT_NE(c.out.find(line), std::string::npos) << line << "\n" << c.out;
  }
  // Nothing arrived anywhere.
  EXPECT_EQ(state(qt_file_)["clicks"], 0);
}

struct Target {
  const char* title;
  const char* file;  // which state: "qt", "gtk" or "xterm"
};
constexpr Target kTargets[] = {{kQtTitle, "qt"}, {kGtkTitle, "gtk"}, {kXtermTitle, "xterm"}};

class TypingOnKde : public LinQuorlOnKde {
 protected:
  // What the target has received so far.
  static std::string received(const Target& t) {
    if (std::string(t.file) == "xterm") return read_file(xterm_file_);
    return state(std::string(t.file) == "qt" ? qt_file_ : gtk_file_).value("text", "");
  }
  // Focuses the target and empties its text (xterm's file only grows: what was there stays).
  static std::string ready(const Target& t) {
    EXPECT_EQ(lq({"focus", "--title", t.title}).status, 0);
    if (std::string(t.file) != "xterm") {
      must({"key", "ctrl+a", "BackSpace"});
      EXPECT_TRUE(eventually([&] { return received(t).empty(); })) << received(t);
    }
    return received(t);
  }
};

// ASCII and the layout's own characters arrive exactly in each toolkit, also through Xwayland,
// with Shift where the layout needs it.
TEST_F(TypingOnKde, TypesAsciiExactlyIntoEachTarget) {
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.title);
    const std::string before = ready(t);
    const std::string text = std::string(kAscii) + "\tend";
    // Tab moves the focus out of Qt's editor and GTK's entry; xterm takes it as a character.
    const std::string typed = std::string(t.file) == "xterm" ? text : kAscii;
    must({"type", "--", typed});
    EXPECT_TRUE(eventually([&] { return received(t) == before + typed; })) << received(t);
  }
}

// Characters KWin's layout lacks are pasted whole through the clipboard, with the combination
// each target pastes with, and arrive exactly; what the clipboard held before is what a reader
// is given afterwards, never the typed text.
TEST_F(TypingOnKde, TextBeyondTheLayoutIsPastedExactlyIntoEachTarget) {
  session_->hold_clipboard("held before");
  for (const auto& t : kTargets) {
    for (const char* text : {"a\u00e9", "stra\u00dfe", "\u65e5\u672c", "ok \U0001F642"}) {
      SCOPED_TRACE(std::string(t.title) + ": " + text);
      const std::string before = ready(t);
      const RunResult r = lq({"type", "--", text});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(eventually([&] { return received(t) == before + text; })) << received(t);
      EXPECT_NE(session_->clipboard(), std::optional<std::string>(text));
    }
  }
  // Keys typed after a paste follow it.
  const Target& qt = kTargets[0];
  const std::string before = ready(qt);
  must({"type", "--", "\u00e9"});
  must({"type", "done"});
  EXPECT_TRUE(eventually([&] { return received(qt) == before + "\u00e9done"; })) << received(qt);
}

// --no-clipboard refuses what only the clipboard could carry before anything is typed or
// offered: the holder keeps the clipboard, and a reader told of each change is told of none.
TEST_F(TypingOnKde, NoClipboardRefusesTextBeyondTheLayoutAndLeavesTheClipboard) {
  session_->hold_clipboard("held before");
  const std::string log = session_->out_dir() + "/no-clipboard-reader.log";
  const pid_t reader = session_->launch({"/usr/bin/python3", session_->script("clipboard_reader.py"), "late", "0", log});
  ASSERT_TRUE(eventually([&] { return exists(log + ".ready"); }, 20s));
  const Target& t = kTargets[1];
  const std::string before = ready(t);
  const RunResult r = lq({"type", "--no-clipboard", "--", "abc\u00e9"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("\"\u00e9\" (U+00E9), character 4"), std::string::npos) << r.err;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(received(t), before);
  EXPECT_EQ(session_->clipboard(), std::optional<std::string>("held before"));
  EXPECT_EQ(read_file(log), "") << "the clipboard changed";
  must({"type", "--no-clipboard", "--", "abc"});
  EXPECT_TRUE(eventually([&] { return received(t) == before + "abc"; })) << received(t);
  session_->stop_client(reader);
}

// A reader through Xwayland asking for CLIPBOARD every 15 ms (KWin hands it the clipboard of
// Wayland clients while an X11 window is active, as xterm is) cannot be told from the window:
// whatever a run says holds. Status 0 only with the whole text arrived; status 1 with nothing
// arrived and, when nothing was pasted, the reader never given the text.
TEST_F(TypingOnKde, AReaderPollingTheClipboardNeverMakesAMissedPasteLookDone) {
  session_->hold_clipboard("held before");
  const std::string log = session_->out_dir() + "/poll-reader.log";
  const pid_t reader = session_->launch({"/usr/bin/python3", session_->script("clipboard_reader.py"), "poll", "15", log});
  ASSERT_TRUE(eventually([&] { return read_file(log).find("held before") != std::string::npos; }, 20s))
      << "the reader reads nothing through Xwayland";
  constexpr const char* kSecret = "Tr0ub4dor&3-p\u00e4ssw\u00f6rd";
  for (const Target& t : {kTargets[2], kTargets[1]}) {
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(std::string(t.title) + ", run " + std::to_string(run));
      const std::string before = ready(t);
      const RunResult r = lq({"type", "--", kSecret});
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
      if (r.status == 0) {
        EXPECT_TRUE(eventually([&] { return received(t) == before + kSecret; })) << received(t);
        continue;
      }
      EXPECT_NE(r.err.find("clipboard"), std::string::npos) << r.err;
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(received(t), before);
      if (r.err.find("nothing was pasted") != std::string::npos) {
        EXPECT_EQ(read_file(log).find("Tr0ub4dor"), std::string::npos) << r.err;
      }
    }
  }
  session_->stop_client(reader);
}

// A Qt and a GTK button count the clicks that land on them; scroll steps and a drag arrive in
// the window's area, at the points given.
TEST_F(LinQuorlOnKde, ClickScrollAndDragLandOnQtAndGtkWidgets) {
  for (const auto& [title, file] : {std::pair{kQtTitle, qt_file_}, std::pair{kGtkTitle, gtk_file_}}) {
    SCOPED_TRACE(title);
    must({"focus", "--title", title});
    const int clicks = state(file)["clicks"].get<int>();
    const auto [bx, by] = centre(title, file, "button");
    must({"click", std::to_string(bx), std::to_string(by)});
    EXPECT_TRUE(eventually([&] { return state(file)["clicks"] == clicks + 1; })) << state(file).dump();
    must({"click", "--count", "2", std::to_string(bx), std::to_string(by)});
    EXPECT_TRUE(eventually([&] { return state(file)["clicks"] == clicks + 3; })) << state(file).dump();

    const auto [ax, ay] = centre(title, file, "area");
    const int scroll = state(file)["scroll"].get<int>();
    must({"move", std::to_string(ax), std::to_string(ay)});
    must({"scroll", "down", "3"});
    EXPECT_TRUE(eventually([&] { return state(file)["scroll"] == scroll + 3; })) << state(file).dump();

    const auto w = *window(title);
    const int x0 = ax - 40, y0 = ay - 10, x1 = ax + 50, y1 = ay + 20;
    must({"drag", std::to_string(x0), std::to_string(y0), std::to_string(x1), std::to_string(y1)});
    const json press{x0 - w["x"].get<int>(), y0 - w["y"].get<int>()};
    const json release{x1 - w["x"].get<int>(), y1 - w["y"].get<int>()};
    EXPECT_TRUE(eventually([&] { return state(file)["press"] == press && state(file)["release"] == release; }))
        << state(file).dump() << " for " << press << " " << release;
  }
}

// The wheel sideways and a click with modifiers held (up again after it) arrive in a Qt and a
// GTK window as such; a key held for a time is down, then up no sooner than the time.
TEST_F(LinQuorlOnKde, ScrollsSidewaysClicksWithModifiersAndHoldsAKey) {
  for (const auto& [title, file] : {std::pair{kQtTitle, qt_file_}, std::pair{kGtkTitle, gtk_file_}}) {
    SCOPED_TRACE(title);
    // Wayland gives a window the modifiers only while it has the keyboard.
    must({"focus", "--title", title});
    const auto [ax, ay] = centre(title, file, "area");
    const int scroll = state(file)["scroll_x"].get<int>();
    must({"scroll", "right", "3", std::to_string(ax), std::to_string(ay)});
    EXPECT_TRUE(eventually([&] { return state(file)["scroll_x"] == scroll + 3; }, 5s)) << state(file).dump();
    must({"scroll", "left", "1", std::to_string(ax), std::to_string(ay)});
    EXPECT_TRUE(eventually([&] { return state(file)["scroll_x"] == scroll + 2; }, 5s)) << state(file).dump();

    const struct {
      std::vector<std::string> args;
      json mods;
      int button;
    } cases[] = {{{"--modifier", "ctrl+shift"}, {"shift", "ctrl"}, 1},
                 {{"--modifier", "shift", "--button", "right"}, {"shift"}, 3},
                 {{}, json::array(), 1}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.empty() ? "none" : c.args[1]);
      const int presses = state(file)["presses"].get<int>(), releases = state(file)["releases"].get<int>();
      std::vector<std::string> args = {"click", std::to_string(ax), std::to_string(ay)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      must(args);
      EXPECT_TRUE(eventually([&] { return state(file)["releases"] == releases + 1; }, 5s)) << state(file).dump();
      EXPECT_EQ(state(file)["presses"], presses + 1);
      EXPECT_EQ(state(file)["press_button"], c.button);
      EXPECT_EQ(state(file)["press_mods"], c.mods) << state(file).dump();
    }
  }

  const auto last = [&] {
    const auto keys = state(gtk_file_)["key_events"];
    return keys.empty() ? json() : keys.back();
  };
  must({"focus", "--title", kGtkTitle});
  must({"key", "--hold", "600", "shift"});
  ASSERT_TRUE(eventually([&] { return last()[0] == "-Shift_L"; }, 5s)) << state(gtk_file_).dump();
  const auto keys = state(gtk_file_)["key_events"];
  const auto& down = keys[keys.size() - 2];
  EXPECT_EQ(down[0], "+Shift_L") << keys.dump();
  EXPECT_GE(last()[1].get<long>() - down[1].get<long>(), 550) << keys.dump();
}

// A key held by a run that is killed outright, with its process group, comes up long before the
// hold's end.
TEST_F(LinQuorlOnKde, AKeyHeldByAKilledRunComesUp) {
  const auto last = [&] {
    const auto keys = state(gtk_file_)["key_events"];
    return keys.empty() ? std::string() : keys.back()[0].get<std::string>();
  };
  must({"focus", "--title", kGtkTitle});
  const auto start = std::chrono::steady_clock::now();
  const pid_t run = session_->launch({session_->script("lin-quorl"), "key", "--hold", "10000", "alt"});
  ASSERT_TRUE(eventually([&] { return last() == "+Alt_L"; }, 8s)) << state(gtk_file_).dump();
  ::kill(-run, SIGKILL);
  EXPECT_TRUE(eventually([&] { return last() == "-Alt_L"; }, 5s)) << state(gtk_file_).dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "released only at the hold's end";
  session_->stop_client(run);
}

// KWin keeps a fake button down after the run that pressed it has gone: mouse down leaves it
// down (a press, no release), and mouse up of a later run releases it where it says.
TEST_F(LinQuorlOnKde, MouseDownStaysDownUntilMouseUp) {
  for (const auto& [title, file] : {std::pair{kQtTitle, qt_file_}, std::pair{kGtkTitle, gtk_file_}}) {
    SCOPED_TRACE(title);
    must({"focus", "--title", title});
    const auto [ax, ay] = centre(title, file, "area");
    const auto w = *window(title);
    const int presses = state(file)["presses"].get<int>(), releases = state(file)["releases"].get<int>();
    const RunResult down = lq({"mouse", "down", std::to_string(ax), std::to_string(ay), "--button", "right"});
    EXPECT_EQ(down.status, 0) << down.out << down.err;
    EXPECT_TRUE(eventually([&] { return state(file)["presses"] == presses + 1; }, 5s)) << state(file).dump();
    EXPECT_EQ(state(file)["press_button"], 3);
    // The run has ended; a release would come within the round trips of one.
    lq({"screen"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(state(file)["releases"], releases) << "let go when the run ended";
    must({"mouse", "up", std::to_string(ax + 20), std::to_string(ay + 10), "--button", "right"});
    EXPECT_TRUE(eventually([&] { return state(file)["releases"] == releases + 1; }, 5s)) << state(file).dump();
    EXPECT_EQ(state(file)["release"], json({ax + 20 - w["x"].get<int>(), ay + 10 - w["y"].get<int>()}));
  }
}

// The window list names the three clients with distinct ids; focus by id and by title makes
// each the active one, as KWin's own list then says; wait finds a window and times out on none.
TEST_F(LinQuorlOnKde, WindowsFocusAndWait) {
  std::set<std::string> ids;
  for (const char* title : {kQtTitle, kGtkTitle, kXtermTitle}) {
    const auto w = window(title);
    ASSERT_TRUE(w) << title << " missing from " << windows().dump();
    EXPECT_GT((*w)["pid"].get<long>(), 0);
    EXPECT_GT((*w)["width"].get<int>(), 0);
    ids.insert((*w)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  const RunResult apps = lq({"apps"});
  EXPECT_NE(apps.out.find("org.kelto.QtProbe"), std::string::npos) << apps.out << apps.err;
  for (const char* title : {kGtkTitle, kXtermTitle, kQtTitle}) {
    SCOPED_TRACE(title);
    must({"focus", (*window(title))["id"].get<std::string>()});
    EXPECT_TRUE((*window(title))["active"].get<bool>());
  }
  must({"focus", "--title", "GTK entry"});
  EXPECT_TRUE((*window(kGtkTitle))["active"].get<bool>());
  EXPECT_FALSE((*window(kQtTitle))["active"].get<bool>());

  const RunResult found = lq({"wait", "--title", "xterm", "--timeout", "5"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, (*window(kXtermTitle))["id"].get<std::string>() + "\n");
  const RunResult none = lq({"wait", "--title", "no such window", "--timeout", "1"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_EQ(lq({"focus", "--title", "no such window"}).status, 1);
}

// Screenshots of the screen and of one window decode to their sizes and show the window: its
// area's known colour where the window and the probe put it.
TEST_F(LinQuorlOnKde, ScreenshotsOfTheScreenAndOfAWindow) {
  must({"focus", "--title", kGtkTitle});
  const std::vector<int> colour{0x20, 0x80, 0xc0};
  const std::string screen_file = session_->out_dir() + "/screen.png";
  const auto [ax, ay] = centre(kGtkTitle, gtk_file_, "area");
  Png screen;
  // The window stands at its place once KWin's opening animation is over.
  EXPECT_TRUE(eventually(
      [&] {
        if (lq({"screenshot", "-o", screen_file}).status != 0) return false;
        screen = decode_png(read_file(screen_file));
        return screen.width == kScreenW && screen.height == kScreenH && screen.at(ax, ay) == colour;
      },
      10s))
      << screen.width << "x" << screen.height;
  for (const auto& [title, file] : {std::pair{kGtkTitle, gtk_file_}, std::pair{kQtTitle, qt_file_}}) {
    SCOPED_TRACE(title);
    const auto w = *window(title);
    must({"focus", w["id"].get<std::string>()});
    const std::string shot_file = session_->out_dir() + "/window.png";
    const RunResult r = lq({"screenshot", "--window", w["id"].get<std::string>(), "-o", shot_file, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png shot = decode_png(read_file(shot_file));
    EXPECT_EQ(shot.width, w["width"].get<int>());
    EXPECT_EQ(shot.height, w["height"].get<int>());
    const auto a = state(file)["widgets"]["area"];
    const int x = a[0].get<int>() + a[2].get<int>() / 2, y = a[1].get<int>() + a[3].get<int>() / 2;
    ASSERT_LT(x, shot.width);
    ASSERT_LT(y, shot.height);
    EXPECT_EQ(shot.at(x, y), colour);
  }
}

// Under a German layout, its own characters are typed as its keys (z and y swapped, ß, umlauts,
// AltGr's @ € µ and brackets), into Qt and through Xwayland; its dead keys are not characters.
// The user has a US and a German layout and has switched to the second: the keys are those of
// the layout in use.
TEST(TypingOnGermanKde, TypesTheLayoutsOwnCharactersExactly) {
  if (const std::string skip = needs(); !skip.empty()) GTEST_SKIP() << skip;
  KdeSession session(kScreenW, kScreenH, "us,de");
  const RunResult layout = session.as_user({"gdbus", "call", "--session", "--dest", "org.kde.keyboard", "--object-path",
                                            "/Layouts", "--method", "org.kde.KeyboardLayouts.setLayout", "1"});
  ASSERT_EQ(layout.status, 0) << layout.err;
  const std::string qt = session.out_dir() + "/qt.json", xterm = session.out_dir() + "/xterm.txt";
  session.launch_probe("qt", qt, kQtTitle);
  session.launch_xterm(xterm, kXtermTitle);
  auto lq = [&](const std::vector<std::string>& args) { return session.lin_quorl(args); };
  auto text_of = [&](const std::string& title) {
    return title == kQtTitle ? parse(read_file(qt)).value("text", "") : read_file(xterm);
  };
  ASSERT_TRUE(eventually([&] { return lq({"wait", "--title", kQtTitle}).status == 0 && lq({"wait", "--title", kXtermTitle}).status == 0 && exists(xterm); }, 30s));
  const std::string text = "Zy Stra\u00dfe \u00c4rger \u00f6lig \u00dcbel @\u20ac\u00b5\u00b2\u00b3\u00b0\u00a7{[]}\\|~<>";
  for (const char* title : {kQtTitle, kXtermTitle}) {
    SCOPED_TRACE(title);
    ASSERT_EQ(lq({"focus", "--title", title}).status, 0);
    const std::string before = text_of(title);
    const RunResult r = lq({"type", "--", text});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return text_of(title) == before + text; })) << text_of(title);
  }
  // ^ is a dead key there, no character: it goes through the clipboard, or with --no-clipboard
  // not at all.
  const RunResult dead = lq({"type", "--no-clipboard", "--", "a^b"});
  EXPECT_EQ(dead.status, 4) << dead.err;
  EXPECT_NE(dead.err.find("U+005E"), std::string::npos) << dead.err;
  const std::string before = text_of(kXtermTitle);
  const RunResult pasted = lq({"type", "--", "a^b"});
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_TRUE(eventually([&] { return text_of(kXtermTitle) == before + "a^b"; })) << text_of(kXtermTitle);
}

// The keymap's lookup: Shift for the second level, AltGr for the third, none for what the
// layout lacks, on a German layout (whose ^ and ` are dead keys, not characters).
TEST(KwinKeymap, FindsTheKeysOfALayout) {
  auto de = lin_quorl::kde::Keymap::from_names("de");
  ASSERT_TRUE(de) << de.error().text;
  auto sym = [](char32_t c) { return *lin_quorl::kde::Keymap::keysym_for(c); };
  EXPECT_EQ(de->stroke(sym(U'z')), (lin_quorl::kde::Stroke{21, {}}));       // where y is on a US keyboard
  EXPECT_EQ(de->stroke(sym(U'Z')), (lin_quorl::kde::Stroke{21, {42}}));     // Shift
  EXPECT_EQ(de->stroke(sym(U'\u00df')), (lin_quorl::kde::Stroke{12, {}}));  // ß
  EXPECT_EQ(de->stroke(sym(U'@')), (lin_quorl::kde::Stroke{16, {100}}));    // AltGr+q
  EXPECT_FALSE(de->stroke(sym(U'^')));
  EXPECT_FALSE(de->stroke(sym(U'\u65e5')));
  EXPECT_EQ(lin_quorl::kde::Keymap::keysym_for(U'\n'), XKB_KEY_Return);
  EXPECT_FALSE(lin_quorl::kde::Keymap::keysym_for(U'\x07'));
}

}  // namespace
}  // namespace kelto::testing
