// lin-quorl's typing against a real X server: lock states, what a run of keys costs in round
// trips, and what is left when the process is stopped halfway.
// GoogleTest before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "backends/linux/x_relay.hpp"
#include "backends/linux/x_session.hpp"
#include "common/helpers.hpp"

extern char** environ;

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class Typing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new XSession(1280, 800); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static XSession& x() { return *session_; }

  // Focuses the probe through lin-quorl and waits until the server agrees.
  static void focus(const ProbeWindow& w) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", w.id());
    const RunResult r = x().lin_quorl({"focus", id});
    ASSERT_EQ(r.status, 0) << r.err;
    Display* d = XOpenDisplay(x().display().c_str());
    for (int i = 0; i < 200; ++i) {
      Window f = None;
      int revert = 0;
      XGetInputFocus(d, &f, &revert);
      if (f == w.id()) break;
      std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(d);
  }

  // Types `text` through lin-quorl (on `display`, the session's own by default) and waits
  // until the probe has as many bytes as the text or nothing more arrives.
  static RunResult type_into(ProbeWindow& w, const std::string& text, const std::string& display = "") {
    w.clear();
    RunOptions o;
    o.env = x().env();
    if (!display.empty()) o.env.set("DISPLAY", display);
    const RunResult r = run({lin_quorl_bin(), "type", "--delay", "0", "--", text}, o);
    w.wait_until([&](const auto&) { return w.typed().size() >= text.size(); }, 10s);
    return r;
  }

  // The locked modifiers now.
  static unsigned locked_mods() {
    Display* d = XOpenDisplay(x().display().c_str());
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    XCloseDisplay(d);
    return state.locked_mods;
  }

  static void lock_mods(unsigned mask) {
    Display* d = XOpenDisplay(x().display().c_str());
    XkbLockModifiers(d, XkbUseCoreKbd, 0xff, mask);
    XSync(d, False);
    XCloseDisplay(d);
  }

  static unsigned num_lock_mask() {
    Display* d = XOpenDisplay(x().display().c_str());
    const unsigned mask = XkbKeysymToModifiers(d, XK_Num_Lock);
    XCloseDisplay(d);
    return mask;
  }

  // True when no key at all is held down.
  static bool no_key_down() {
    Display* d = XOpenDisplay(x().display().c_str());
    char keys[32];
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    for (char k : keys) {
      if (k != 0) return false;
    }
    return true;
  }

  static XSession* session_;
};

XSession* Typing::session_ = nullptr;

// A long text reaches a real terminal whole: every printable ASCII character, with and without
// Shift, and now and then characters the layout lacks, which go on spare keys.
TEST_F(Typing, TenThousandCharactersArriveWholeInAnXterm) {
  std::string text;
  const char* extra[] = {"é", "ß", "€", "日", "本", "ñ", "Ω"};
  for (std::size_t i = 0; i < 10000; ++i) {
    if (i % 97 == 96) text += extra[(i / 97) % std::size(extra)];
    else text += static_cast<char>(' ' + (i * 7) % 95);
  }
  TempDir dir;
  const std::string file = dir.path() + "/typed.txt";
  x().launch({"env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "xterm", "-u8", "-class", "LongTerm", "-e", "sh", "-c",
              "stty -icanon -echo; exec cat > '" + file + "'"},
             dir.path());
  ASSERT_EQ(x().lin_quorl({"wait", "--class", "LongTerm", "--timeout", "30"}).status, 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(file));
  // Without a pause between characters: the keys go out as fast as the server takes them.
  const std::size_t start = read_file(file).size();
  ASSERT_EQ(x().lin_quorl({"focus", "--class", "LongTerm"}).status, 0);
  const RunResult r = x().lin_quorl({"type", "--delay", "0", "--", text}, 240);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string got;
  for (std::size_t last = 0, still = 0; still < 25; ++still) {
    got = read_file(file).substr(start);
    if (got.size() >= text.size()) break;
    if (got.size() != last) still = 0;
    last = got.size();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "the first difference at byte "
                           << std::mismatch(got.begin(), got.end(), text.begin(), text.end()).first - got.begin();
}

TEST_F(Typing, LockStatesChangeNothingThatIsTyped) {
  ProbeWindow w(x().display(), "Lock Probe", "LockProbe");
  focus(w);
  const unsigned found = locked_mods();
  const unsigned num = num_lock_mask();
  ASSERT_NE(num, 0u);
  // Layout keys (letters, digits, AltGr on the German layout) and characters on spare keys,
  // with case (é ñ ω and their capitals), without (日 €), and ß, which has no capital keysym
  // of its own.
  const std::string text = "Hello World 123 !@#$ aZ é ñ ω ß 日 É Ñ Ω € y@{";
  struct Case {
    const char* layout;
    unsigned locks;
    const char* name;
  } cases[] = {
      {"us", LockMask, "Caps Lock"},
      {"us", LockMask | num, "Caps Lock and Num Lock"},
      {"us", ShiftMask, "Shift Lock"},
      {"us", ShiftMask | LockMask | num, "Shift Lock, Caps Lock and Num Lock"},
      {"de", LockMask | num, "Caps Lock and Num Lock on the German layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x().must_run({"setxkbmap", c.layout});
    lock_mods(c.locks);
    ASSERT_EQ(locked_mods(), c.locks);
    const RunResult r = type_into(w, text);
    const unsigned after = locked_mods();
    lock_mods(found);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.typed(), text);
    // lin-quorl leaves the lock state as it found it, and no key down.
    EXPECT_EQ(after, c.locks);
    EXPECT_TRUE(no_key_down());
  }
  x().must_run({"setxkbmap", "us"});
  EXPECT_EQ(locked_mods(), found);
}

// A combination is pressed as a hand presses it, whatever the locks: ctrl+l under Caps Lock
// reaches the client as Control and the l key, never with Shift (which makes it another
// shortcut), and Shift only where the combination names it.
TEST_F(Typing, CombinationsIgnoreCapsLock) {
  ProbeWindow w(x().display(), "Combo Probe", "ComboProbe");
  focus(w);
  const unsigned found = locked_mods();
  const unsigned num = num_lock_mask();
  struct Case {
    const char* layout;
    unsigned locks;
    const char* combo;
    KeySym key;
    unsigned mods;
  } cases[] = {
      {"us", 0, "ctrl+l", XK_l, ControlMask},
      {"us", LockMask, "ctrl+l", XK_l, ControlMask},
      {"us", LockMask | num, "ctrl+a", XK_a, ControlMask},
      {"us", LockMask, "ctrl+shift+t", XK_t, ControlMask | ShiftMask},
      {"de", LockMask | num, "ctrl+z", XK_z, ControlMask},
  };
  constexpr unsigned kHeld = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.combo + " with locks " + std::to_string(c.locks));
    x().must_run({"setxkbmap", c.layout});
    lock_mods(c.locks);
    w.clear();
    const RunResult r = x().lin_quorl({"key", c.combo});
    const auto is_key = [&](const ProbeEvent& e) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(e.keysym, &lower, &upper);
      return e.type == KeyPress && lower == c.key;
    };
    w.wait_until([&](const auto& events) { return std::ranges::any_of(events, is_key); }, 5s);
    const unsigned after = locked_mods();
    lock_mods(found);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto events = w.events();
    const auto press = std::ranges::find_if(events, is_key);
    ASSERT_NE(press, events.end()) << "the key never arrived";
    EXPECT_EQ(press->state & kHeld, c.mods) << "state " << press->state;
    EXPECT_EQ(after, c.locks);
    EXPECT_TRUE(no_key_down());
  }
  x().must_run({"setxkbmap", "us"});
}

TEST_F(Typing, KeysGoOutWithoutARoundTripEach) {
  ProbeWindow w(x().display(), "Relay Probe", "RelayProbe");
  focus(w);
  XRelay relay(x().display());
  // A round trip waits for whatever the server draws for other clients, so a run of keys must
  // cost as many as two keys do: the long text against a short one of the same kind.
  std::string ascii;
  while (ascii.size() < 200) ascii += "The quick brown fox jumps over the lazy dog; PACK MY BOX! (1+2)*3 = 9 ";
  ascii.resize(200);
  const std::string foreign = "éüñçàøåæœ€ßÉÜÑ¿¡«»ΩπλжшщЖ日本語のテキストéüñ€ß日本語のテキストΩπ«»";
  struct Case {
    const char* name;
    std::string shorter, longer;
  } cases[] = {
      {"ASCII", "ab", ascii},
      {"characters the layout lacks", "éü", foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int trips[2] = {0, 0};
    for (int n = 0; n < 2; ++n) {
      const std::string& text = n == 0 ? c.shorter : c.longer;
      // Each run starts from the layout alone, so both put their characters on spare keys.
      x().must_run({"setxkbmap", "us"});
      const int before = relay.round_trips();
      const RunResult r = type_into(w, text, relay.display());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(w.typed(), text);
      trips[n] = relay.round_trips() - before;
    }
    EXPECT_LE(trips[1], trips[0] + 3) << "two characters: " << trips[0] << " round trips, "
                                      << c.longer.size() << " bytes: " << trips[1];
  }
  EXPECT_TRUE(no_key_down());
}

TEST_F(Typing, StoppedHalfwayLeavesNoKeyHalfTypedOrPressed) {
  ProbeWindow w(x().display(), "Stop Probe", "StopProbe");
  focus(w);
  x().must_run({"setxkbmap", "us"});
  // Shifted and unshifted keys and spare ones alternate, so that a stop can fall anywhere.
  std::string unit = "aB é€ ";
  std::string text;
  while (text.size() < 60000) text += unit;
  struct Case {
    const char* delay;
    int signal;
  } cases[] = {{"0", SIGTERM}, {"0", SIGINT}, {"1", SIGTERM}, {"1", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--delay ") + c.delay + ", signal " + std::to_string(c.signal));
    w.clear();
    const std::string bin = lin_quorl_bin();
    const std::string display = "DISPLAY=" + x().display();
    std::vector<std::string> args{bin, "type", "--delay", c.delay, "--", text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings{display, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    // Stopped once keys have begun to arrive.
    w.wait_until([](const auto& ev) { return ev.size() >= 20; }, 20s);
    ::kill(pid, c.signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    // Whatever the server received has arrived once nothing more comes for a while.
    std::size_t seen = 0;
    for (int quiet = 0; quiet < 5; std::this_thread::sleep_for(100ms)) {
      const std::size_t now = w.events().size();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    const std::string typed = w.typed();
    EXPECT_GT(typed.size(), 0u);
    EXPECT_LT(typed.size(), text.size()) << "the stop came too late to show anything";
    // Whole characters, in order, as written; every key pressed was released.
    EXPECT_EQ(typed, text.substr(0, typed.size()));
    int presses = 0, releases = 0;
    for (const auto& e : w.events()) {
      presses += e.type == KeyPress;
      releases += e.type == KeyRelease;
    }
    EXPECT_EQ(presses, releases);
    EXPECT_TRUE(no_key_down());
  }
  x().must_run({"setxkbmap", "us"});
}

}  // namespace
}  // namespace kelto::testing
