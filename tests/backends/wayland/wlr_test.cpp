// The wlroots session library: its keymap (compiled here with libxkbcommon, as the compositor
// compiles it) and, against a real headless sway with foot and a GTK window as clients, typing,
// key combinations, the pointer, the window list and screenshots.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "backends/wayland/sway_session.hpp"
#include "wlr/keymap.hpp"
#include "wlr/pointer.hpp"
#include "wlr/sway_ipc.hpp"

namespace kelto::testing {
namespace {

namespace wlr = lin_quorl::wlr;
using namespace std::chrono_literals;

// ---- the keymap, compiled as the compositor compiles it ----------------------------------

struct Compiled {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  xkb_keymap* keymap = nullptr;
  explicit Compiled(const std::string& text) {
    keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  ~Compiled() {
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
  }
  // The UTF-8 a press of `s` types, Shift held as the stroke says.
  std::string typed(wlr::Stroke s) const {
    xkb_state* st = xkb_state_new(keymap);
    if (s.shift) xkb_state_update_key(st, wlr::kKeyShift + 8, XKB_KEY_DOWN);
    char buf[64] = {};
    xkb_state_key_get_utf8(st, s.key + 8, buf, sizeof buf);
    xkb_state_unref(st);
    return buf;
  }
};

TEST(WlrKeymap, EveryCharacterOfTheTextTypesItselfOnTheCompiledKeymap) {
  const std::string text = "aZ09 !@#$%^&*()_+-=[]{};:'\",.<>/?\\|`~ é ß € 日本 😀 µ ñ Ω";
  auto chars = wlr::decode_utf8(text);
  ASSERT_TRUE(chars);
  auto runs = wlr::plan_runs(*chars);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  auto map = wlr::Keymap::build((*runs)[0].extra);
  ASSERT_TRUE(map) << map.error().text;
  Compiled c(map->text());
  ASSERT_NE(c.keymap, nullptr) << map->text();
  for (char32_t ch : *chars) {
    auto stroke = map->stroke(*wlr::keysym_for(ch));
    ASSERT_TRUE(stroke) << static_cast<unsigned>(ch);
    auto one = wlr::decode_utf8(c.typed(*stroke));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::u32string(1, ch)) << "U+" << std::hex << static_cast<unsigned>(ch);
  }
}

// Applications match shortcuts by keycode: the usual keys keep the evdev codes of a US keyboard.
TEST(WlrKeymap, UsualKeysKeepTheirUsualKeycodes) {
  struct Case {
    xkb_keysym_t sym;
    wlr::Stroke stroke;
  };
  const Case cases[] = {{XKB_KEY_a, {30, false}},         {XKB_KEY_A, {30, true}},      {XKB_KEY_l, {38, false}},
                        {XKB_KEY_z, {44, false}},         {XKB_KEY_y, {21, false}},     {XKB_KEY_Return, {28, false}},
                        {XKB_KEY_Tab, {15, false}},       {XKB_KEY_F4, {62, false}},    {XKB_KEY_at, {3, true}},
                        {XKB_KEY_Escape, {1, false}},     {XKB_KEY_Delete, {111, false}}};
  auto map = wlr::Keymap::build({XKB_KEY_eacute});
  ASSERT_TRUE(map);
  for (const auto& c : cases) {
    auto s = map->stroke(c.sym);
    ASSERT_TRUE(s) << c.sym;
    EXPECT_EQ(*s, c.stroke) << c.sym;
  }
  // A character the usual keys lack sits beyond them, at or above evdev 128.
  EXPECT_GE(map->stroke(XKB_KEY_eacute)->key, 128u);
}

TEST(WlrKeymap, TextWithMoreCharactersThanSpareKeysIsSplitIntoRuns) {
  std::u32string text;
  for (char32_t c = 0x4e00; c < 0x4e00 + wlr::spare_capacity() + 10; ++c) text += c;
  text += U"ab";
  auto runs = wlr::plan_runs(text);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].extra.size(), wlr::spare_capacity());
  EXPECT_EQ((*runs)[1].extra.size(), 10u);
  EXPECT_EQ((*runs)[0].text + (*runs)[1].text, text);
  for (const auto& r : *runs) EXPECT_TRUE(wlr::Keymap::build(r.extra));
  // More distinct characters than spare keys do not fit one keymap.
  std::vector<xkb_keysym_t> many;
  for (xkb_keysym_t s = 0x1004e00; s < 0x1004e00 + wlr::spare_capacity() + 1; ++s) many.push_back(s);
  EXPECT_FALSE(wlr::Keymap::build(many));
}

TEST(WlrKeymap, RefusesWhatNoKeyTypesAndInvalidUtf8) {
  EXPECT_EQ(wlr::plan_runs(U"a\x01z").error().kind, wlr::Error::Kind::Usage);
  EXPECT_FALSE(wlr::decode_utf8("\xc3"));
  EXPECT_FALSE(wlr::decode_utf8("\xc0\xaf"));  // overlong
  EXPECT_FALSE(wlr::decode_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(WlrKeymap, ParsesCombinations) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> mods;
    xkb_keysym_t key;
  };
  const Case cases[] = {
      {"ctrl+l", {wlr::kKeyControl}, XKB_KEY_l},
      {"alt+F4", {wlr::kKeyAlt}, XKB_KEY_F4},
      {"super+Return", {wlr::kKeySuper}, XKB_KEY_Return},
      {"shift+Tab", {wlr::kKeyShift}, XKB_KEY_Tab},
      {"Ctrl+Shift+t", {wlr::kKeyControl, wlr::kKeyShift}, XKB_KEY_t},
      {"ctrl++", {wlr::kKeyControl}, XKB_KEY_plus},
      {"enter", {}, XKB_KEY_Return},
      {"ctrl+é", {wlr::kKeyControl}, XKB_KEY_eacute},
  };
  for (const auto& c : cases) {
    auto combo = wlr::parse_combo(c.text);
    ASSERT_TRUE(combo) << c.text;
    EXPECT_EQ(combo->modifiers, c.mods) << c.text;
    EXPECT_EQ(combo->key, c.key) << c.text;
  }
  for (const char* bad : {"hyper+a", "ctrl+nosuchkey", "ctrl+"}) EXPECT_FALSE(wlr::parse_combo(bad)) << bad;
}

// ---- a real headless sway ----------------------------------------------------------------

// ---- sway's seat commands, against a stand-in for sway's IPC socket --------------------------

// Listens where SWAYSOCK would be and answers each command message with `answers` (one JSON
// array per message, in turn), keeping the messages' payloads.
class FakeSwayIpc {
 public:
  explicit FakeSwayIpc(std::vector<std::string> answers) : answers_(std::move(answers)) {
    dir_ = std::filesystem::temp_directory_path() / ("kelto-fake-sway-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    path_ = (dir_ / "ipc.sock").string();
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen at " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSwayIpc() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // The payloads received, once the client has gone.
  std::vector<std::string> received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  static bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve() {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    for (std::size_t i = 0;; ++i) {
      char header[14];
      if (!read_all(c, header, sizeof header)) break;
      std::uint32_t len = 0, type = 0;
      std::memcpy(&len, header + 6, 4);
      std::memcpy(&type, header + 10, 4);
      std::string payload(len, '\0');
      if (!read_all(c, payload.data(), len)) break;
      received_.push_back(payload);
      const std::string answer = i < answers_.size() ? answers_[i] : "[]";
      std::string reply = "i3-ipc";
      auto n = static_cast<std::uint32_t>(answer.size());
      reply.append(reinterpret_cast<const char*>(&n), 4);
      reply.append(reinterpret_cast<const char*>(&type), 4);
      reply += answer;
      if (::write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    ::close(c);
  }

  std::vector<std::string> answers_;
  std::filesystem::path dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::string> received_;
};

// A click is one message that sway runs whole; when sway stops after a press (it stops at the
// first command that fails), the press is released at once. Coordinates are taken from the
// layout's corner, and a point outside the layout sends nothing.
TEST(SwaySeatCommands, ClickIsOneMessageAndAPressSwayLeftDownIsReleased) {
  const std::string ok = R"({"success": true})", bad = R"({"success": false, "error": "no"})";
  const std::string click = "seat - cursor set 50 10; seat - cursor press button3; seat - cursor release button3";
  const struct {
    const char* name;
    std::vector<std::string> answers;
    bool succeeds;
    std::vector<std::string> sent;
  } cases[] = {
      {"all ran", {"[" + ok + "," + ok + "," + ok + "]"}, true, {click}},
      {"release failed", {"[" + ok + "," + ok + "," + bad + "]", "[" + ok + "]"}, false,
       {click, "seat - cursor release button3"}},
      {"press failed", {"[" + ok + "," + bad + "]"}, false, {click}},
      {"set failed", {"[" + bad + "]"}, false, {click}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSwayIpc fake(c.answers);
    {
      auto ipc = wlr::SwayIpc::open(fake.path());
      ASSERT_TRUE(ipc) << ipc.error().display();
      EXPECT_EQ((*ipc)->peer(), ::getpid());
      wlr::SwayPointer pointer(**ipc, {100, 50, 800, 600});
      EXPECT_EQ(pointer.click(std::pair{150, 60}, wlr::Button::Right).has_value(), c.succeeds);
    }
    EXPECT_EQ(fake.received(), c.sent);
  }
  // Outside the layout (its far edges excluded): refused as a usage error, nothing sent.
  FakeSwayIpc fake({});
  {
    auto ipc = wlr::SwayIpc::open(fake.path());
    ASSERT_TRUE(ipc);
    wlr::SwayPointer pointer(**ipc, {100, 50, 800, 600});
    for (auto [x, y] : {std::pair{99, 60}, {150, 49}, {900, 60}, {150, 650}}) {
      auto r = pointer.click(std::pair{x, y}, wlr::Button::Left);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, wlr::Error::Kind::Usage) << x << "," << y;
    }
  }
  EXPECT_TRUE(fake.received().empty());
}

// What the pointer commands ask of sway before they act: whether every seat has a pointer, and
// the box of the active outputs together. Its answers are outside input.
TEST(SwaySeatCommands, TheSeatHasAPointerAndTheLayoutIsTheActiveOutputsTogether) {
  const std::string outputs = R"([{"name":"A","active":true,"rect":{"x":0,"y":0,"width":1920,"height":1080}},)"
                              R"({"name":"B","active":true,"rect":{"x":1920,"y":-200,"width":1280,"height":1024}},)"
                              R"({"name":"C","active":false,"rect":{"x":-5000,"y":0,"width":800,"height":600}}])";
  const struct {
    const char* name;
    std::string seats, outputs;
    bool ok, pointer;
    wlr::Rect layout;
  } cases[] = {
      {"pointer and keyboard", R"([{"name":"seat0","capabilities":3}])", outputs, true, true, {0, -200, 3200, 1280}},
      {"keyboard only", R"([{"name":"seat0","capabilities":2}])", outputs, true, false, {0, -200, 3200, 1280}},
      {"one seat of two without", R"([{"capabilities":1},{"capabilities":2}])", outputs, true, false, {0, -200, 3200, 1280}},
      {"no seat", "[]", outputs, true, false, {0, -200, 3200, 1280}},
      {"capabilities not a number", R"([{"capabilities":"3"}])", outputs, true, false, {0, -200, 3200, 1280}},
      {"no active output", R"([{"capabilities":3}])", R"([{"active":false,"rect":{"x":0,"y":0,"width":9,"height":9}}])",
       false, false, {}},
      {"not JSON", R"([{"capabilities":3)", outputs, false, false, {}},
      {"not a list", R"({"capabilities":3})", outputs, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSwayIpc fake({c.seats, c.outputs});
    auto ipc = wlr::SwayIpc::open(fake.path());
    ASSERT_TRUE(ipc) << ipc.error().display();
    auto seat = (*ipc)->seat();
    ASSERT_EQ(seat.has_value(), c.ok) << (seat ? "" : seat.error().display());
    if (!seat) continue;
    EXPECT_EQ(seat->pointer, c.pointer);
    EXPECT_EQ(std::vector<int>({seat->layout.x, seat->layout.y, seat->layout.width, seat->layout.height}),
              std::vector<int>({c.layout.x, c.layout.y, c.layout.width, c.layout.height}));
  }
}

// sway's window tree is outside input: numbers past any screen, or of the wrong type, give a
// bounded rectangle or an error, never a wrapped sum or a crash.
TEST(SwayWindowTree, WildNumbersAreBoundedAndWrongTypesRefused) {
  const std::string huge = R"({"nodes":[{"id":7,"pid":42,"name":"w","app_id":"a","focused":true,)"
                           R"("rect":{"x":2147483647,"y":-2147483648,"width":4294967295,"height":5},)"
                           R"("window_rect":{"x":2147483647,"y":"1","width":10,"height":1e300}}]})";
  {
    FakeSwayIpc fake({huge});
    auto windows = wlr::sway_windows(fake.path());
    ASSERT_TRUE(windows) << windows.error().display();
    ASSERT_EQ(windows->size(), 1u);
    const auto& r = windows->front().rect;
    EXPECT_EQ(r.x, 2 << 24);  // each part held to 2^24
    EXPECT_EQ(r.y, -(1 << 24));
    EXPECT_EQ(r.width, 10);
    EXPECT_EQ(r.height, 0);
  }
  FakeSwayIpc wrong({R"({"nodes":[{"id":"seven","pid":42}]})"});
  EXPECT_FALSE(wlr::sway_windows(wrong.path()));
}

class WlrSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("sway") || !have("foot") || run({"/usr/bin/python3", "-c", "import gi"}).status != 0) {
      skip_ = "needs sway, foot and python3-gi";
      return;
    }
    try {
      start();
    } catch (const std::exception& e) {
      skip_ = std::string("the session did not start: ") + e.what();
      session_.reset();
    }
  }
  static void start() {
    session_ = std::make_unique<SwaySession>(kWidth, kHeight);
    foot_file_ = session_->out_dir() + "/foot.txt";
    gtk_file_ = session_->out_dir() + "/gtk.json";
    foot_pid_ = session_->launch_foot(foot_file_, kFootTitle, kFootId);
    session_->wait_window(kFootId);
    gtk_pid_ = session_->launch_gtk(gtk_file_);
    session_->wait_window(kGtkId);
    if (!eventually([] { return !gtk().is_null() && gtk()["widgets"].contains("area"); }))
      throw std::runtime_error("the GTK window did not report its widgets");
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override {
    // Without the programs the session is skipped; a session that fails to start is a failure.
    if (skip_.starts_with("needs")) GTEST_SKIP() << skip_;
    ASSERT_TRUE(session_) << skip_;
  }

  static RunResult drive(const std::vector<std::string>& args) { return session_->driver(args); }
  static void must(const std::vector<std::string>& args) {
    auto r = drive(args);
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
  static void focus(const char* app_id) {
    must({"focus", "--app-id", app_id});
    ASSERT_TRUE(eventually([&] { return drive({"windows"}).out.find(std::string("*\t") + app_id) != std::string::npos; }));
  }
  // What foot's cat wrote since the last call.
  static std::string foot_new() {
    auto all = read_file(foot_file_);
    auto fresh = all.substr(std::min(foot_seen_, all.size()));
    foot_seen_ = all.size();
    return fresh;
  }
  static std::string foot_wait(const std::string& expected) {
    std::string got;
    auto start = foot_seen_;
    eventually([&] {
      auto all = read_file(foot_file_);
      got = all.substr(std::min(start, all.size()));
      return got.size() >= expected.size();
    });
    std::this_thread::sleep_for(100ms);  // anything more than expected arrives too
    foot_seen_ = start;
    return foot_new();
  }

  static inline std::unique_ptr<SwaySession> session_;
  static inline std::string skip_;
  static inline pid_t foot_pid_ = -1, gtk_pid_ = -1;
  static inline std::string foot_file_, gtk_file_;
  static inline std::size_t foot_seen_ = 0;
};

// Each run is a fresh process with a fresh virtual keyboard: the first character of each text
// is the first key that keyboard ever sends.
TEST_F(WlrSession, TypesExactlyInFootAndGtkUnderUsThenDe) {
  const std::vector<std::string> texts = {
      "hello world yz",
      "Shifted ABC !@#$%^&*()_+{}|:\"<>?~",
      "AltGr on de: @ € { } [ ] \\ | ~ µ",
      "é ß € 日本 😀",
      "日本 first",
      "😀",
  };
  for (const char* layout : {"us", "de"}) {
    session_->swaymsg({"input", "type:keyboard", "xkb_layout", layout});
    focus(kFootId);
    foot_new();
    for (const auto& t : texts) {
      must({"type", t});
      EXPECT_EQ(foot_wait(t), t) << "foot, layout " << layout;
    }
    focus(kGtkId);
    for (const auto& t : texts) {
      must({"key", "ctrl+a"});
      must({"type", t});
      EXPECT_TRUE(eventually([&] { return gtk()["entry"] == t; }, 5s))
          << "GTK, layout " << layout << ": wanted '" << t << "', got '" << gtk()["entry"].get<std::string>() << "'";
    }
  }
  session_->swaymsg({"input", "type:keyboard", "xkb_layout", "us"});
}

// On a seat that already has a keyboard and a pointer (any desktop with real ones; here another
// client's virtual ones) nothing settles: the keymap's round trip alone must keep the first key,
// and the click goes out in one round trip.
TEST_F(WlrSession, TypesTheFirstKeyWhenTheSeatAlreadyHasAKeyboard) {
  pid_t holder = session_->start_driver({"hold"});
  ASSERT_TRUE(eventually([] { return read_file(session_->driver_log()).find("ready") != std::string::npos; }))
      << read_file(session_->driver_log());
  focus(kFootId);
  foot_new();
  for (const std::string t : {"a", "é", "日本", "Zz€"}) {
    auto started = std::chrono::steady_clock::now();
    must({"type", t});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(foot_wait(t), t);
  }
  focus(kGtkId);
  for (const std::string t : {"x", "ß", "😀 ok"}) {
    must({"key", "ctrl+a"});
    must({"type", t});
    EXPECT_TRUE(eventually([&] { return gtk()["entry"] == t; }, 5s)) << t << " / " << gtk()["entry"];
  }
  // The same for the pointer: the first click of a new pointer is not lost.
  for (int i = 0; i < 3; ++i) {
    const int clicks = gtk()["clicks"].get<int>();
    auto [bx, by] = centre("button");
    must({"click", std::to_string(bx), std::to_string(by)});
    EXPECT_TRUE(eventually([&] { return gtk()["clicks"] == clicks + 1; }, 5s)) << gtk().dump();
  }
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
}

// Caps Lock on the user's keyboard (here another client's, locked) changes nothing that is
// typed, and a combination stays itself: ctrl+a selects all (ctrl+shift+a would select none).
TEST_F(WlrSession, CapsLockOnAnotherKeyboardChangesNothing) {
  const auto readies = [] {
    const std::string log = read_file(session_->driver_log());
    std::size_t n = 0;
    for (auto at = log.find("ready"); at != std::string::npos; at = log.find("ready", at + 1)) ++n;
    return n;
  };
  const std::size_t before = readies();
  pid_t holder = session_->start_driver({"hold", "caps"});
  ASSERT_TRUE(eventually([&] { return readies() > before; })) << read_file(session_->driver_log());
  focus(kGtkId);
  for (const std::string t : {"Hello World", "abc ß € XYZ", "last"}) {
    must({"key", "ctrl+a"});
    must({"type", t});
    EXPECT_TRUE(eventually([&] { return gtk()["entry"] == t; }, 5s)) << t << " / " << gtk()["entry"];
  }
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
}

TEST_F(WlrSession, KeyCombinationsCarryRealModifiers) {
  focus(kGtkId);
  must({"key", "ctrl+a"});
  must({"type", "replace me"});
  ASSERT_TRUE(eventually([] { return gtk()["entry"] == "replace me"; }, 5s));
  must({"key", "ctrl+a"});
  must({"type", "replaced"});
  EXPECT_TRUE(eventually([] { return gtk()["entry"] == "replaced"; }, 5s)) << gtk()["entry"];

  focus(kFootId);
  foot_new();
  struct Case {
    const char* combo;
    std::string bytes;
  };
  const Case cases[] = {{"ctrl+l", "\x0c"}, {"shift+Tab", "\x1b[Z"}, {"alt+x", "\x1bx"}, {"Return", "\n"},
                        {"ctrl+shift+a", "\x01"}};
  for (const auto& c : cases) {
    must({"key", c.combo});
    EXPECT_EQ(foot_wait(c.bytes), c.bytes) << c.combo;
  }
  // sway's own bindings see super+Return and alt+F4.
  must({"key", "super+Return"});
  must({"key", "alt+F4"});
  EXPECT_TRUE(eventually([] { return exists(session_->out_dir() + "/super-return"); }, 5s));
  EXPECT_TRUE(eventually([] { return exists(session_->out_dir() + "/alt-f4"); }, 5s));
  auto bad = drive({"key", "hyper+q"});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

TEST_F(WlrSession, ClickScrollAndDragReachTheGtkWindow) {
  int clicks = gtk()["clicks"].get<int>();
  auto [bx, by] = centre("button");
  must({"click", std::to_string(bx), std::to_string(by)});
  EXPECT_TRUE(eventually([&] { return gtk()["clicks"] == clicks + 1; }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["button"], "Pressed " + std::to_string(clicks + 1));

  auto [ax, ay] = centre("area");
  int scroll = gtk()["scroll"].get<int>();
  must({"scroll", std::to_string(ax), std::to_string(ay), "3"});
  EXPECT_TRUE(eventually([&] { return gtk()["scroll"] == scroll + 3; }, 5s)) << gtk().dump();
  must({"scroll", std::to_string(ax), std::to_string(ay), "-2"});
  EXPECT_TRUE(eventually([&] { return gtk()["scroll"] == scroll + 1; }, 5s)) << gtk().dump();

  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  must({"drag", std::to_string(ox + 20), std::to_string(oy + 30), std::to_string(ox + 120), std::to_string(oy + 90)});
  EXPECT_TRUE(eventually([] { return gtk()["release"] == nlohmann::json::array({120, 90}); }, 5s)) << gtk().dump();
  EXPECT_EQ(gtk()["press"], nlohmann::json::array({20, 30}));

  auto outside = drive({"click", "5000", "10"});
  EXPECT_EQ(outside.status, 2) << outside.err;
}

// A signal in the middle of a drag ends the process only once the button is up: the window
// sees the release before the drag's end, and the compositor still hands the pointer to
// clients afterwards.
TEST_F(WlrSession, SignalDuringDragReleasesTheButtonFirst) {
  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  auto [ax, ay] = centre("area");
  must({"move", std::to_string(ax), std::to_string(ay)});
  pid_t pid = session_->start_driver(
      {"drag", std::to_string(ox + 10), std::to_string(oy + 10), std::to_string(ox + 60), std::to_string(oy + 60), "200"});
  ASSERT_TRUE(eventually([] { return gtk()["press"] == nlohmann::json::array({10, 10}); }, 10s)) << gtk().dump();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(eventually([] { return !gtk()["release"].is_null(); }, 5s)) << gtk().dump();
  EXPECT_NE(gtk()["release"], nlohmann::json::array({60, 60})) << "the drag ran to its end";

  int clicks = gtk()["clicks"].get<int>();
  auto [bx, by] = centre("button");
  must({"click", std::to_string(bx), std::to_string(by)});
  EXPECT_TRUE(eventually([&] { return gtk()["clicks"] == clicks + 1; }, 5s)) << gtk().dump();
}

// A signal in the middle of a long text stops it between two characters, keys up, and ends the
// process: what arrived is an exact beginning of the text, and the next run types exactly.
TEST_F(WlrSession, SignalDuringTypingStopsBetweenCharacters) {
  focus(kFootId);
  foot_new();
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "AbCdE";
  pid_t pid = session_->start_driver({"type", text});
  const bool started = eventually([] { return read_file(foot_file_).size() > foot_seen_ + 20; }, 10s);
  if (!started) {
    // Nothing typed to stop: the driver goes, so that it types into no later test.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(started) << "driver: " << read_file(session_->driver_log()) << "\nwindows: " << drive({"windows"}).out;
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // foot may still be working through what reached it: wait until the file stops growing.
  for (std::size_t size = 0; size != read_file(foot_file_).size();) {
    size = read_file(foot_file_).size();
    std::this_thread::sleep_for(300ms);
  }
  auto typed = foot_new();
  EXPECT_LT(typed.size(), text.size()) << "the text ran to its end";
  EXPECT_EQ(typed, text.substr(0, typed.size()));
  must({"type", "after"});
  EXPECT_EQ(foot_wait("after"), "after");
}

TEST_F(WlrSession, ListsFocusesAndWaitsForWindowsByTitleAndAppId) {
  auto list = drive({"windows"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(std::string("\t") + kFootId + "\t" + kFootTitle + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(std::string("\t") + kGtkId + "\t" + kGtkTitle + "\n"), std::string::npos) << list.out;

  auto f = drive({"focus", "--title", "GTK probe"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, std::string("*\t") + kGtkId + "\t" + kGtkTitle + "\n");
  f = drive({"focus", "--app-id", kFootId});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(drive({"windows"}).out.find(std::string("*\t") + kFootId), std::string::npos);
  auto w = drive({"wait", "--app-id", kFootId, "--active", "2000"});
  EXPECT_EQ(w.status, 0) << w.err;
  w = drive({"wait", "--title", "no such window", "300"});
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find("no matching window"), std::string::npos) << w.err;
  auto none = drive({"focus", "--title", "no such window"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no window matches"), std::string::npos) << none.err;
  auto two = drive({"focus", "--title", "kelto"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("2 windows match"), std::string::npos) << two.err;
}

// With sway's IPC socket: ids that stay valid from one call to the next, process ids and
// geometry; without it, ids are refused with the reason.
TEST_F(WlrSession, SwayIpcGivesIdsPidsAndGeometry) {
  auto list = session_->driver({"sway-windows"}, 30, true);
  ASSERT_EQ(list.status, 0) << list.err;
  long long gtk_id = 0, foot_id = 0;
  std::istringstream lines(list.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string id, pid, rect, active, app, title;
    std::getline(f, id, '\t');
    std::getline(f, pid, '\t');
    std::getline(f, rect, '\t');
    std::getline(f, active, '\t');
    std::getline(f, app, '\t');
    std::getline(f, title);
    if (app == kGtkId) {
      gtk_id = std::stoll(id);
      EXPECT_EQ(std::stoi(pid), gtk_pid_);
      auto r = session_->window_rect(kGtkId);
      EXPECT_EQ(rect, std::to_string(r[0]) + "," + std::to_string(r[1]) + "," + std::to_string(r[2]) + "," +
                          std::to_string(r[3]));
      EXPECT_EQ(title, kGtkTitle);
    }
    if (app == kFootId) {
      foot_id = std::stoll(id);
      EXPECT_EQ(std::stoi(pid), foot_pid_);
    }
  }
  ASSERT_NE(gtk_id, 0) << list.out;
  ASSERT_NE(foot_id, 0) << list.out;
  // The same ids work in later runs, each its own process.
  for (long long id : {gtk_id, foot_id, gtk_id}) {
    auto f = session_->driver({"focus", "--id", std::to_string(id)}, 30, true);
    ASSERT_EQ(f.status, 0) << f.err;
    const char* app = id == gtk_id ? kGtkId : kFootId;
    EXPECT_NE(drive({"windows"}).out.find(std::string("*\t") + app), std::string::npos) << app;
  }
  auto gone = session_->driver({"focus", "--id", "999999"}, 30, true);
  EXPECT_EQ(gone.status, 1) << gone.err;
  auto refused = drive({"focus", "--id", std::to_string(gtk_id)});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("SWAYSOCK"), std::string::npos) << refused.err;

  // A window's capture, from the geometry sway gives.
  const std::string shot = session_->out_dir() + "/window.rgba";
  auto cap = session_->driver({"capture-window", shot, "--app-id", kGtkId}, 30, true);
  ASSERT_EQ(cap.status, 0) << cap.err;
  std::ifstream in(shot, std::ios::binary);
  int w = 0, h = 0;
  in >> w >> h;
  auto r = session_->window_rect(kGtkId);
  EXPECT_EQ(w, r[2]);
  EXPECT_EQ(h, r[3]);
}

TEST_F(WlrSession, ScreenshotHasTheWindowsColourAtKnownPoints) {
  auto rect = session_->window_rect(kGtkId);
  auto area = gtk()["widgets"]["area"];
  int ox = rect[0] + area[0].get<int>(), oy = rect[1] + area[1].get<int>();
  int aw = area[2].get<int>(), ah = area[3].get<int>();
  auto read_rgba = [](const std::string& path, int& w, int& h) {
    std::ifstream in(path, std::ios::binary);
    in >> w >> h;
    in.get();
    std::string px((std::istreambuf_iterator<char>(in)), {});
    return px;
  };
  const std::string whole = session_->out_dir() + "/whole.rgba";
  must({"capture", whole});
  int w = 0, h = 0;
  auto px = read_rgba(whole, w, h);
  ASSERT_EQ(w, kWidth);
  ASSERT_EQ(h, kHeight);
  ASSERT_EQ(px.size(), static_cast<std::size_t>(w) * h * 4);
  auto at = [&](const std::string& p, int width, int x, int y) {
    auto i = (static_cast<std::size_t>(y) * width + x) * 4;
    return std::vector<int>{static_cast<unsigned char>(p[i]), static_cast<unsigned char>(p[i + 1]),
                            static_cast<unsigned char>(p[i + 2]), static_cast<unsigned char>(p[i + 3])};
  };
  const std::vector<int> blue = {0x20, 0x80, 0xc0, 255};
  for (auto [x, y] : {std::pair{ox + 2, oy + 2}, {ox + aw / 2, oy + ah / 2}, {ox + aw - 3, oy + ah - 3}})
    EXPECT_EQ(at(px, w, x, y), blue) << x << "," << y;

  const std::string part = session_->out_dir() + "/part.rgba";
  must({"capture", part, std::to_string(ox + 10), std::to_string(oy + 10), "50", "40"});
  px = read_rgba(part, w, h);
  ASSERT_EQ(w, 50);
  ASSERT_EQ(h, 40);
  for (auto [x, y] : {std::pair{0, 0}, {49, 39}, {25, 20}}) EXPECT_EQ(at(px, w, x, y), blue) << x << "," << y;

  const std::string png = session_->out_dir() + "/shot.png";
  must({"png", png});
  EXPECT_EQ(read_file(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  if (const char* keep = std::getenv("KELTO_KEEP_SHOT")) std::filesystem::copy_file(png, keep,
      std::filesystem::copy_options::overwrite_existing);
  auto bad = drive({"capture", part, "1000", "700", "100", "100"});
  EXPECT_EQ(bad.status, 2) << bad.err;
}

}  // namespace
}  // namespace kelto::testing
