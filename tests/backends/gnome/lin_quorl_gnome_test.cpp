// The built lin-quorl in a GNOME session: run as the compositor's user inside a headless Mutter
// on a private session bus, handed over to lin-quorl-bus, with the tests' GTK window and foot
// (running cat into a file) as clients, as a user runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "backends/button_holder.hpp"
#include "backends/png_decode.hpp"
#include "backends/gnome/gnome_session.hpp"
#include "gnome/desktop.hpp"
#include "gnome/keymap.hpp"
#include "gnome/locate.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280, kHeight = 800;
// Characters beyond ASCII, which the layout lacks (and Mutter would drop): pasted.
constexpr const char* kBeyond = "h\u00e9llo \u2713 \u03a9 \u65e5\u672c \U0001F600";
// Every printable ASCII character, those that need shift included.
constexpr const char* kAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

std::string needs() {
  if (!have("mutter") || !have("dbus-daemon") || !have("pipewire") || !have("wireplumber") || !have("foot") ||
      !have("gdbus") || run({"/usr/bin/python3", "-c", "import gi"}).status != 0)
    return "needs mutter, dbus-daemon, pipewire, wireplumber, foot, gdbus and python3-gi";
  return "";
}

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The box `find --json` prints for the probe's button; none when there is none.
std::optional<nlohmann::json> button_box(const GnomeSession& session, const std::string& app = "GnomeProbe") {
  const RunResult f = session.lin_quorl({"find", "--app", app, "--role", "push button", "--name", "Press me", "--json"});
  const auto doc = nlohmann::json::parse(f.out, nullptr, false);
  if (f.status != 0 || !doc.is_object() || !doc.contains("elements")) return std::nullopt;
  const auto& j = doc["elements"];
  if (!j.is_array() || j.size() != 1 || !j[0].contains("box")) return std::nullopt;
  if (j[0].contains("box_relative_to_window")) return std::nullopt;
  return j[0]["box"];
}

// click --element on the probe's button, then a click at the centre of the box that find
// prints: each raises the button's count by exactly one (read from `clicks`).
template <class Clicks>
void clicks_land(const GnomeSession& session, Clicks clicks, const std::string& app = "GnomeProbe") {
  const auto box = button_box(session, app);
  ASSERT_TRUE(box.has_value())
      << session.lin_quorl({"click", "--element", "--app", app, "--role", "push button", "--name", "Press me"}).err;
  int before = clicks();
  const RunResult r =
      session.lin_quorl({"click", "--element", "--app", app, "--role", "push button", "--name", "Press me"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return clicks() == before + 1; }, 5s)) << before << " then " << clicks();
  before = clicks();
  const int x = (*box)["x"].get<int>() + (*box)["width"].get<int>() / 2;
  const int y = (*box)["y"].get<int>() + (*box)["height"].get<int>() / 2;
  ASSERT_EQ(session.lin_quorl({"click", std::to_string(x), std::to_string(y)}).status, 0);
  EXPECT_TRUE(eventually([&] { return clicks() == before + 1; }, 5s)) << before << " then " << clicks();
  std::this_thread::sleep_for(300ms);  // no second click comes after
  EXPECT_EQ(clicks(), before + 1);
}

class LinQuorlOnGnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = needs();
    if (!skip_.empty()) return;
    try {
      session_ = std::make_unique<GnomeSession>(kWidth, kHeight);
      // A desktop with a keyboard and a mouse of its own, as users have; the foot suite keeps
      // the bare seat of a headless session.
      session_->hold_devices();
      gtk_file_ = session_->out_dir() + "/gtk.json";
      gtk_pid_ = session_->launch_gtk(gtk_file_);
      if (!eventually([] { return gtk()["widgets"].contains("area") && gtk()["window"] == nlohmann::json{kWidth, kHeight}; }, 20s))
        throw std::runtime_error("the GTK window did not report its widgets full screen: " + read_file(gtk_file_));
      // Mutter shows a new window growing and fading in, and points land in the growing window,
      // off its widgets' final places: the tests start once it stands, its area's colour reaching
      // exactly to the area's corners on the screen.
      const std::string shot = session_->out_dir() + "/settled.png";
      auto a = gtk()["widgets"]["area"];
      const int x0 = a[0].get<int>() + 1, y0 = a[1].get<int>() + 1;
      const int x1 = a[0].get<int>() + a[2].get<int>() - 2, y1 = a[1].get<int>() + a[3].get<int>() - 2;
      if (!eventually(
              [&] {
                if (session_->lin_quorl({"screenshot", "-o", shot}).status != 0) return false;
                const Png p = decode_png(read_file(shot));
                const std::vector<int> colour{0x20, 0x80, 0xc0};
                return p.width == kWidth && p.height == kHeight && p.at(x0, y0) == colour && p.at(x1, y1) == colour &&
                       p.at(x0, y0 - 3) != colour;
              },
              20s))
        throw std::runtime_error("the GTK window never stood still at its place");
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

  static RunResult lq(const std::vector<std::string>& args, int timeout_s = 30) {
    return session_->lin_quorl(args, timeout_s);
  }
  static void must(const std::vector<std::string>& args) {
    const RunResult r = lq(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
  }
  static nlohmann::json gtk() {
    auto text = read_file(gtk_file_);
    if (text.empty()) return nlohmann::json::object();
    try {
      return nlohmann::json::parse(text);
    } catch (...) {
      return nlohmann::json::object();
    }
  }
  // The centre of a widget of the full-screen window: screen coordinates.
  static std::pair<int, int> centre(const std::string& widget) {
    auto w = gtk()["widgets"][widget];
    return {w[0].get<int>() + w[2].get<int>() / 2, w[1].get<int>() + w[3].get<int>() / 2};
  }
  // Empties the entry (each test starts from an empty one).
  static void clear_entry() {
    must({"key", "ctrl+a", "BackSpace"});
    ASSERT_TRUE(eventually([] { return gtk()["entry"] == ""; })) << gtk().dump();
  }

  static inline std::unique_ptr<GnomeSession> session_;
  static inline std::string skip_, error_, gtk_file_;
  static inline pid_t gtk_pid_ = -1;
};

TEST_F(LinQuorlOnGnome, CheckNamesMutterAndWhatEachCommandCan) {
  const RunResult r = lq({"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok session: wayland (GNOME: Mutter 43)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok remote desktop: org.gnome.Mutter.RemoteDesktop"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("monitor 1280x800"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok keyboard commands: type, key"), std::string::npos) << r.out;
  const RunResult s = lq({"screen"});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("1280"), std::string::npos) << s.out;
  EXPECT_NE(r.out.find("ok pipewire: screen cast node"), std::string::npos) << r.out;
  // What GNOME does not offer says so with status 4, never a wrong answer.
  const RunResult f = lq({"focus", "--title", "kelto GNOME probe"});
  EXPECT_EQ(f.status, 4) << f.out << f.err;
  EXPECT_NE(f.err.find("GNOME"), std::string::npos) << f.err;
}

// Every run is a new remote-desktop session whose first events Mutter would drop: the first
// character arriving, run after run, shows that the session waits for its keyboard.
TEST_F(LinQuorlOnGnome, TypesEveryAsciiCharacterExactlyFromTheFirst) {
  clear_entry();
  must({"type", "--", kAscii});
  EXPECT_TRUE(eventually([] { return gtk()["entry"] == kAscii; })) << gtk()["entry"];
  for (const char* word : {"a", "Zz", "q"}) {
    clear_entry();
    must({"type", "--", word});
    EXPECT_TRUE(eventually([&] { return gtk()["entry"] == word; })) << gtk()["entry"] << " for " << word;
  }
}

// What the clipboard holds, or "(nothing)".
std::string shown(const std::optional<std::string>& held) { return held ? "\"" + *held + "\"" : "(nothing)"; }

// Text beyond the layout goes through the clipboard with ctrl+v (the entry's application is on
// the accessibility bus), mixed with typed ASCII, and the clipboard holds what it held before:
// nothing (as the session's fresh clipboard does, before any test has put text on it), or a text.
TEST_F(LinQuorlOnGnome, TypesTextBeyondTheLayoutAndRestoresTheClipboard) {
  const std::optional<std::string> kBefore[] = {std::nullopt, "held before \u2713"};
  for (const auto& before : kBefore) {
    SCOPED_TRACE("clipboard before: " + shown(before));
    clear_entry();
    if (before) session_->set_clipboard(*before);
    ASSERT_EQ(session_->clipboard(), before) << shown(session_->clipboard());
    const std::string text = std::string("a ") + kBeyond + " z";
    must({"type", "--", text});
    EXPECT_TRUE(eventually([&] { return gtk()["entry"] == text; })) << gtk().dump();
    // The restored text is taken up by the compositor a moment after the command: waited for.
    EXPECT_TRUE(eventually([&] { return session_->clipboard() == before; }, 3s)) << shown(session_->clipboard());
    // And it stays so: the pasted text does not come back once the command's session is gone.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session_->clipboard(), before) << shown(session_->clipboard());
  }
}

TEST_F(LinQuorlOnGnome, KeyCombinationsReachTheEntry) {
  clear_entry();
  must({"type", "hello world"});
  ASSERT_TRUE(eventually([] { return gtk()["entry"] == "hello world"; })) << gtk()["entry"];
  // ctrl+BackSpace deletes a word; Home, then shift+End selects all that is left, which Delete
  // removes. (A selection does not outlast the command on a headless seat: its keyboard leaves
  // with the command's session, and the entry loses the focus for that moment.)
  must({"key", "ctrl+BackSpace"});
  EXPECT_TRUE(eventually([] { return gtk()["entry"] == "hello "; })) << gtk()["keys"];
  must({"key", "Home", "shift+End", "Delete"});
  EXPECT_TRUE(eventually([] { return gtk()["entry"] == ""; })) << gtk()["keys"];
  auto keys = gtk()["keys"];
  EXPECT_NE(std::find(keys.begin(), keys.end(), "ctrl+BackSpace"), keys.end()) << keys;
  EXPECT_NE(std::find(keys.begin(), keys.end(), "shift+End"), keys.end()) << keys;
}

// A command killed with a key held (here a session that presses shift and goes away without
// releasing it) leaves nothing held: Mutter releases what a session's devices held when the
// session ends, which lin-quorl relies on for a signal it cannot catch.
TEST_F(LinQuorlOnGnome, AKeyHeldByAVanishedSessionIsReleased) {
  clear_entry();
  auto held = session_->as_user({"/usr/bin/python3", "-c",
      "from gi.repository import Gio, GLib\n"
      "import time\n"
      "RD='org.gnome.Mutter.RemoteDesktop'\n"
      "b=Gio.bus_get_sync(Gio.BusType.SESSION)\n"
      "s=b.call_sync(RD,'/org/gnome/Mutter/RemoteDesktop',RD,'CreateSession',None,None,0,5000).unpack()[0]\n"
      "b.call_sync(RD,s,RD+'.Session','Start',None,None,0,5000)\n"
      "def key(sym, down): b.call_sync(RD,s,RD+'.Session','NotifyKeyboardKeysym',GLib.Variant('(ub)',(sym,down)),None,0,5000)\n"
      "for i in range(4):\n"  // taps of x until the session's keyboard has reached the window
      "  key(0x78, True); key(0x78, False); time.sleep(0.3)\n"
      "key(0xffe1, True)\n"
      "time.sleep(0.3)\n"});
  ASSERT_EQ(held.status, 0) << held.err;
  auto keys = gtk()["keys"];
  ASSERT_FALSE(keys.empty());
  ASSERT_EQ(keys.back(), "Shift_L") << keys;  // the shift did reach the window, held
  must({"type", "ab"});
  EXPECT_TRUE(eventually([] {
    const std::string e = gtk()["entry"].get<std::string>();
    return e.size() >= 2 && e.substr(e.size() - 2) == "ab";
  })) << gtk()["entry"];
}

TEST_F(LinQuorlOnGnome, PointerClicksScrollsAndDragsAtScreenCoordinates) {
  const int clicks = gtk()["clicks"].get<int>();
  auto [bx, by] = centre("button");
  must({"click", std::to_string(bx), std::to_string(by)});
  EXPECT_TRUE(eventually([&] { return gtk()["clicks"] == clicks + 1; })) << gtk().dump();

  auto [ax, ay] = centre("area");
  must({"move", std::to_string(ax), std::to_string(ay)});
  const int scroll = gtk()["scroll"].get<int>();
  must({"scroll", "down", "3"});
  EXPECT_TRUE(eventually([&] { return gtk()["scroll"] == scroll + 3; })) << gtk().dump();
  must({"scroll", "up", "1"});
  EXPECT_TRUE(eventually([&] { return gtk()["scroll"] == scroll + 2; })) << gtk().dump();

  must({"drag", std::to_string(ax - 50), std::to_string(ay - 20), std::to_string(ax + 60), std::to_string(ay + 30)});
  EXPECT_TRUE(eventually([&] {
    return gtk()["press"] == nlohmann::json{ax - 50, ay - 20} && gtk()["release"] == nlohmann::json{ax + 60, ay + 30};
  })) << gtk().dump();
}

// The wheel sideways, a click with modifiers held (up again after it) and a key held for a time
// (down, then up no sooner than the time).
TEST_F(LinQuorlOnGnome, ScrollsSidewaysClicksWithModifiersAndHoldsAKey) {
  auto [ax, ay] = centre("area");
  const int scroll = gtk()["scroll_x"].get<int>();
  must({"scroll", "right", "3", std::to_string(ax), std::to_string(ay)});
  EXPECT_TRUE(eventually([&] { return gtk()["scroll_x"] == scroll + 3; }, 5s)) << gtk().dump();
  must({"scroll", "left", "1", std::to_string(ax), std::to_string(ay)});
  EXPECT_TRUE(eventually([&] { return gtk()["scroll_x"] == scroll + 2; }, 5s)) << gtk().dump();

  const struct {
    std::vector<std::string> args;
    nlohmann::json mods;
    int dx, button;
  } cases[] = {{{"--modifier", "ctrl+shift"}, {"shift", "ctrl"}, -40, 1},
               {{"--modifier", "alt", "--button", "right"}, {"alt"}, 10, 3},
               {{}, nlohmann::json::array(), 30, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[1]);
    const int presses = gtk()["presses"].get<int>(), releases = gtk()["releases"].get<int>();
    std::vector<std::string> args = {"click", std::to_string(ax + c.dx), std::to_string(ay)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    must(args);
    EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 1; }, 5s)) << gtk().dump();
    EXPECT_EQ(gtk()["presses"], presses + 1);
    EXPECT_EQ(gtk()["press"], nlohmann::json({ax + c.dx, ay}));
    EXPECT_EQ(gtk()["press_button"], c.button);
    EXPECT_EQ(gtk()["press_mods"], c.mods) << gtk().dump();
  }

  must({"key", "--hold", "600", "shift"});
  // The session's own first keys (a shift tapped, Num Lock) may come before or between: the
  // held shift's release is the last event once it has come, and its press the last before it.
  ASSERT_TRUE(eventually([&] {
    const auto k = gtk()["key_events"];
    return k.is_array() && !k.empty() && k.back()[0] == "-Shift_L";
  }, 5s)) << gtk().dump();
  const auto keys = gtk()["key_events"];
  const auto& up = keys[keys.size() - 1];
  std::size_t at = keys.size() - 1;
  while (at > 0 && keys[at - 1][0] != "+Shift_L") --at;
  ASSERT_GT(at, 0u) << keys.dump();
  const auto& down = keys[at - 1];
  EXPECT_GE(up[1].get<long>() - down[1].get<long>(), 550) << keys.dump();
}

// The runtime folder of the session's processes.
std::string runtime_dir(const GnomeSession& session) {
  for (const auto& kv : session.session_env()) {
    if (kv.starts_with("XDG_RUNTIME_DIR=")) return kv.substr(16);
  }
  return "";
}

// Mutter lets go of a run's devices when the run ends: a holder process keeps a button down
// between runs. A drag made of mouse down, a move of another run and mouse up; a second mouse
// down presses nothing more; the holder is gone once it has released, and one whose time runs
// out lets go by itself, the next mouse up saying so.
TEST_F(LinQuorlOnGnome, AHolderKeepsAButtonDownAcrossRuns) {
  auto [ax, ay] = centre("area");
  const auto xy = [&](int dx, int dy) { return std::vector<std::string>{std::to_string(ax + dx), std::to_string(ay + dy)}; };
  const auto run = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return lq(args);
  };
  int presses = gtk()["presses"].get<int>(), releases = gtk()["releases"].get<int>();
  RunResult r = run({"mouse", "down"}, xy(-60, -30));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return gtk()["presses"] == presses + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["press"], nlohmann::json({ax - 60, ay - 30}));
  const auto holders = button_holders(runtime_dir(*session_));
  ASSERT_EQ(holders.size(), 1u);
  r = run({"move"}, xy(40, 20));
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"mouse", "down"}, {});  // held already: nothing more is pressed
  EXPECT_EQ(r.status, 0) << r.err;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gtk()["releases"], releases) << gtk().dump();
  EXPECT_EQ(gtk()["presses"], presses + 1) << gtk().dump();
  r = run({"mouse", "up"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["release"], nlohmann::json({ax + 40, ay + 20}));
  EXPECT_TRUE(eventually([&] { return gone(holders[0]); }, 5s));
  // Nothing is down: a release releases nothing and says nothing, as under X11.
  r = run({"mouse", "up"}, xy(5, 5));
  EXPECT_EQ(r.status, 0) << r.err;

  // A release at a point, of the button pressed; then a holder left to its deadline.
  presses = gtk()["presses"].get<int>(), releases = gtk()["releases"].get<int>();
  r = run({"mouse", "down", "--button", "right"}, xy(-20, 10));
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"mouse", "up", "--button", "right"}, xy(30, -10));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["press_button"], 3);
  EXPECT_EQ(gtk()["press"], nlohmann::json({ax - 20, ay + 10}));
  EXPECT_EQ(gtk()["release"], nlohmann::json({ax + 30, ay - 10}));
  const auto start = std::chrono::steady_clock::now();
  r = run({"mouse", "down", "--timeout", "2"}, xy(0, 0));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto timed = button_holders(runtime_dir(*session_));
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_TRUE(eventually([&] { return gone(timed[0]); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 2; }, 5s)) << gtk().dump();
  const RunResult late = run({"mouse", "up"}, xy(10, 10));
  EXPECT_EQ(late.status, 1) << late.err;
  EXPECT_NE(late.err.find("released at its deadline"), std::string::npos) << late.err;
  EXPECT_EQ(lq({"mouse", "up"}).status, 0) << "told once";

  // SIGTERM (a log-out, keltod's unit stopped) makes it let go and end in order, whichever of its
  // threads the signal comes to: its socket goes with it.
  releases = gtk()["releases"].get<int>();
  r = run({"mouse", "down"}, xy(0, 0));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ended = button_holders(runtime_dir(*session_));
  ASSERT_EQ(ended.size(), 1u);
  ::kill(ended[0], SIGTERM);
  EXPECT_TRUE(eventually([&] { return gone(ended[0]); }, 10s));
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(holder_sockets(runtime_dir(*session_)), std::vector<std::string>{});
}

// A key held by a run that is killed outright, with its process group, comes up.
TEST_F(LinQuorlOnGnome, AKeyHeldByAKilledRunComesUp) {
  const auto last = [] {
    const auto keys = gtk()["key_events"];
    return keys.empty() ? std::string() : keys.back()[0].get<std::string>();
  };
  const auto start = std::chrono::steady_clock::now();
  const pid_t run = session_->launch({session_->script("lin-quorl"), "key", "--hold", "10000", "alt"});
  ASSERT_TRUE(eventually([&] { return last() == "+Alt_L"; }, 8s)) << gtk().dump();
  ::kill(-run, SIGKILL);
  EXPECT_TRUE(eventually([&] { return last() == "-Alt_L"; }, 5s)) << gtk().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "released only at the hold's end";
  session_->stop_client(run);
}

// The screen through the screen-cast stream and PipeWire: the window's area in its known colour
// where the window places it, the same picture to a file and as base64.
TEST_F(LinQuorlOnGnome, ScreenshotHasTheKnownPixelsWhereTheWindowPutsThem) {
  const std::string file = session_->out_dir() + "/shot.png";
  auto [ax, ay] = centre("area");
  // Mutter fades a new window in: the colour is exact once that is over.
  Png shot;
  ASSERT_TRUE(eventually([&] {
    if (lq({"screenshot", "-o", file}).status != 0) return false;
    shot = decode_png(read_file(file));
    return shot.width == kWidth && shot.height == kHeight && shot.at(ax, ay) == std::vector<int>{0x20, 0x80, 0xc0};
  })) << "the area's colour never showed";
  auto a = gtk()["widgets"]["area"];
  EXPECT_EQ(shot.at(a[0].get<int>() + 2, a[1].get<int>() + 2), (std::vector<int>{0x20, 0x80, 0xc0}));
  // Above the area is the button, not the area's colour.
  EXPECT_NE(shot.at(ax, a[1].get<int>() - 10), (std::vector<int>{0x20, 0x80, 0xc0}));
  const RunResult b = lq({"screenshot", "--base64"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out.substr(0, 4), "iVBO");  // a PNG's signature in base64
  // A window by its title: its own pixels, cast by Mutter (GNOME tells no client where it is),
  // the button above the area where the window drew them.
  const std::string one = session_->out_dir() + "/window.png";
  must({"screenshot", "--title", "GNOME probe", "-o", one});
  const Png w = decode_png(read_file(one));
  EXPECT_EQ(w.width, kWidth);
  EXPECT_EQ(w.height, kHeight);
  if (w.width == kWidth && w.height == kHeight) {
    EXPECT_EQ(w.at(ax, ay), (std::vector<int>{0x20, 0x80, 0xc0}));
    EXPECT_NE(w.at(ax, a[1].get<int>() - 10), (std::vector<int>{0x20, 0x80, 0xc0}));
  }
  const RunResult none = lq({"screenshot", "--title", "no such window", "-o", one});
  EXPECT_EQ(none.status, 1) << none.err;
}

// GNOME tells no client where a window is: the focused window is found on the screen by its own
// picture, so that boxes are where the button shows and clicks land there.
TEST_F(LinQuorlOnGnome, ClicksOnAnElementLandOnIt) {
  clicks_land(*session_, [] { return gtk()["clicks"].get<int>(); });
}

// Windows come from the accessibility bus: the GTK window by title and application, active and
// full screen; wait finds it, and gives up on a window that never comes.
TEST_F(LinQuorlOnGnome, ListsAndWaitsForWindowsFromTheAccessibilityBus) {
  // No ids and no places: GNOME gives a client neither, and the list says so rather than
  // giving every window the same id and the screen's corner.
  const RunResult w = lq({"windows"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.out.find("- * " + std::to_string(gtk_pid_) + " -1 org.kelto.GnomeProbe 1280x800+?+? kelto GNOME probe"),
            std::string::npos)
      << w.out;
  const RunResult j = lq({"windows", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  const auto list = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(list.is_array() && !list.empty()) << j.out;
  for (const auto& win : list) {
    EXPECT_TRUE(win["id"].is_null() && win["x"].is_null() && win["y"].is_null()) << j.out;
  }
  const RunResult c = lq({"check"});
  EXPECT_NE(c.out.find("not window ids: windows on GNOME come from the accessibility bus and have no ids"),
            std::string::npos)
      << c.out;
  const RunResult shot = lq({"screenshot", "--window", "0x00000001", "--base64"});
  EXPECT_EQ(shot.status, 4) << shot.err;
  const RunResult a = lq({"apps"});
  EXPECT_NE(a.out.find("org.kelto.GnomeProbe"), std::string::npos) << a.out;
  // tree without --app shows the window that windows marks active.
  const RunResult t = lq({"tree", "--json", "--depth", "1"});
  ASSERT_EQ(t.status, 0) << t.err;
  const auto tree = nlohmann::json::parse(t.out, nullptr, false);
  EXPECT_EQ(tree.value("pid", -1L), gtk_pid_) << t.out;
  ASSERT_EQ(tree["windows"].size(), 1u) << t.out;
  EXPECT_EQ(tree["windows"][0].value("name", ""), "kelto GNOME probe") << t.out;
  EXPECT_EQ(lq({"wait", "--title", "GNOME probe", "--timeout", "5"}).status, 0);
  EXPECT_EQ(lq({"wait", "--class", "org.kelto.gnomeprobe", "--timeout", "5"}).status, 0);
  const auto start = std::chrono::steady_clock::now();
  const RunResult none = lq({"wait", "--title", "no such window", "--timeout", "1"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// An application that does not answer on the accessibility bus (stopped) is left out: the
// window list, tree and find answer with the other application's, and name the stopped one; a
// command naming the other never waits on it.
TEST_F(LinQuorlOnGnome, AStoppedApplicationIsLeftOutOfTheWindowListAndTheElements) {
  const std::string probe = session_->out_dir() + "/probe_app.py";
  std::filesystem::copy_file(source_dir() + "/tests/backends/atspi/probe_app.py", probe,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(probe.c_str(), 0644);
  const pid_t live = session_->launch({"/usr/bin/python3", probe, "gtk3", "Live probe", "--name", "probe-live"},
                                      {"GDK_BACKEND=wayland"});
  ASSERT_TRUE(eventually([] { return lq({"find", "--app", "probe-live", "--role", "push button"}).status == 0; }, 20s));
  // The new window takes the focus.
  ASSERT_TRUE(eventually([] { return lq({"windows"}).out.find(" * ") != std::string::npos &&
                                     lq({"windows"}).out.find("Live probe") != std::string::npos; }, 10s));
  ASSERT_EQ(::kill(gtk_pid_, SIGSTOP), 0);
  const std::string pid = "(pid " + std::to_string(gtk_pid_) + "), which did not answer within 3 s";
  auto timed = [](const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    RunResult r = lq(args, 60);
    return std::pair{r, std::chrono::steady_clock::now() - start};
  };
  const auto [found, found_took] = timed({"find", "--app", "probe-live", "--role", "push button", "--name", "Press me"});
  const auto [windows, windows_took] = timed({"windows"});
  const auto [tree, tree_took] = timed({"tree", "--json", "--depth", "1"});
  ::kill(gtk_pid_, SIGCONT);
  ::kill(live, SIGTERM);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_LT(found_took, 1s);
  EXPECT_EQ(windows.status, 0) << windows.err;
  EXPECT_NE(windows.out.find("Live probe"), std::string::npos) << windows.out;
  EXPECT_EQ(windows.out.find("kelto GNOME probe"), std::string::npos) << windows.out;
  EXPECT_NE(windows.err.find(pid), std::string::npos) << windows.err;
  EXPECT_LT(windows_took, 10s);
  ASSERT_EQ(tree.status, 0) << tree.err;
  const auto t = nlohmann::json::parse(tree.out, nullptr, false);
  EXPECT_EQ(t.value("app", ""), "probe-live") << tree.out;
  EXPECT_LT(tree_took, 10s);
}

// Whether foot, running cat into `file`, takes typed keys: it is when a dot typed into it arrives
// (its window may map and take the keyboard after its shell has made the file).
bool foot_ready(const GnomeSession& session, const std::string& file) {
  if (!eventually([&] { return exists(file); }, 20s)) return false;
  for (int i = 0; i < 20; ++i) {
    if (session.lin_quorl({"type", "."}).status != 0) return false;
    if (eventually([&] { return !read_file(file).empty(); }, 1s)) return true;
  }
  return false;
}

// foot is a client of its own kind (no GTK): a terminal running cat into a file receives the
// same characters, the line's end included.
TEST(LinQuorlOnGnomeTerminal, TypesEveryAsciiCharacterIntoFoot) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  GnomeSession session(kWidth, kHeight);
  const std::string file = session.out_dir() + "/foot.txt";
  session.launch_foot(file, "kelto foot probe", "kelto-foot");
  ASSERT_TRUE(foot_ready(session, file)) << session.log();
  const std::string before = read_file(file);
  const RunResult r = session.lin_quorl({"type", "--", std::string(kAscii) + "\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return read_file(file) == before + kAscii + "\n"; })) << read_file(file);
  // foot is not on the accessibility bus, and GNOME tells no other client of its window: the
  // list leaves it out and says so, in JSON too.
  const RunResult w = session.lin_quorl({"windows", "--json"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out.find("kelto foot probe"), std::string::npos) << w.out;
  EXPECT_TRUE(nlohmann::json::accept(w.out)) << w.out;
  EXPECT_NE(w.err.find("lin-quorl: note: windows come from the accessibility bus"), std::string::npos) << w.err;
  // Beyond the layout, pasted with the terminal's ctrl+shift+v: foot is not on the accessibility bus.
  session.set_clipboard("held before");
  const std::string more = read_file(file);
  const RunResult p = session.lin_quorl({"type", "--", std::string(kBeyond) + "\n"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(eventually([&] { return read_file(file) == more + kBeyond + "\n"; })) << read_file(file);
  // Offered again as the command ends, and taken up by the compositor's clipboard a moment later.
  EXPECT_TRUE(eventually([&] { return session.clipboard() == "held before"; })) << shown(session.clipboard());
}

// A headless seat has no pointer of its own: each run brings one, which every client must take up
// before the run's events reach it. Forty clicks in a row on an idle GTK window each arrive, or
// the test fails.
TEST(LinQuorlOnGnomeBareSeat, EveryClickOfFortyArrives) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  GnomeSession session(kWidth, kHeight);
  const std::string state = session.out_dir() + "/gtk.json";
  session.launch_gtk(state);
  auto gtk = [&] {
    try {
      return nlohmann::json::parse(read_file(state));
    } catch (...) {
      return nlohmann::json::object();
    }
  };
  ASSERT_TRUE(eventually([&] { return gtk()["widgets"].contains("button") && gtk()["window"] == nlohmann::json{kWidth, kHeight}; }, 20s))
      << read_file(state);
  // Mutter grows a new window into place: the clicks start once the button has taken one.
  auto b = gtk()["widgets"]["button"];
  const std::string x = std::to_string(b[0].get<int>() + b[2].get<int>() / 2);
  const std::string y = std::to_string(b[1].get<int>() + b[3].get<int>() / 2);
  ASSERT_TRUE(eventually([&] { return session.lin_quorl({"click", x, y}).status == 0 && gtk()["clicks"].get<int>() > 0; }, 20s))
      << session.log();
  for (int i = 0; i < 40; ++i) {
    // Idle, as a window is between a user's clicks.
    std::this_thread::sleep_for(200ms);
    const int before = gtk()["clicks"].get<int>();
    const RunResult r = session.lin_quorl({"click", x, y});
    ASSERT_EQ(r.status, 0) << "click " << i << ": " << r.err;
    ASSERT_TRUE(eventually([&] { return gtk()["clicks"].get<int>() == before + 1; }, 5s))
        << "click " << i << " reported done but never arrived: " << gtk().dump();
  }
}

// Windows where Mutter places them, away from the screen's corner, one without decorations and
// one that draws its own title bar and shadow: the button's box is on the screen where it shows,
// clicks land there, and a screenshot of the window is of its frame, its shadow left out. A
// window that is not focused cannot be found (Mutter casts only the focused one): click
// --element refuses (status 4, saying why) rather than clicking beside the button.
TEST(LinQuorlOnGnomePlaced, BoxesOfPlacedWindowsAreOnTheScreen) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  GnomeSession session(kWidth, kHeight);
  session.hold_devices();
  struct Window {
    const char* name;
    std::string app, title;
    bool shadow;
  };
  const Window windows[] = {
      {"undecorated", "org.kelto.Plain", "plain probe", false},
      {"decorated", "org.kelto.Framed", "framed probe", true},
  };
  std::string first;
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    const std::string& app = w.app;
    std::vector<std::string> args{"--size", "600", "400", "--app-id", w.app, "--title", w.title};
    if (w.shadow) args.push_back("--decorated");
    const std::string state = session.out_dir() + "/" + w.name + ".json";
    auto gtk = [&] {
      try {
        return nlohmann::json::parse(read_file(state));
      } catch (...) {
        return nlohmann::json::object();
      }
    };
    session.launch_gtk(state, args);
    ASSERT_TRUE(eventually([&] { return gtk()["widgets"].contains("button"); }, 20s)) << read_file(state);
    // Mutter grows a new window into place: the test starts once its box stands still.
    std::optional<nlohmann::json> box, last;
    ASSERT_TRUE(eventually([&] {
      last = box;
      box = button_box(session, app);
      return box && last && *box == *last;
    }, 20s)) << session.lin_quorl({"click", "--element", "--app", app, "--role", "push button"}).err;
    EXPECT_GT((*box)["x"].get<int>(), 0) << box->dump();
    EXPECT_GT((*box)["y"].get<int>(), 34) << box->dump();
    clicks_land(session, [&] { return gtk()["clicks"].get<int>(); }, app);

    const std::string file = session.out_dir() + "/" + w.name + ".png";
    const RunResult shot = session.lin_quorl({"screenshot", "--title", w.title, "-o", file});
    ASSERT_EQ(shot.status, 0) << shot.err;
    const Png png = decode_png(read_file(file));
    if (w.shadow) {
      EXPECT_LT(png.width, 600 + 40) << "the shadow is in the picture";
      EXPECT_GE(png.width, 600);
    } else {
      EXPECT_EQ(png.width, 600);
      EXPECT_EQ(png.height, 400);
    }
    if (first.empty()) first = app;
  }
  // The first window is no longer the focused one.
  const RunResult r = session.lin_quorl({"click", "--element", "--app", first, "--role", "push button"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("only the focused window"), std::string::npos) << r.err;
}

// A picture of `w` x `h` pixels, each of the colour `at(x, y)` gives.
template <class Colour>
lin_quorl::x11::RgbImage picture(int w, int h, Colour at) {
  lin_quorl::x11::RgbImage img{w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<std::uint8_t, 3> c = at(x, y);
      img.rgb.insert(img.rgb.end(), c.begin(), c.end());
    }
  }
  return img;
}

// The screen: a dark gradient with one or two copies of an 80 x 100 window pasted on it, whose
// pixels all differ; the window's cast, with a 10-pixel black shadow around it for `shadow`.
constexpr int kCastW = 80, kCastH = 100;
std::array<std::uint8_t, 3> window_colour(int x, int y) {
  return {static_cast<std::uint8_t>(40 + x * 2), static_cast<std::uint8_t>(40 + y * 2), 200};
}

TEST(LocateWindow, FoundAtTheOnePlaceItShowsWholeOrNotAtAll) {
  using lin_quorl::gnome::locate_surface;
  const auto screen_with = [](std::vector<std::pair<int, int>> at, int blink_row = -1) {
    return picture(320, 200, [&](int x, int y) -> std::array<std::uint8_t, 3> {
      for (auto [ax, ay] : at) {
        if (x >= ax && x < ax + kCastW && y >= ay && y < ay + kCastH) {
          if (y - ay == blink_row && x - ax == 30) return {0, 0, 0};  // a text cursor that blinked
          return window_colour(x - ax, y - ay);
        }
      }
      return {static_cast<std::uint8_t>(x / 4), static_cast<std::uint8_t>(y / 4), 30};
    });
  };
  const auto cast = [](int shadow) {
    return picture(kCastW + 2 * shadow, kCastH + 2 * shadow, [&](int x, int y) -> std::array<std::uint8_t, 3> {
      if (x < shadow || y < shadow || x >= kCastW + shadow || y >= kCastH + shadow) return {0, 0, 0};
      return window_colour(x - shadow, y - shadow);
    });
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> at;
    int shadow, blink_row;
    std::optional<std::pair<int, int>> want;  // the surface's corner
  };
  const Case cases[] = {
      {"one window", {{100, 70}}, 0, -1, std::pair{100, 70}},
      {"its shadow left out", {{100, 70}}, 10, -1, std::pair{90, 60}},
      {"a row that changed between the pictures", {{100, 70}}, 0, 25, std::pair{100, 70}},
      {"two copies", {{20, 20}, {200, 90}}, 0, -1, std::nullopt},
      {"partly off the screen", {{290, 70}}, 0, -1, std::nullopt},
      {"not on the screen", {}, 0, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = locate_surface(screen_with(c.at, c.blink_row), cast(c.shadow));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ((std::pair{got->x, got->y}), *c.want);
    }
  }
  // A cast that is all black shows no window, and the cast's frame leaves its shadow out.
  EXPECT_FALSE(lin_quorl::gnome::drawn_box(picture(40, 40, [](int, int) { return std::array<std::uint8_t, 3>{}; })));
  const auto box = lin_quorl::gnome::drawn_box(cast(10));
  ASSERT_TRUE(box);
  EXPECT_EQ((std::array{box->x, box->y, box->width, box->height}), (std::array{10, 10, kCastW, kCastH}));
}

TEST(MutterRelease, ToldFromTheLibraryTheCompositorMaps) {
  const struct {
    const char* maps;
    const char* release;
  } kCases[] = {
      {"7f00-7f10 r-xp 0 08:01 1 /usr/lib/x86_64-linux-gnu/libmutter-11.so.0.0.0\n", "43"},
      {"7f00-7f10 r-xp 0 08:01 1 /usr/lib64/libmutter-15.so.0\n", "47"},
      {"7f00-7f10 r-xp 0 08:01 1 /usr/lib/mutter-11/libmutter-cogl-11.so.0\n", ""},
      {"7f00-7f10 r-xp 0 08:01 1 /usr/lib/libmutter-.so\n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(lin_quorl::gnome::mutter_release(c.maps), c.release) << c.maps;
}

// Under a German layout, applied by GNOME Shell from the user's input sources: what the layout
// has is typed, shifted and AltGr characters included; what it has only as dead keys (^ `) or not
// at all is pasted; each arrives exactly, in the GTK window and in foot.
TEST(LinQuorlOnGnomeGerman, EveryCharacterArrivesExactly) {
  if (auto why = needs(); !why.empty()) GTEST_SKIP() << why;
  if (!have("gnome-shell")) GTEST_SKIP() << "needs gnome-shell";
  GnomeSession session(kWidth, kHeight, "de");
  session.hold_devices();  // a desktop's own keyboard and mouse, as a German user's desktop has
  // On the layout, at its first three levels: y and z trade places, @ € { | ~ \\ are AltGr's.
  const std::string on_layout = "Zoey & Yuri: @ \u20ac {[()]} | ~ \\ <> \u00e4\u00f6\u00fc\u00df \"q\" 10% $#";
  const std::string texts[] = {on_layout, kAscii, kBeyond};

  const std::string state = session.out_dir() + "/gtk.json";
  session.launch_gtk(state);
  auto gtk = [&] {
    try {
      return nlohmann::json::parse(read_file(state));
    } catch (...) {
      return nlohmann::json::object();
    }
  };
  ASSERT_TRUE(eventually([&] { return gtk()["widgets"].contains("area"); }, 30s)) << session.log();
  for (const auto& text : texts) {
    ASSERT_EQ(session.lin_quorl({"key", "ctrl+a", "BackSpace"}).status, 0);
    ASSERT_TRUE(eventually([&] { return gtk()["entry"] == ""; })) << gtk()["entry"];
    const std::size_t keys = gtk()["keys"].size();
    const RunResult r = session.lin_quorl({"type", "--", text});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return gtk()["entry"] == text; })) << gtk()["entry"] << " for " << text;
    if (text == on_layout) {
      // Typed key by key, not pasted.
      const auto all = gtk()["keys"];
      std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(keys), all.end());
      for (const char* k : {"at", "EuroSign", "braceleft", "adiaeresis", "y", "shift+Z"}) {
        EXPECT_NE(std::find(got.begin(), got.end(), k), got.end()) << k << " in " << nlohmann::json(got);
      }
      EXPECT_EQ(std::find(got.begin(), got.end(), "ctrl+v"), got.end()) << nlohmann::json(got) << r.err;
    }
  }

  const std::string file = session.out_dir() + "/foot.txt";
  session.launch_foot(file, "kelto foot probe", "kelto-foot");
  ASSERT_TRUE(foot_ready(session, file)) << session.log();
  for (const auto& text : texts) {
    const std::string before = read_file(file);
    const RunResult r = session.lin_quorl({"type", "--", text + "\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return read_file(file) == before + text + "\n"; })) << read_file(file);
  }
}

// Which characters Mutter's virtual keyboard types as themselves, per layout: the first three
// levels of the active group only; with several groups, only what every group types.
TEST(MutterKeymap, TypesWhatEveryGroupHasInItsFirstThreeLevels) {
  const struct {
    const char* layout;
    char32_t c;
    bool types;
  } kCases[] = {
      {"us", U'a', true},  {"us", U'@', true},  {"us", U'^', true},  {"us", U'~', true},
      {"us", U'\u00e4', false}, {"us", U'\u00e9', false},
      {"de", U'z', true},  {"de", U'@', true},  {"de", U'{', true},  {"de", U'|', true},
      {"de", U'\u20ac', true}, {"de", U'\u00e4', true},
      {"de", U'\u00b0', false},  // first on 0's fourth level, though shift gives it on ^'s key
      {"de", U'^', false},  // dead keys on a German layout
      {"de", U'`', false},  {"de", U'\u00e9', false}, {"de", U'\u00a4', false},  // level 4 (shift+AltGr)
      {"de,us", U'@', true}, {"de,us", U'^', false}, {"de,us", U'\u00e4', false},
  };
  for (const auto& c : kCases) {
    auto k = lin_quorl::gnome::Keymap::from_names(c.layout);
    ASSERT_TRUE(k) << c.layout << ": " << k.error().text;
    EXPECT_EQ(k->types(xkb_utf32_to_keysym(c.c)), c.types) << c.layout << " U+" << std::hex << static_cast<unsigned>(c.c);
  }
  EXPECT_FALSE(lin_quorl::gnome::Keymap::from_text("xkb_keymap { not a keymap"));
}

}  // namespace
}  // namespace kelto::testing
