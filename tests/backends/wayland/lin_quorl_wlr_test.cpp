// The built lin-quorl in a wlroots session: run as the compositor's user inside a headless sway,
// with foot (running cat into a file) and the tests' GTK window as clients, as a user runs it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "backends/button_holder.hpp"
#include "backends/png_decode.hpp"
#include "backends/linux/x_session.hpp"
#include "backends/wayland/sway_session.hpp"
#include "common/mcp_client.hpp"
#include "exec/drive_auth.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// One line of `windows`: "ID * PID DESKTOP CLASS WxH+X+Y TITLE".
struct Line {
  std::string id, active, pid, desktop, klass, geometry, title;
};
std::vector<Line> windows_of(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream f(text);
    Line l;
    f >> l.id >> l.active >> l.pid >> l.desktop >> l.klass >> l.geometry;
    std::getline(f >> std::ws, l.title);
    lines.push_back(l);
  }
  return lines;
}

class LinQuorlOnSway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("sway") || !have("foot") || run({"/usr/bin/python3", "-c", "import gi"}).status != 0) {
      skip_ = "needs sway, foot and python3-gi";
      return;
    }
    try {
      session_ = std::make_unique<SwaySession>(kWidth, kHeight);
      foot_file_ = session_->out_dir() + "/foot.txt";
      gtk_file_ = session_->out_dir() + "/gtk.json";
      foot_pid_ = session_->launch_foot(foot_file_, kFootTitle, kFootId);
      session_->wait_window(kFootId);
      gtk_pid_ = session_->launch_gtk(gtk_file_);
      session_->wait_window(kGtkId);
      if (!eventually([] { return !gtk().is_null() && gtk()["widgets"].contains("area"); }))
        throw std::runtime_error("the GTK window did not report its widgets");
    } catch (const std::exception& e) {
      skip_ = std::string("the session did not start: ") + e.what();
      session_.reset();
    }
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override {
    if (skip_.starts_with("needs")) GTEST_SKIP() << skip_;
    ASSERT_TRUE(session_) << skip_;
  }

  static RunResult lq(const std::vector<std::string>& args, bool ipc = true) { return session_->lin_quorl(args, ipc); }
  static void must(const std::vector<std::string>& args) {
    const RunResult r = lq(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  static nlohmann::json gtk() {
    auto text = read_file(gtk_file_);
    if (text.empty()) return nullptr;
    try {
      return nlohmann::json::parse(text);
    } catch (...) {
      return nullptr;
    }
  }
  // The centre of a GTK widget in layout coordinates.
  static std::pair<int, int> centre(const std::string& widget) {
    auto rect = session_->window_rect(kGtkId);
    auto w = gtk()["widgets"][widget];
    return {rect[0] + w[0].get<int>() + w[2].get<int>() / 2, rect[1] + w[1].get<int>() + w[3].get<int>() / 2};
  }
  static const Line* line_of(const std::vector<Line>& lines, const std::string& klass) {
    for (const auto& l : lines)
      if (l.klass == klass) return &l;
    return nullptr;
  }

  static inline std::unique_ptr<SwaySession> session_;
  static inline std::string skip_;
  static inline pid_t foot_pid_ = -1, gtk_pid_ = -1;
  static inline std::string foot_file_, gtk_file_;
};

TEST_F(LinQuorlOnSway, CheckAndAboutNameTheCompositorAndWhatEachCommandCan) {
  const RunResult check = lq({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  for (const std::string line :
       {"ok display: wayland-1 reachable (sway, pid ", "ok virtual keyboard: zwp_virtual_keyboard_manager_v1\n",
        "ok virtual pointer: zwlr_virtual_pointer_manager_v1\n", "ok screen copy: zwlr_screencopy_manager_v1\n",
        "ok window list: zwlr_foreign_toplevel_manager_v1\n", "ok session: wayland (wlroots: sway)\n",
        "ok screen commands: screen\n", "pointer commands: move, click, scroll, drag; not cursor: ",
        "ok keyboard commands: type, key\n", "ok window commands: windows, apps, focus, wait, window ids\n",
        "ok capture commands: screenshot\n"}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
  }
  const RunResult about = lq({"about"});
  ASSERT_EQ(about.status, 0) << about.err;
  EXPECT_NE(about.out.find("session: wayland (wlroots: sway)\n"), std::string::npos) << about.out;
  EXPECT_NE(about.out.find("screen: 1024x768\n"), std::string::npos) << about.out;
  const RunResult cursor = lq({"cursor"});
  EXPECT_EQ(cursor.status, 4) << cursor.err;

  // Without sway's IPC socket windows have no ids and no geometry: what needs them is refused
  // with the reason, the rest works.
  const RunResult plain = lq({"check"}, false);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("warn window commands: windows, apps, focus, wait; not window ids: window ids need sway's "
                           "IPC socket (SWAYSOCK is not set)"),
            std::string::npos)
      << plain.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"focus", "0x1"},
                                              {"screenshot", "--window", "0x1", "--base64"},
                                              {"screenshot", "--title", "GTK probe", "--base64"}}) {
    const RunResult r = lq(args, false);
    EXPECT_EQ(r.status, 4) << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("SWAYSOCK is not set"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const RunResult by_title = lq({"focus", "--title", "GTK probe"}, false);
  EXPECT_EQ(by_title.status, 0) << by_title.err;
  const RunResult by_class = lq({"wait", "--class", kFootId, "--timeout", "2"}, false);
  EXPECT_EQ(by_class.status, 0) << by_class.err;
}

TEST_F(LinQuorlOnSway, TypesExactlyIntoFoot) {
  must({"focus", "--title", kFootTitle});
  const std::size_t before = read_file(foot_file_).size();
  const std::string text = "héllo wörld € 日本 😀";
  must({"type", text});
  std::string got;
  eventually([&] {
    got = read_file(foot_file_).substr(before);
    return got.size() >= text.size();
  });
  std::this_thread::sleep_for(100ms);  // anything more than the text arrives too
  EXPECT_EQ(read_file(foot_file_).substr(before), text);
}

TEST_F(LinQuorlOnSway, KeyAndClickReachTheGtkWindow) {
  // The class in any case.
  must({"focus", "--class", "ORG.KELTO.PROBE"});
  must({"key", "ctrl+a"});
  must({"type", "old text"});
  ASSERT_TRUE(eventually([] { return gtk()["entry"] == "old text"; }, 5s)) << gtk().dump();
  must({"key", "ctrl+a"});
  must({"type", "new"});
  EXPECT_TRUE(eventually([] { return gtk()["entry"] == "new"; }, 5s)) << gtk().dump();

  const int clicks = gtk()["clicks"].get<int>();
  auto [x, y] = centre("button");
  must({"click", std::to_string(x), std::to_string(y)});
  EXPECT_TRUE(eventually([&] { return gtk()["button"] == "Pressed " + std::to_string(clicks + 1); }, 5s))
      << gtk().dump();
}

// The wheel turns sideways at a point through the virtual pointer.
TEST_F(LinQuorlOnSway, ScrollsSideways) {
  auto [ax, ay] = centre("area");
  const int before = gtk().value("scroll_x", 0);
  must({"scroll", "right", "3", std::to_string(ax), std::to_string(ay)});
  EXPECT_TRUE(eventually([&] { return gtk().value("scroll_x", 0) == before + 3; }, 5s)) << gtk().dump();
  must({"scroll", "left", "1", std::to_string(ax), std::to_string(ay)});
  EXPECT_TRUE(eventually([&] { return gtk().value("scroll_x", 0) == before + 2; }, 5s)) << gtk().dump();
}

// On a seat without a pointer of its own, with sway's IPC socket or without it, a holder process
// keeps a button down between runs: a drag made of mouse down, a move of another run and mouse
// up, the holder gone once it has released; a second mouse down presses nothing more; a holder
// whose time runs out lets go by itself, and the next mouse up says so.
TEST_F(LinQuorlOnSway, AHolderKeepsAButtonDownAcrossRunsOnASeatWithoutAPointer) {
  must({"focus", "--class", kGtkId});
  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  const int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  const auto xy = [&](int dx, int dy) { return std::vector<std::string>{std::to_string(ox + dx), std::to_string(oy + dy)}; };
  const auto run = [](std::vector<std::string> args, const std::vector<std::string>& more, bool ipc) {
    args.insert(args.end(), more.begin(), more.end());
    return lq(args, ipc);
  };
  for (const bool ipc : {false, true}) {
    SCOPED_TRACE(ipc ? "SWAYSOCK" : "no SWAYSOCK");
    const int presses = gtk()["presses"].get<int>(), releases = gtk()["releases"].get<int>();
    RunResult r = run({"mouse", "down"}, xy(10, 20), ipc);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return gtk()["presses"] == presses + 1; }, 5s)) << gtk().dump();
    EXPECT_EQ(gtk()["press"], nlohmann::json::array({10, 20}));
    const auto holders = button_holders(session_->runtime_dir());
    ASSERT_EQ(holders.size(), 1u);
    r = run({"move"}, xy(70, 60), ipc);
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"mouse", "down"}, {}, ipc);  // held already: nothing more is pressed
    EXPECT_EQ(r.status, 0) << r.err;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gtk()["releases"], releases) << gtk().dump();
    EXPECT_EQ(gtk()["presses"], presses + 1) << gtk().dump();
    r = run({"mouse", "up"}, {}, ipc);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 1; }, 5s)) << gtk().dump();
    EXPECT_EQ(gtk()["release"], nlohmann::json::array({70, 60}));
    EXPECT_TRUE(eventually([&] { return gone(holders[0]); }, 5s));
    // Nothing is down: a release releases nothing and says nothing, as under X11.
    r = run({"mouse", "up"}, xy(5, 5), ipc);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(gtk()["releases"], releases + 1);
  }

  // A release at a point, of the button pressed; then a holder left to its deadline.
  const int releases = gtk()["releases"].get<int>();
  must({"mouse", "down", std::to_string(ox + 15), std::to_string(oy + 25), "--button", "right"});
  must({"mouse", "up", std::to_string(ox + 45), std::to_string(oy + 35), "--button", "right"});
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["press_button"], 3);
  EXPECT_EQ(gtk()["release"], nlohmann::json::array({45, 35}));
  const auto start = std::chrono::steady_clock::now();
  must({"mouse", "down", std::to_string(ox + 30), std::to_string(oy + 30), "--timeout", "1"});
  const auto holders = button_holders(session_->runtime_dir());
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_TRUE(eventually([&] { return gone(holders[0]); }, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 2; }, 5s)) << gtk().dump();
  const RunResult late = lq({"mouse", "up", std::to_string(ox + 50), std::to_string(oy + 50)});
  EXPECT_EQ(late.status, 1) << late.err;
  EXPECT_NE(late.err.find("released at its deadline"), std::string::npos) << late.err;
  EXPECT_EQ(lq({"mouse", "up"}).status, 0) << "told once";

  // SIGTERM makes it let go before it ends (a virtual pointer dropped with its button down would
  // leave the seat's pointer deaf), and its socket goes with it.
  const int before = gtk()["releases"].get<int>();
  must({"mouse", "down", std::to_string(ox + 30), std::to_string(oy + 30)});
  const auto ended = button_holders(session_->runtime_dir());
  ASSERT_EQ(ended.size(), 1u);
  ::kill(ended[0], SIGTERM);
  EXPECT_TRUE(eventually([&] { return gone(ended[0]); }, 8s));
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == before + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(holder_sockets(session_->runtime_dir()), std::vector<std::string>{});
}

// A click with modifiers held arrives with them, and they are up again after it; a key held for
// a time arrives down, then up no sooner than the time.
TEST_F(LinQuorlOnSway, ClicksWithModifiersHeldAndHoldsAKeyForItsTime) {
  must({"focus", "--class", kGtkId});
  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  const int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  const struct {
    std::vector<std::string> args;
    nlohmann::json mods;
    int dx, dy;
  } cases[] = {{{"--modifier", "ctrl+shift"}, {"shift", "ctrl"}, 20, 30},
               {{"--modifier", "alt", "--button", "right"}, {"alt"}, 40, 10},
               {{}, nlohmann::json::array(), 12, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[1]);
    const int presses = gtk()["presses"].get<int>();
    std::vector<std::string> args = {"click", std::to_string(ox + c.dx), std::to_string(oy + c.dy)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    must(args);
    EXPECT_TRUE(eventually([&] { return gtk()["releases"] == presses + 1 && gtk()["presses"] == presses + 1; }, 5s))
        << gtk().dump();
    EXPECT_EQ(gtk()["press"], nlohmann::json::array({c.dx, c.dy}));
    EXPECT_EQ(gtk()["press_mods"], c.mods) << gtk().dump();
  }

  const int seen = gtk()["key_count"].get<int>();
  must({"key", "--hold", "600", "shift"});
  ASSERT_TRUE(eventually([&] { return gtk()["key_count"].get<int>() >= seen + 2; }, 5s)) << gtk().dump();
  const auto keys = gtk()["keys"];
  ASSERT_EQ(gtk()["key_count"].get<int>(), seen + 2) << keys.dump();
  const auto &down = keys[keys.size() - 2], &up = keys[keys.size() - 1];
  EXPECT_EQ(down[0], "+Shift_L") << keys.dump();
  EXPECT_EQ(up[0], "-Shift_L") << keys.dump();
  EXPECT_GE(up[1].get<long>() - down[1].get<long>(), 550) << keys.dump();
}

// A key held by a run that is killed outright, with its process group, still comes up.
TEST_F(LinQuorlOnSway, AKeyHeldByAKilledRunComesUp) {
  must({"focus", "--class", kGtkId});
  const auto last = [] {
    const auto keys = gtk()["keys"];
    return keys.empty() ? std::string() : keys.back()[0].get<std::string>();
  };
  const auto start = std::chrono::steady_clock::now();
  const pid_t run = session_->launch({session_->backend(), "key", "--hold", "10000", "alt"},
                                     {"SWAYSOCK=" + session_->ipc_socket()});
  ASSERT_TRUE(eventually([&] { return last() == "+Alt_L"; }, 8s)) << gtk().dump();
  ::kill(-run, SIGKILL);
  EXPECT_TRUE(eventually([&] { return last() == "-Alt_L"; }, 3s)) << gtk().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "released only at the hold's end";
}

TEST_F(LinQuorlOnSway, ListsFocusesAndWaitsForWindows) {
  const RunResult list = lq({"windows"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto lines = windows_of(list.out);
  const Line* g = line_of(lines, kGtkId);
  const Line* f = line_of(lines, kFootId);
  ASSERT_TRUE(g && f) << list.out;
  EXPECT_EQ(g->title, kGtkTitle);
  EXPECT_EQ(g->pid, std::to_string(gtk_pid_));
  EXPECT_EQ(f->pid, std::to_string(foot_pid_));
  const auto r = session_->window_rect(kGtkId);
  EXPECT_EQ(g->geometry, std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" + std::to_string(r[0]) + "+" +
                             std::to_string(r[1]));

  // By title, then by the id the list gave, in later runs.
  must({"focus", "--title", "GTK probe"});
  EXPECT_EQ(line_of(windows_of(lq({"windows"}).out), kGtkId)->active, "*");
  must({"focus", f->id});
  EXPECT_EQ(line_of(windows_of(lq({"windows"}).out), kFootId)->active, "*");

  const RunResult waited = lq({"wait", "--class", kGtkId, "--timeout", "2"});
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.out, g->id + "\n");
  const RunResult none = lq({"wait", "--title", "no such window", "--timeout", "0"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_EQ(lq({"focus", "0x7fffffff"}).status, 1);
}

TEST_F(LinQuorlOnSway, ScreenshotsAreTheSamePngByFileAndBase64WithTheKnownColour) {
  // Nothing blinks while foot has the focus: once GTK's transitions to its unfocused look have
  // run, two captures are the same picture.
  must({"focus", "--title", kFootTitle});
  std::this_thread::sleep_for(1s);
  const std::string file = session_->out_dir() + "/shot.png";
  const RunResult shot = lq({"screenshot", "-o", file});
  ASSERT_EQ(shot.status, 0) << shot.err;
  const RunResult b64 = lq({"screenshot", "--base64"});
  ASSERT_EQ(b64.status, 0) << b64.err;
  ASSERT_TRUE(b64.out.ends_with("\n"));
  const auto decoded = exec::drive_auth::base64_decode(b64.out.substr(0, b64.out.size() - 1));
  ASSERT_TRUE(decoded);
  const std::string bytes = read_file(file);
  const Png full = decode_png(bytes);
  const Png other = decode_png(*decoded);
  std::size_t differ = 0, first = 0;
  for (std::size_t i = 0; i < std::min(full.rgb.size(), other.rgb.size()); ++i) {
    if (full.rgb[i] != other.rgb[i] && differ++ == 0) first = i / 3;
  }
  EXPECT_TRUE(*decoded == bytes) << decoded->size() << " bytes by --base64, " << bytes.size() << " by -o; " << differ
                                 << " bytes differ, the first at " << first % kWidth << "," << first / kWidth;

  ASSERT_EQ(full.width, kWidth);
  ASSERT_EQ(full.height, kHeight);
  auto [ax, ay] = centre("area");
  const std::vector<int> blue = {0x20, 0x80, 0xc0};
  EXPECT_EQ(full.at(ax, ay), blue);

  // One window, named by title, by the JSON form.
  const RunResult win = lq({"screenshot", "--title", "GTK probe", "--json"});
  ASSERT_EQ(win.status, 0) << win.err;
  const auto j = nlohmann::json::parse(win.out);
  const auto r = session_->window_rect(kGtkId);
  EXPECT_EQ(j["width"], r[2]);
  EXPECT_EQ(j["height"], r[3]);
  const auto png = exec::drive_auth::base64_decode(j["png_base64"].get<std::string>());
  ASSERT_TRUE(png);
  const Png part = decode_png(*png);
  EXPECT_EQ(part.at(ax - r[0], ay - r[1]), blue);
}

// On a seat that has a pointer already (a real mouse; here the driver's), with sway serving
// SWAYSOCK, move and click go through sway's own seat commands: each lands on the layout point
// asked, with the button asked, the first one included; a double click is two.
TEST_F(LinQuorlOnSway, ClicksThroughSwaysSeatCommandsLandExactlyWithTheirButton) {
  const pid_t holder = session_->start_driver({"hold"});
  ASSERT_TRUE(eventually([] {
    return session_->swaymsg({"-t", "get_seats"}).find("\"capabilities\": 3") != std::string::npos;
  })) << read_file(session_->driver_log());
  const RunResult check = lq({"check"});
  EXPECT_NE(check.out.find("move and click through sway's seat commands"), std::string::npos) << check.out;

  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  const int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  const struct {
    const char* button;
    int number, dx, dy;
  } cases[] = {{"left", 1, 21, 31}, {"middle", 2, 42, 17}, {"right", 3, 63, 55}, {"left", 1, 5, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    must({"click", std::to_string(ox + c.dx), std::to_string(oy + c.dy), "--button", c.button});
    const auto at = nlohmann::json::array({c.dx, c.dy});
    EXPECT_TRUE(eventually([&] { return gtk()["release"] == at; }, 5s)) << gtk().dump();
    EXPECT_EQ(gtk()["press"], at);
    EXPECT_EQ(gtk()["press_button"], c.number);
  }
  // move, then a click where the pointer is.
  must({"move", std::to_string(ox + 30), std::to_string(oy + 40)});
  must({"click"});
  EXPECT_TRUE(eventually([] { return gtk()["release"] == nlohmann::json::array({30, 40}); }, 5s)) << gtk().dump();

  const int clicks = gtk()["clicks"].get<int>();
  auto [bx, by] = centre("button");
  must({"click", std::to_string(bx), std::to_string(by), "--count", "2"});
  EXPECT_TRUE(eventually([&] { return gtk()["clicks"] == clicks + 2; }, 5s)) << gtk().dump();

  // The output's far edges are outside it.
  for (auto [x, y] : {std::pair{kWidth, 10}, {10, kHeight}}) {
    const RunResult r = lq({"click", std::to_string(x), std::to_string(y)});
    EXPECT_EQ(r.status, 1) << x << "," << y << ": " << r.err;
    EXPECT_NE(r.err.find("outside the 1024x768 screen"), std::string::npos) << r.err;
  }
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
}

// With a seat pointer, sway's seat keeps a button pressed by one run down until another run
// releases it: a drag made of mouse down, move and mouse up in three runs.
TEST_F(LinQuorlOnSway, AButtonLeftDownStaysDownAcrossRunsUntilMouseUp) {
  const pid_t holder = session_->start_driver({"hold"});
  ASSERT_TRUE(eventually([] {
    return session_->swaymsg({"-t", "get_seats"}).find("\"capabilities\": 3") != std::string::npos;
  })) << read_file(session_->driver_log());
  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  const int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  const int presses = gtk()["presses"].get<int>(), releases = gtk()["releases"].get<int>();
  must({"mouse", "down", std::to_string(ox + 10), std::to_string(oy + 20), "--button", "middle"});
  EXPECT_TRUE(eventually([&] { return gtk()["presses"] == presses + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["press"], nlohmann::json::array({10, 20}));
  EXPECT_EQ(gtk()["press_button"], 2);
  must({"move", std::to_string(ox + 70), std::to_string(oy + 60)});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gtk()["releases"], releases) << "released when the run that pressed it ended: " << gtk().dump();
  must({"mouse", "up", "--button", "middle"});
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["release"], nlohmann::json::array({70, 60}));
  // The same with the release's point given.
  must({"mouse", "down", std::to_string(ox + 15), std::to_string(oy + 25)});
  must({"mouse", "up", std::to_string(ox + 45), std::to_string(oy + 35)});
  EXPECT_TRUE(eventually([&] { return gtk()["releases"] == releases + 2; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["press"], nlohmann::json::array({15, 25}));
  EXPECT_EQ(gtk()["release"], nlohmann::json::array({45, 35}));
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
}

// The finer actions through kelto mcp, with the MCP SDK's client, as the session's user: a drag
// made of a button's down, a move and its up in three calls, the wheel sideways, a click with
// modifiers held and a held key, each checked by what the window received.
TEST_F(LinQuorlOnSway, TheActionSetArrivesThroughKeltoMcp) {
  if (!have("node")) GTEST_SKIP() << "needs node";
  const pid_t holder = session_->start_driver({"hold"});
  ASSERT_TRUE(eventually([] {
    return session_->swaymsg({"-t", "get_seats"}).find("\"capabilities\": 3") != std::string::npos;
  })) << read_file(session_->driver_log());
  must({"focus", "--class", kGtkId});
  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  const int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  const auto before = gtk();

  using Json = nlohmann::ordered_json;
  // kelto-mcp drives this machine through the kelto-drive beside it.
  session_->share(binary_dir() + "/kelto-drive");
  const std::string mcp = session_->share(binary_dir() + "/kelto-mcp");
  const auto argv = session_->user_command(
      {mcp, "--local"}, {"KELTO_HOME=" + session_->user_folder("mcp-fleet"), "KELTO_DRIVE_BACKEND=" + session_->backend()});
  const auto call = [](const std::string& name, Json args) { return Json{{"name", name}, {"arguments", args}}; };
  const Json plan = {
      {"sessions",
       {{{"command", argv[0]},
         {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
         {"env", {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}},
         {"calls",
          {call("mouse_down", {{"x", ox + 10}, {"y", oy + 20}}),
           call("move", {{"x", ox + 60}, {"y", oy + 50}}),
           call("mouse_up", {{"x", ox + 70}, {"y", oy + 55}}),
           call("scroll", {{"direction", "right"}, {"steps", 2}, {"x", ox + 30}, {"y", oy + 40}}),
           call("click", {{"x", ox + 50}, {"y", oy + 60}, {"modifiers", {"ctrl", "shift"}}}),
           call("hold_key", {{"keys", "shift"}, {"duration_ms", 300}})}}}}}};
  TempDir work;
  ::chmod(work.path().c_str(), 0755);
  const Json report = run_mcp_client(plan, work.path());
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(report["sessions"].size(), 1u) << report.dump().substr(0, 2000);
  const Json& s = report["sessions"][0];
  EXPECT_EQ(s["schemaErrors"], Json::array());
  const Json& r = s["results"];
  ASSERT_EQ(r.size(), 6u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(r[i]["ok"]) << i << ": " << r[i].dump().substr(0, 500);
    EXPECT_FALSE(r[i]["result"].value("isError", false)) << i << ": " << r[i].dump().substr(0, 800) << "\n" << s["stderr"];
  }
  const int seen = before["key_count"].get<int>();
  ASSERT_TRUE(eventually([&] {
    return gtk()["key_count"].get<int>() >= seen + 2 && gtk()["releases"] == before["releases"].get<int>() + 2;
  }, 5s)) << gtk().dump();
  const auto now = gtk();
  const auto& b = now["buttons"];
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(b[b.size() - 4], nlohmann::json::parse(R"(["+", 10, 20, 1, []])")) << b.dump();
  EXPECT_EQ(b[b.size() - 3], nlohmann::json::parse(R"(["-", 70, 55])")) << b.dump();
  EXPECT_EQ(b[b.size() - 2], nlohmann::json::parse(R"(["+", 50, 60, 1, ["shift", "ctrl"]])")) << b.dump();
  EXPECT_EQ(b[b.size() - 1], nlohmann::json::parse(R"(["-", 50, 60])")) << b.dump();
  EXPECT_EQ(now.value("scroll_x", 0), before.value("scroll_x", 0) + 2);
  const auto& keys = now["keys"];
  EXPECT_EQ(keys[keys.size() - 2][0], "+Shift_L") << keys.dump();
  EXPECT_EQ(keys[keys.size() - 1][0], "-Shift_L") << keys.dump();
  EXPECT_GE(keys[keys.size() - 1][1].get<long>() - keys[keys.size() - 2][1].get<long>(), 280) << keys.dump();
}

// A SWAYSOCK that nobody serves, or that another process serves, is not taken for this
// compositor's: nothing is sent there, and the pointer goes through the virtual pointer.
TEST_F(LinQuorlOnSway, AStaleOrForeignSwaysockIsNotTakenForTheCompositors) {
  const std::string dir = session_->user_folder("foreign-ipc");
  ::chmod(dir.c_str(), 0755);
  const std::string foreign = dir + "/sway-ipc.sock";
  ::unlink(foreign.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, foreign.c_str(), foreign.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);
  ::chmod(foreign.c_str(), 0666);
  // This process serves it: whoever connects is accepted, and every byte they send counted.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> bytes{0};
  std::thread server([&] {
    std::vector<int> clients;
    while (!stop) {
      std::vector<pollfd> fds{{listener, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) clients.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        char buf[256];
        if (fds[i].revents & (POLLIN | POLLHUP)) {
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n > 0) {
            bytes += static_cast<std::size_t>(n);
          } else {
            ::close(fds[i].fd);
            std::erase(clients, fds[i].fd);
          }
        }
      }
    }
    for (int c : clients) ::close(c);
  });

  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  const int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  int dx = 70;
  for (const std::string& sock : {dir + "/gone.sock", foreign}) {
    SCOPED_TRACE(sock);
    const RunResult check = session_->lin_quorl({"check"}, false, 30, {"SWAYSOCK=" + sock});
    EXPECT_EQ(check.out.find("seat commands"), std::string::npos) << check.out;
    // Nobody there fails the line; another process there is named.
    EXPECT_NE(check.out.find(sock == foreign ? "warn sway ipc: SWAYSOCK is served by pid " : "fail sway ipc: SWAYSOCK \""),
              std::string::npos)
        << check.out;
    const RunResult click = session_->lin_quorl({"click", std::to_string(ox + dx), std::to_string(oy + 12)}, false, 30,
                               {"SWAYSOCK=" + sock});
    EXPECT_EQ(click.status, 0) << click.err;
    EXPECT_TRUE(eventually([&] { return gtk()["release"] == nlohmann::json::array({dx, 12}); }, 5s)) << gtk().dump();
    dx += 10;
  }
  stop = true;
  server.join();
  ::close(listener);
  EXPECT_EQ(bytes.load(), 0u);
}

// cage, a kiosk compositor, has screen copy but no virtual keyboard, pointer or window list:
// what needs those is refused with the protocol it lacks (exit 4), check says so per command,
// and the screen and screenshots are served.
TEST(LinQuorlOnCage, EachMissingProtocolTakesAwayOnlyTheCommandsThatNeedIt) {
  if (!have("cage") || !have("foot")) GTEST_SKIP() << "needs cage and foot";
  std::unique_ptr<CageSession> cage;
  try {
    cage = std::make_unique<CageSession>();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  struct Case {
    std::vector<std::string> args;
    std::string lacks;
  };
  const Case cases[] = {{{"type", "hi"}, "zwp_virtual_keyboard_manager_v1"},
                        {{"key", "ctrl+a"}, "zwp_virtual_keyboard_manager_v1"},
                        {{"click", "1", "1"}, "zwlr_virtual_pointer_manager_v1"},
                        {{"move", "5", "5"}, "zwlr_virtual_pointer_manager_v1"},
                        {{"scroll", "down"}, "zwlr_virtual_pointer_manager_v1"},
                        {{"drag", "1", "1", "9", "9"}, "zwlr_virtual_pointer_manager_v1"},
                        {{"windows"}, "zwlr_foreign_toplevel_manager_v1"},
                        {{"focus", "--title", "foot"}, "zwlr_foreign_toplevel_manager_v1"},
                        {{"wait", "--class", "foot", "--timeout", "1"}, "zwlr_foreign_toplevel_manager_v1"}};
  for (const auto& c : cases) {
    const RunResult r = cage->lin_quorl(c.args);
    EXPECT_EQ(r.status, 4) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("lin-quorl: the compositor lacks " + c.lacks)) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  const RunResult screen = cage->lin_quorl({"screen"});
  ASSERT_EQ(screen.status, 0) << screen.err;
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(screen.out.c_str(), "%dx%d", &width, &height), 2) << screen.out;
  const RunResult shot = cage->lin_quorl({"screenshot", "--base64"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  std::string b64 = shot.out;
  while (!b64.empty() && b64.back() == '\n') b64.pop_back();
  const auto png = exec::drive_auth::base64_decode(b64);
  ASSERT_TRUE(png) << shot.out.substr(0, 80);
  const Png image = decode_png(*png);
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);

  const RunResult check = cage->lin_quorl({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  for (const std::string line :
       {"ok session: wayland (wlroots: cage)\n", "ok screen copy: zwlr_screencopy_manager_v1\n",
        "warn virtual keyboard: the compositor lacks zwp_virtual_keyboard_manager_v1",
        "warn keyboard commands: not type, key: the compositor lacks zwp_virtual_keyboard_manager_v1",
        "warn pointer commands: not cursor: ", "; not move, click, scroll, drag: the compositor lacks "
        "zwlr_virtual_pointer_manager_v1", "warn window commands: not windows, apps, focus, wait: the compositor lacks "
        "zwlr_foreign_toplevel_manager_v1", "ok capture commands: screenshot\n"}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
  }
}

}  // namespace
}  // namespace kelto::testing
