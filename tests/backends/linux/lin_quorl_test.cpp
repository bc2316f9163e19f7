// lin-quorl against a real X server: Xvfb with openbox, and a probe window that records what
// it receives through Xlib's own key decoding.
// GoogleTest before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>
#include <png.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/linux/x_session.hpp"
#include "common/helpers.hpp"
#include "exec/drive_auth.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// One shared session for the suite: starting Xvfb and openbox is the slow part.
class LinQuorl : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so keyboard layout, root window colour and spare
  // keycodes carry over from one test to the next. A test that changes what later tests rely on
  // has to put it back, as the layout test does with "us".
  static void SetUpTestSuite() { session_ = new XSession(1280, 800); }
  static void TearDownTestSuite() {
    // Ends the session after the last test of the suite. x() may be used only between
    // SetUpTestSuite and this point, since it dereferences the pointer unchecked.
    delete session_;
    session_ = nullptr;
  }
  static XSession& x() { return *session_; }

  // Focuses the probe through lin-quorl itself and waits until the server agrees.
  static void focus(const ProbeWindow& w) {
    // The id goes in without leading zeros here, while the windows listing pads it to eight
    // digits; focus takes both forms. Two characters of prefix, at most 16 digits and the NUL fit
    // easily in 32 bytes.
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", w.id());
    const RunResult r = x().lin_quorl({"focus", id});
    ASSERT_EQ(r.status, 0) << r.err;
    // The test asks the server over a connection of its own, so it doesn't depend on what
    // lin-quorl reports about the focus.
    Display* d = XOpenDisplay(x().display().c_str());
    // The window manager moves the focus in its own time after the request, so the answer is
    // polled: 200 rounds of 10 ms, about 2 s at most. Keys sent before the focus has arrived would
    // go to another window.
    for (int i = 0; i < 200; ++i) {
      Window f = None;
      int revert = 0;
      XGetInputFocus(d, &f, &revert);
      if (f == w.id()) break;
      std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(d);
  }

  // Types `text` into the probe and expects it to arrive exactly.
  static void expect_typed(ProbeWindow& w, const std::string& text, std::vector<std::string> extra = {}) {
    // Drops what earlier runs left in the probe, so that the comparison below sees this run's text
    // alone.
    w.clear();
    std::vector<std::string> args{"type"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Options end here, so a text that begins with a dash is typed and not parsed. The extra
    // options must therefore stand before this word.
    args.push_back("--");
    args.push_back(text);
    const RunResult r = x().lin_quorl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Both sizes count UTF-8 bytes, not characters: "é ß" is complete at 5. The result of the wait
    // is not checked, because after 20 s without the full text the comparison below fails and
    // shows what did arrive.
    w.wait_until([&](const auto&) { return w.typed().size() >= text.size(); }, 20s);
    EXPECT_EQ(w.typed(), text);
  }

  // The keysyms that lin-quorl's spare keycodes hold now.
  static std::vector<unsigned long> spare_keysyms() {
    Display* d = XOpenDisplay(x().display().c_str());
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The property sits on the root window and is read from its start, up to 1024 items, which is
    // room for 204 records of five. If it does not exist, data stays null and the result is empty.
    XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_KELTO_LIN_QUORL_SPARE_KEYS", False), 0, 1024,
                       False, XA_CARDINAL, &type, &format, &n, &after, &data);
    if (data != nullptr) {
      // Xlib hands out items of format 32 as C longs, which are 8 bytes wide on 64-bit Linux, so
      // reading them as 32-bit integers would give wrong values.
      const auto* v = reinterpret_cast<const long*>(data);
      // keycode, two keysyms, two times of last use
      for (unsigned long i = 0; i + 4 < n; i += 5) {
        // Takes the two keysyms at offsets 1 and 2 of a record and skips the keycode and the
        // times. The loop condition admits whole records only: with n = 7 it reads the one at 0
        // and stops, since 5 + 4 is not below 7.
        out.push_back(static_cast<unsigned long>(v[i + 1]));
        out.push_back(static_cast<unsigned long>(v[i + 2]));
      }
      // The buffer belongs to the caller and has to go back through XFree.
      XFree(data);
    }
    XCloseDisplay(d);
    return out;
  }

  // True when no key at all is held down and no modifier is in effect.
  static bool keyboard_released() {
    Display* d = XOpenDisplay(x().display().c_str());
    char keys[32];
    // Fills 32 bytes with one bit for each of the 256 keycodes, so a single byte that is not zero
    // means that some key is down.
    XQueryKeymap(d, keys);
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    XCloseDisplay(d);
    for (char k : keys) {
      if (k != 0) return false;
    }
    // Base modifiers come from keys held down and latched ones wait for the next key. Locked ones,
    // such as Num Lock, are not counted, because they stay in effect with no key pressed.
    return state.base_mods == 0 && state.latched_mods == 0;
  }

  static XSession* session_;
};

XSession* LinQuorl::session_ = nullptr;

// Decoded PNG: width, height and RGB bytes.
struct Png {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Pixels lie row by row, three bytes each, with no padding between rows. In a 320x200 image
  // at(319, 199) starts at (199 * 320 + 319) * 3 = 191997, the last pixel of 192000 bytes. px must
  // be below width and py below height.
  std::array<int, 3> at(int px, int py) const {
    const std::size_t i = (static_cast<std::size_t>(py) * width + px) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Decodes in two steps with libpng's simplified API: the first reads the header and gives the
// size, the second fills a buffer of that size. Bytes that are no PNG fail the test through
// ADD_FAILURE, as ASSERT cannot be used in a function that returns a value, and give an image of
// 0x0.
Png decode_png(const std::string& bytes) {
  png_image img{};
  // libpng checks this field before it reads anything, so it must be set first.
  img.version = PNG_IMAGE_VERSION;
  Png out;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG (" << bytes.size() << " bytes)";
    return out;
  }
  // Has to stand between the two steps: PNG_IMAGE_SIZE below is worked out from the format, and
  // the second step converts the pixels to it, whatever the file stores.
  img.format = PNG_FORMAT_RGB;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks for rows packed without gaps, which is the layout that Png::at reckons
  // with.
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr));
  return out;
}

// Uses no fixture, so no X server is started for it. Each case is a different way to have no X
// desktop, and each must end in status 4 with its own reason on standard error.
TEST(LinQuorlNoDisplay, CheckAndCommandsAnswerNotAvailable) {
  const std::string bin = lin_quorl_bin();
  // Outside a session, check judges the one that the home's keltod serves. With the user's own
  // home, a running keltod could therefore change the answer of the first case.
  TempDir home;  // a fleet home that no keltod serves
  struct Case {
    Env env;
    std::string says;
  } cases[] = {
      {Env::inherit().unset("DISPLAY").unset("WAYLAND_DISPLAY").set("KELTO_HOME", home.path()), "DISPLAY is not set"},
      {Env::inherit().set("DISPLAY", ":4093").unset("WAYLAND_DISPLAY"), "cannot open display \":4093\""},
      {Env::inherit().unset("DISPLAY").set("WAYLAND_DISPLAY", "wayland-0"), "Wayland"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.env = c.env;
    const RunResult check = run({bin, "check"}, o);
    EXPECT_EQ(check.status, 4) << c.says;
    EXPECT_NE(check.out.find("fail display: "), std::string::npos) << check.out;
    EXPECT_NE(check.err.find("lin-quorl: cannot drive this desktop: "), std::string::npos) << check.err;
    EXPECT_NE(check.err.find(c.says), std::string::npos) << check.err;
    // An ordinary command must refuse with the same status as check, so that a caller can tell a
    // missing desktop from a usage error (2) or a failed action (1).
    const RunResult click = run({bin, "click", "1", "1"}, o);
    EXPECT_EQ(click.status, 4);
    EXPECT_TRUE(click.err.starts_with("lin-quorl: ")) << click.err;
  }
}

// lin-quorl serves sway's pointer itself and hands every other run over whole, with its
// arguments and environment: what needs the session bus to lin-quorl-bus, the rest to
// lin-quorl-display; or it says which program is missing. It parses a command it may serve
// itself first, so that a usage error is its own.
TEST(LinQuorlHandOver, RunsGoWholeToTheProgramThatServesThem) {
  // The test needs a lin-quorl that finds neither helper at first. One that is installed on the
  // machine would serve the first runs, and nothing would be reported missing.
  for (const char* p : {"/usr/libexec/kelto/lin-quorl-bus", "/usr/libexec/kelto/lin-quorl-display"}) {
    if (testing::exists(p)) GTEST_SKIP() << "an installed " << p << " would answer";
  }
  TempDir dir;
  const std::string bin = dir / "lin-quorl";
  // lin-quorl finds its helpers beside itself, as the scripts written below show. The copy stands
  // alone in an empty directory, while the built program may have the real helpers next to it.
  std::filesystem::copy_file(lin_quorl_bin(), bin);
  RunOptions o;
  o.env = Env::inherit().unset("DISPLAY").unset("WAYLAND_DISPLAY").set("KELTO_HOME", dir / "home");
  // First round, with no helper to be found: the command decides which one the message names, and
  // the run ends with status 4.
  for (const auto& [args, missing] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"tree", "--json"}, "lin-quorl-bus"}, {{"screen"}, "lin-quorl-display"}, {{"about"}, "lin-quorl-display"}}) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult alone = run(argv, o);
    EXPECT_EQ(alone.status, 4) << args.front();
    EXPECT_NE(alone.err.find("this needs " + missing), std::string::npos) << alone.err;
  }

  // Each script prints its own name and then every argument followed by a bar, and exits with a
  // status of its own. The output thus shows who was called and where each argument ends: "héllo
  // --json" must arrive as one argument, not two. The mode 0700 matters, since the files have to
  // be executable.
  testing::write_file(dir / "lin-quorl-bus", "#!/bin/sh\nprintf 'bus|'; printf '%s|' \"$@\"; exit 7\n", 0700);
  testing::write_file(dir / "lin-quorl-display", "#!/bin/sh\nprintf 'display|'; printf '%s|' \"$@\"; exit 6\n", 0700);
  // The same command can go either way: click with --element goes to the bus helper, click with a
  // point to the display helper. In the last case the empty output proves that no script ran at
  // all.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"tree", "--json"}, 7, "bus|tree|--json|"},
      {{"set-text", "e1", "héllo ✓"}, 7, "bus|set-text|e1|héllo ✓|"},
      {{"click", "--element", "e1"}, 7, "bus|click|--element|e1|"},
      {{"check", "--json"}, 7, "bus|check|--json|"},
      {{"type", "--", "héllo --json"}, 6, "display|type|--|héllo --json|"},
      {{"about"}, 6, "display|about|"},
      {{"screen"}, 6, "display|screen|"},  // no sway here
      {{"click", "10", "20", "--count", "2"}, 6, "display|click|10|20|--count|2|"},
      {{"click", "-5", "1"}, 2, ""},  // lin-quorl's own usage error
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv, o);
    // The helper's exit status must come through unchanged as lin-quorl's own: 7 from the bus
    // script, 6 from the display script.
    EXPECT_EQ(r.status, c.status) << c.args.front() << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(LinQuorl, UsageErrorsNameTheFaultAndNotAvailableCommands) {
  // Status 2 means that the command line is wrong, 4 that the command does not exist on Linux, and
  // 1 that a valid command failed on this desktop. Thus X = -5 gives 2, as it is outside 0 to
  // 65535, but X = 5000 gives 1, as it is a valid number that lies beyond the 1280 pixels of this
  // screen.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{}, 2, "no command"},
      {{"bogus"}, 2, "unknown command \"bogus\""},
      {{"move", "1"}, 2, "move needs X Y"},
      {{"move", "1", "y"}, 2, "bad number \"y\" for Y"},
      {{"click", "-5", "1"}, 2, "X must be between 0 and 65535, not -5"},
      {{"click", "--button", "fourth"}, 2, "unknown button \"fourth\""},
      {{"click", "--count", "0"}, 2, "--count must be between 1 and 10"},
      {{"click", "--bogus"}, 2, "unknown flag \"--bogus\""},
      {{"scroll", "sideways"}, 2, "\"sideways\""},
      {{"type"}, 2, "type needs TEXT"},
      {{"type", "--delay", "soon", "a"}, 2, "bad number \"soon\" for --delay"},
      {{"type", std::string("\xff")}, 2, "not valid UTF-8"},
      {{"key", "ctrl+nope"}, 2, "unknown key name \"nope\""},
      {{"key", "ctrl+"}, 2, "unknown key name \"\""},
      {{"focus"}, 2, "focus needs WINDOW"},
      {{"focus", "0xzz"}, 2, "bad window id \"0xzz\""},
      {{"wait"}, 2, "wait needs --title"},
      {{"screenshot", "--window"}, 2, "missing value after --window"},
      {{"screenshot", "-x"}, 2, "unknown flag \"-x\""},
      {{"wez"}, 4, "wez is not available on Linux"},
      {{"agents", "list"}, 4, "agents is not available on Linux"},
      {{"click", "5000", "10"}, 1, "outside the 1280x800 screen"},
      {{"focus", "--title", "No Such Window Anywhere"}, 1, "no window matches title containing"},
      // A value joined by "=" is that value, "--json" too; after "--" every word is an operand.
      {{"focus", "--title=--json"}, 1, "no window matches title containing \"--json\""},
      {{"focus", "--title", "--"}, 1, "no window matches title containing \"--\""},
      {{"click", "--count=0"}, 2, "--count must be between 1 and 10"},
      {{"screenshot", "--base64=yes"}, 2, "--base64 takes no value"},
      {{"focus", "--", "--title"}, 2, "bad window id \"--title\""},
      {{"move", "--", "1"}, 2, "move needs X Y"},
      {{"click", "--", "--button", "left"}, 2, "bad number \"--button\" for X"},
  };
  for (const auto& c : cases) {
    const RunResult r = x().lin_quorl(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_TRUE(r.err.starts_with("lin-quorl: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << ::testing::PrintToString(c.args) << " said " << r.err;
    // Errors go to standard error alone, so a caller that reads the output cannot take a message
    // for a result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(LinQuorl, AboutCheckHelpAndScreen) {
  const RunResult check = x().lin_quorl({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Entries that end in a newline pin the line to its end, so a command added to or dropped from a
  // group fails here. The others fix only the beginning, because what follows depends on the
  // machine.
  for (const char* line : {"ok display: ", "ok xtest: ", "ok window manager: Openbox", "ok session: x11 (Xvfb: ",
                           "ok screen commands: screen\n", "ok pointer commands: cursor, move, click, scroll, drag\n",
                           "ok keyboard commands: type, key\n",
                           "ok window commands: windows, apps, focus, wait, window ids\n",
                           "ok capture commands: screenshot\n"}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
  }
  const auto checked = nlohmann::json::parse(x().lin_quorl({"check", "--json"}).out);
  EXPECT_EQ(checked["session"]["type"], "x11");
  // Equals the sum of the text lines above: 1 screen, 5 pointer, 2 keyboard, 5 window and 1
  // capture command, with "window ids" counted as one. A new command changes both places.
  EXPECT_EQ(checked["commands"].size(), 14u);
  for (const auto& [name, c] : checked["commands"].items()) EXPECT_EQ(c["can"], true) << name;
  const RunResult about = x().lin_quorl({"about", "--json"});
  ASSERT_EQ(about.status, 0) << about.err;
  const auto j = nlohmann::json::parse(about.out);
  EXPECT_EQ(j["name"], "lin-quorl");
  EXPECT_EQ(j["screen"]["width"], 1280);
  EXPECT_EQ(j["screen"]["height"], 800);
  EXPECT_EQ(j["display_server"]["protocol"], "X11");
  EXPECT_EQ(j["session"]["type"], "x11");
  EXPECT_EQ(j["session"]["server"], "Xvfb");
  EXPECT_EQ(x().lin_quorl({"screen"}).out, "1280x800\n");
  // One command per line, its name first: shell completion reads the first words.
  const RunResult help = x().lin_quorl({"help"});
  EXPECT_EQ(help.status, 0);
  std::vector<std::string> first;
  std::size_t pos = 0;
  while (pos < help.out.size()) {
    const auto nl = help.out.find('\n', pos);
    const std::string line = help.out.substr(pos, nl - pos);
    // A line without a space is kept whole, because find then gives npos and substr takes
    // everything.
    first.push_back(line.substr(0, line.find(' ')));
    pos = nl + 1;
  }
  // The order counts as well as the names. The list includes wez and agents, which lin-quorl knows
  // but answers with status 4 on Linux.
  EXPECT_EQ(first, (std::vector<std::string>{"about", "check", "help", "screen", "cursor", "move", "click", "scroll",
                                              "drag", "mouse", "type", "key", "windows", "apps", "focus", "wait",
                                              "screenshot", "tree", "find", "press", "text", "set-text",
                                              "focus-element", "wez", "agents"}));
}

TEST_F(LinQuorl, TypesEveryCharacterExactlyOnUsAndGermanLayouts) {
  ProbeWindow w(x().display(), "Type Probe", "TypeProbe");
  focus(w);
  // Letters, digits and punctuation that sit on different keys and shift levels in the two
  // layouts: "@" is Shift+2 on the US layout and AltGr+Q on the German one.
  const std::string ascii = "Hello, World! 0123456789 abcxyz ABCXYZ `~!@#$%^&*()-_=+[{]}\\|;:'\",<.>/?";
  const std::string foreign = "é ß € 日本 ñ ü Ω";
  for (const char* layout : {"us", "de"}) {
    SCOPED_TRACE(layout);
    // Replaces the server's keymap between runs, so lin-quorl has to work from the keymap in force
    // at each run, not from one it met before.
    x().must_run({"setxkbmap", layout});
    expect_typed(w, ascii);
    expect_typed(w, foreign);
    expect_typed(w, "two words", {"--delay", "5"});
  }
  // On the German layout ß and ü are keys of the layout; only the rest went to spare keycodes.
  const auto spare = spare_keysyms();
  // The keysym of a Latin-1 character is its code point, hence 0xdf for ß and 0xfc for ü. Others
  // can be written as 0x1000000 plus the code point, so 日, U+65E5, is 0x10065e5. It must be there
  // exactly once, although the text was typed under both layouts.
  EXPECT_EQ(std::count(spare.begin(), spare.end(), 0xdfUL), 0);  // ß
  EXPECT_EQ(std::count(spare.begin(), spare.end(), 0xfcUL), 0);  // ü
  EXPECT_EQ(std::count(spare.begin(), spare.end(), 0x10065e5UL), 1);  // 日
  // y and z swap places on the German layout; the keysyms still arrive as written.
  w.clear();
  ASSERT_EQ(x().lin_quorl({"type", "yz"}).status, 0);
  ASSERT_TRUE(w.wait_until([](const auto& ev) { return std::count_if(ev.begin(), ev.end(), [](const ProbeEvent& e) { return e.type == KeyPress; }) >= 2; }));
  std::vector<unsigned long> syms;
  // Collects every key press, modifiers included, so a needless Shift would show up as an extra
  // keysym.
  for (const auto& e : w.events()) {
    if (e.type == KeyPress) syms.push_back(e.keysym);
  }
  EXPECT_EQ(syms, (std::vector<unsigned long>{'y', 'z'}));
  // Later tests share this server and expect the US layout.
  x().must_run({"setxkbmap", "us"});
  EXPECT_TRUE(keyboard_released());
}

TEST_F(LinQuorl, MoreForeignCharactersThanSpareKeycodesArriveInBatches) {
  ProbeWindow w(x().display(), "Batch Probe", "BatchProbe");
  focus(w);
  // Forty distinct characters, twice: more than the spare keycodes hold at once.
  std::string text;
  // Builds the UTF-8 by hand in the three-byte form, which fits code points from 0x800 to 0xffff.
  // The first one, 0x4e00, becomes e4 b8 80 and the last, 0x4e27, becomes e4 b8 a7.
  for (char32_t c = 0x4e00; c < 0x4e00 + 40; ++c) {
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
  // That makes 80 characters in 240 bytes. A keycode has to be given a new character while the run
  // goes on, and the probe looks up the keymap only when it handles a key press. With no delay
  // between keys, a keycode changed too early would turn up as a wrong character.
  expect_typed(w, text + text, {"--delay", "0"});
}

TEST_F(LinQuorl, KeyCombinationsAndNoModifierLeftPressed) {
  ProbeWindow w(x().display(), "Key Probe", "KeyProbe");
  focus(w);
  const RunResult r = x().lin_quorl({"key", "ctrl+l", "shift+Tab", "Return", "A", "ctrl+shift+k", "BackSpace"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Leaves out the presses of the modifiers themselves and reduces the state to Shift, Control and
  // Mod1, so that a lock or a layout group cannot disturb the comparison.
  auto presses = [](const std::vector<ProbeEvent>& ev) {
    std::vector<std::pair<unsigned long, unsigned>> out;  // non-modifier keysym, modifiers held
    for (const auto& e : ev) {
      if (e.type == KeyPress && !IsModifierKey(e.keysym)) out.emplace_back(e.keysym, e.state & (ShiftMask | ControlMask | Mod1Mask));
    }
    return out;
  };
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return presses(ev).size() >= 6; }));
  // The expected keysyms are those after the modifiers have taken effect: Tab with Shift decodes
  // to ISO_Left_Tab, and k with Shift to K. A plain "A" is pressed as Shift and a, which is why it
  // carries ShiftMask without having asked for it.
  EXPECT_EQ(presses(w.events()), (std::vector<std::pair<unsigned long, unsigned>>{
                                     {'l', ControlMask},
                                     {XK_ISO_Left_Tab, ShiftMask},
                                     {XK_Return, 0},
                                     {'A', ShiftMask},
                                     {'K', ControlMask | ShiftMask},
                                     {XK_BackSpace, 0}}));
  EXPECT_TRUE(keyboard_released());
  // A combination that cannot be pressed leaves nothing pressed either.
  const RunResult bad = x().lin_quorl({"key", "ctrl+alt+Hyper_R+Mode_switch+ISO_Level5_Shift+Greek_switch"});
  // Whether the command succeeds is left open here; its message is shown only if a key or modifier
  // is still down.
  EXPECT_TRUE(keyboard_released()) << bad.err;
  // Keys the layout lacks go to a spare keycode like characters do.
  w.clear();
  ASSERT_EQ(x().lin_quorl({"key", "eacute", "EuroSign"}).status, 0);
  // Five bytes are the whole text: two for é and three for €.
  w.wait_until([&](const auto&) { return w.typed().size() >= 5; });
  EXPECT_EQ(w.typed(), "é€");
}

// The finer actions: a button pressed in one run and released in another, the wheel sideways
// at a point, a click with modifiers held, and a key held for a time, released also when the
// run holding it is killed.
TEST_F(LinQuorl, ButtonsAcrossRunsSidewaysWheelModifierClicksAndHeldKeys) {
  // The window is made large enough to hold the farthest point used below, 210,160 from its
  // corner.
  ProbeWindow w(x().display(), "Finer Probe", "FinerProbe", 500, 400);
  focus(w);
  int wx = 0, wy = 0, ww = 0, wh = 0;
  // The window manager chooses the place, so the corner of the window's content is asked for and
  // all points are reckoned from it. An event's x and y then equal the offsets given to the
  // command.
  w.geometry(wx, wy, ww, wh);
  const auto of = [](const std::vector<ProbeEvent>& ev, std::initializer_list<int> types) {
    std::vector<ProbeEvent> out;
    for (const auto& e : ev) {
      if (std::find(types.begin(), types.end(), e.type) != types.end()) out.push_back(e);
    }
    return out;
  };
  const auto at = [&](int dx, int dy) { return std::vector<std::string>{std::to_string(wx + dx), std::to_string(wy + dy)}; };
  // Runs one command and expects success, but does not stop the test on failure, so the run that
  // releases a button still happens after a move that went wrong.
  const auto lq = [&](std::vector<std::string> args, const std::vector<std::string>& more = {}) {
    args.insert(args.end(), more.begin(), more.end());
    const RunResult r = x().lin_quorl(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << ": " << r.err;
  };

  // mouse down, then mouse up elsewhere in another run: a drag made of two runs.
  lq({"mouse", "down", "--button", "right"}, at(20, 30));
  // Between the runs no lin-quorl is alive and the server alone keeps the button down. The move
  // must not release it, which is why exactly one press and one release are expected below.
  lq({"move"}, at(200, 150));
  lq({"mouse", "up", "--button=right"}, at(210, 160));
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return of(ev, {ButtonPress, ButtonRelease}).size() >= 2; }));
  auto b = of(w.events(), {ButtonPress, ButtonRelease});
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].type, ButtonPress);
  // X numbers the buttons 1 left, 2 middle and 3 right.
  EXPECT_EQ(b[0].button, 3u);
  EXPECT_EQ(std::pair(b[0].x, b[0].y), std::pair(20, 30));
  EXPECT_EQ(b[1].type, ButtonRelease);
  EXPECT_EQ(std::pair(b[1].x, b[1].y), std::pair(210, 160));

  // The wheel sideways, at a point: X's buttons 6 (left) and 7 (right).
  for (const auto& [dir, button] : {std::pair<std::string, unsigned>{"left", 6}, {"right", 7}}) {
    w.clear();
    lq({"scroll", dir, "2"}, at(50, 60));
    // Two steps of the wheel are two clicks of its button, so two presses and two releases.
    ASSERT_TRUE(w.wait_until([&](const auto& ev) { return of(ev, {ButtonPress, ButtonRelease}).size() >= 4; }));
    for (const auto& e : of(w.events(), {ButtonPress, ButtonRelease})) {
      EXPECT_EQ(e.button, button) << dir;
      EXPECT_EQ(std::pair(e.x, e.y), std::pair(50, 60)) << dir;
    }
  }

  // A double click with ctrl and shift held; nothing stays pressed.
  w.clear();
  lq({"click", "--modifier", "ctrl+shift", "--count", "2"}, at(70, 80));
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return of(ev, {ButtonPress, ButtonRelease}).size() >= 4; }));
  // The state of an event holds the modifiers in effect just before it. Both presses must show
  // ctrl and shift, so the keys have to go down before the first click and stay down until the
  // second.
  for (const auto& e : of(w.events(), {ButtonPress})) {
    EXPECT_EQ(e.state & (ControlMask | ShiftMask | Mod1Mask), static_cast<unsigned>(ControlMask | ShiftMask));
  }
  EXPECT_TRUE(keyboard_released());

  // A key held for 600 ms: pressed, then released no sooner.
  w.clear();
  const auto started = std::chrono::steady_clock::now();
  lq({"key", "--hold", "600", "shift"});
  // The command returns only after it has released the key, so its running time cannot be shorter
  // than the hold. The steady clock is not moved by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return of(ev, {KeyRelease}).size() >= 1; }));
  auto k = of(w.events(), {KeyPress, KeyRelease});
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].type, KeyPress);
  EXPECT_EQ(k[0].keysym, static_cast<unsigned long>(XK_Shift_L));
  EXPECT_EQ(k[1].type, KeyRelease);
  EXPECT_TRUE(keyboard_released());

  // Killed while it holds the key (SIGKILL, with its group, as a run past its deadline is): the
  // key is released all the same.
  w.clear();
  // The child becomes lin-quorl itself through exec, so the pid returned here is the one to kill,
  // with no shell in between.
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  // The child first leads a process group of its own, so that the kill below reaches lin-quorl and
  // whatever shares its group but not the test. If exec fails, _exit leaves without running the
  // test program's exit handlers a second time.
  if (run == 0) {
    ::setpgid(0, 0);
    ::setenv("DISPLAY", x().display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    const std::string bin = lin_quorl_bin();
    ::execl(bin.c_str(), bin.c_str(), "key", "--hold", "10000", "alt", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The key press proves that the child has made its group and runs lin-quorl. A kill sent earlier
  // could find no such group, or hit before there was any key to release.
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return of(ev, {KeyPress}).size() >= 1; }));
  // Shows that the key really is down; without this, the check after the kill could pass for a key
  // that was never held.
  EXPECT_FALSE(keyboard_released());
  ::kill(-run, SIGKILL);
  ::waitpid(run, nullptr, 0);
  // SIGKILL cannot be caught, so nothing in the killed group can send this release. The limit of 5
  // s is shorter than the hold of 10 s, so a release that only came when the hold ran out would be
  // too late.
  EXPECT_TRUE(w.wait_until([&](const auto& ev) { return of(ev, {KeyRelease}).size() >= 1; }, 5s));
  EXPECT_TRUE(keyboard_released());

  // What cannot be done is a usage error, and changes nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mouse", "sideways"}, {"mouse"}, {"key", "--hold", "0", "a"},
        {"key", "--hold", "10001", "a"}, {"key", "--hold", "10", "a", "b"}, {"scroll", "left", "1", "5"},
        {"click", "--modifier", "ctrl+nope"}}) {
    // The hold may last up to 10000 ms, as used above, so 0 and 10001 are refused, as is a hold
    // with two keys. A scroll needs both coordinates or neither.
    const RunResult r = x().lin_quorl(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
  }
}

TEST_F(LinQuorl, ClickScrollAndDragLandWhereAskedWithTheRightButton) {
  ProbeWindow w(x().display(), "Pointer Probe", "PointerProbe", 500, 400);
  focus(w);
  int wx = 0, wy = 0, ww = 0, wh = 0;
  w.geometry(wx, wy, ww, wh);
  // Keeps presses and releases in the order of arrival and drops motion and key events, which come
  // in numbers that are not fixed.
  auto buttons = [](const std::vector<ProbeEvent>& ev) {
    std::vector<ProbeEvent> out;
    for (const auto& e : ev) {
      if (e.type == ButtonPress || e.type == ButtonRelease) out.push_back(e);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> flags;
    unsigned button;
    int count;
  } cases[] = {{{}, 1, 1}, {{"--button", "middle"}, 2, 1}, {{"--button", "right"}, 3, 1}, {{"--count", "2"}, 1, 2}};
  // Each case clicks 50 pixels further right, at 40, 90, 140 and 190, so a pointer left where the
  // previous case put it cannot pass for a correct move.
  int dx = 40;
  for (const auto& c : cases) {
    w.clear();
    const int px = wx + dx, py = wy + 60;
    dx += 50;
    std::vector<std::string> args{"click", std::to_string(px), std::to_string(py)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(x().lin_quorl(args).status, 0);
    // A click is a press and a release, so a count of 2 gives four events. The loop below then
    // wants them strictly in turn, the press at even places.
    ASSERT_TRUE(w.wait_until([&](const auto& ev) { return static_cast<int>(buttons(ev).size()) >= 2 * c.count; }));
    const auto b = buttons(w.events());
    ASSERT_EQ(static_cast<int>(b.size()), 2 * c.count);
    for (int i = 0; i < 2 * c.count; ++i) {
      EXPECT_EQ(b[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease);
      EXPECT_EQ(b[i].button, c.button);
      // The root position must be the point that was asked for. The position inside the window,
      // checked below, confirms that the event went to the probe and that its corner was read
      // correctly.
      EXPECT_EQ(b[i].x_root, px);
      EXPECT_EQ(b[i].y_root, py);
      EXPECT_EQ(b[i].x, px - wx);
    }
    EXPECT_EQ(x().lin_quorl({"cursor"}).out, std::to_string(px) + " " + std::to_string(py) + "\n");
  }
  // A click without a point clicks where the pointer is.
  ASSERT_EQ(x().lin_quorl({"move", std::to_string(wx + 7), std::to_string(wy + 9)}).status, 0);
  w.clear();
  ASSERT_EQ(x().lin_quorl({"click"}).status, 0);
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return buttons(ev).size() >= 2; }));
  // These are the offsets of the move above, as the click itself was given no point.
  EXPECT_EQ(buttons(w.events())[0].x, 7);
  EXPECT_EQ(buttons(w.events())[0].y, 9);

  w.clear();
  ASSERT_EQ(x().lin_quorl({"scroll", "down", "3"}).status, 0);
  // The pointer still rests on the probe from the move above, so a scroll without a point lands
  // there. Three steps down are three clicks of button 5, six events in all.
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return buttons(ev).size() >= 6; }));
  for (const auto& e : buttons(w.events())) EXPECT_EQ(e.button, 5u);

  w.clear();
  const RunResult drag = x().lin_quorl({"drag", std::to_string(wx + 20), std::to_string(wy + 30),
                                        std::to_string(wx + 300), std::to_string(wy + 250)});
  ASSERT_EQ(drag.status, 0) << drag.err;
  ASSERT_TRUE(w.wait_until([&](const auto& ev) { return buttons(ev).size() >= 2; }));
  const auto b = buttons(w.events());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].type, ButtonPress);
  EXPECT_EQ(b[0].button, 1u);
  EXPECT_EQ(b[0].x, 20);
  EXPECT_EQ(b[0].y, 30);
  EXPECT_EQ(b[1].type, ButtonRelease);
  EXPECT_EQ(b[1].x, 300);
  EXPECT_EQ(b[1].y, 250);
  // The state describes the moment before the release, so this bit shows that the button was still
  // down when the pointer reached the end point.
  EXPECT_TRUE(b[1].state & Button1Mask);
}

TEST_F(LinQuorl, WindowsFocusAndWait) {
  ProbeWindow alpha(x().display(), "Alpha One", "AlphaApp");
  ProbeWindow beta(x().display(), "Beta Two", "BetaApp");
  char alpha_id[32], beta_id[32];
  // Zeros fill the id up to eight digits, as in the output of windows and wait, so the strings can
  // be compared directly.
  std::snprintf(alpha_id, sizeof alpha_id, "0x%08lx", alpha.id());
  std::snprintf(beta_id, sizeof beta_id, "0x%08lx", beta.id());

  const RunResult list = x().lin_quorl({"windows", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto j = nlohmann::json::parse(list.out);
  int seen = 0;
  for (const auto& w : j) {
    if (w["id"] == alpha_id) {
      ++seen;
      EXPECT_EQ(w["title"], "Alpha One");
      EXPECT_EQ(w["class"], "AlphaApp");
      // The probes are windows of this very process, so the pid listed for them must be the test's
      // own.
      EXPECT_EQ(w["pid"], ::getpid());
      EXPECT_EQ(w["width"], 400);
    }
    if (w["id"] == beta_id) ++seen;
  }
  // Both windows are in the list, and neither is there twice.
  EXPECT_EQ(seen, 2) << list.out;
  const RunResult apps = x().lin_quorl({"apps"});
  EXPECT_NE(apps.out.find("1 AlphaApp\n"), std::string::npos) << apps.out;

  // Gives the id of the window marked as active, or an empty string if none is. It finds the star,
  // goes back to the start of that line and takes ten characters, which is "0x" and eight digits.
  // On the first line rfind gives npos, and adding 1 makes that 0, the start of the text.
  auto active_line = [&]() {
    const std::string out = x().lin_quorl({"windows"}).out;
    const auto star = out.find(" * ");
    return star == std::string::npos ? std::string() : out.substr(out.rfind('\n', star) + 1, 10);
  };
  ASSERT_EQ(x().lin_quorl({"focus", "--title", "Alpha"}).status, 0);
  EXPECT_EQ(active_line(), alpha_id);
  // A class is matched without regard to case, and the title above by a part of it: "Alpha" finds
  // "Alpha One".
  ASSERT_EQ(x().lin_quorl({"focus", "--class", "betaapp"}).status, 0);
  EXPECT_EQ(active_line(), beta_id);
  ASSERT_EQ(x().lin_quorl({"focus", alpha_id}).status, 0);
  EXPECT_EQ(active_line(), alpha_id);
  // The id is well formed but names no window, so this is a failed action with status 1, not a
  // usage error.
  EXPECT_EQ(x().lin_quorl({"focus", "0x7fffff"}).status, 1);

  // wait: a window that appears later, and one that never does.
  std::unique_ptr<ProbeWindow> gamma;
  // Opens the window only after wait has had 300 ms to start, so the command normally has to
  // notice a new window and not just find one that exists.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    gamma = std::make_unique<ProbeWindow>(x().display(), "Gamma Late", "GammaApp");
  });
  const RunResult waited = x().lin_quorl({"wait", "--class", "GammaApp", "--timeout", "20"});
  // gamma is written by the thread, so it must not be read before the join. No ASSERT may stand
  // between start and join either: leaving the test with the thread still joinable would end the
  // whole program.
  later.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  char gamma_id[32];
  std::snprintf(gamma_id, sizeof gamma_id, "0x%08lx\n", gamma->id());
  EXPECT_EQ(waited.out, gamma_id);
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult never = x().lin_quorl({"wait", "--title", "Never There", "--timeout", "1"});
  EXPECT_EQ(never.status, 1);
  EXPECT_NE(never.err.find("timed out"), std::string::npos);
  // Together with the message this shows that wait used up its full second and did not give up at
  // the first look.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(LinQuorl, ScreenshotPixelsCroppingAndBase64) {
  {
    Display* d = XOpenDisplay(x().display().c_str());
    // Gives the root window a known colour. Setting the background paints nothing by itself, so
    // the clear below is needed to make it visible. The value is read as red 0x33, green 0x66 and
    // blue 0x99 when the pixels are checked.
    XSetWindowBackground(d, DefaultRootWindow(d), 0x336699);
    XClearWindow(d, DefaultRootWindow(d));
    XSync(d, False);
    XCloseDisplay(d);
  }
  ProbeWindow w(x().display(), "Paint Probe", "PaintProbe", 320, 200, 0xcc2211);
  int wx = 0, wy = 0, ww = 0, wh = 0;
  w.geometry(wx, wy, ww, wh);
  ASSERT_EQ(ww, 320);
  TempDir dir;
  const std::string file = dir / "shot.png";
  ASSERT_EQ(x().lin_quorl({"screenshot", "-o", file}).status, 0);
  const std::string bytes = read_file(file);
  const Png full = decode_png(bytes);
  ASSERT_EQ(full.width, 1280);
  ASSERT_EQ(full.height, 800);
  EXPECT_EQ(full.at(wx + 10, wy + 10), (std::array<int, 3>{0xcc, 0x22, 0x11}));
  // The last pixel of the 320x200 window. Together with the one near the other corner it shows
  // that the image is neither shifted nor cut.
  EXPECT_EQ(full.at(wx + 319, wy + 199), (std::array<int, 3>{0xcc, 0x22, 0x11}));
  // A corner far from any window shows the root's colour.
  const int rx = wx > 640 ? 5 : 1275, ry = 795;
  // The point lies in the half of the screen where the window does not begin: x = 5 if the window
  // starts beyond 640, else 1275. A window that starts at 640 ends before 960, so it cannot cover
  // 1275.
  EXPECT_EQ(full.at(rx, ry), (std::array<int, 3>{0x33, 0x66, 0x99}));

  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w.id());
  const RunResult cropped = x().lin_quorl({"screenshot", "--window", id, "-o", dir / "win.png"});
  ASSERT_EQ(cropped.status, 0) << cropped.err;
  const Png win = decode_png(read_file(dir / "win.png"));
  // The crop is the window's content without the frame that the window manager draws, so even the
  // pixel at 0,0 has the probe's colour.
  EXPECT_EQ(win.width, 320);
  EXPECT_EQ(win.height, 200);
  EXPECT_EQ(win.at(0, 0), (std::array<int, 3>{0xcc, 0x22, 0x11}));
  EXPECT_EQ(win.at(319, 199), (std::array<int, 3>{0xcc, 0x22, 0x11}));

  // The same screen through standard output, as Base64 text, and through XGetImage.
  const RunResult piped = x().lin_quorl({"screenshot"});
  // Equal bytes, not just equal pixels: while the screen stays the same, each way of output must
  // yield the same PNG.
  EXPECT_EQ(piped.out, bytes);
  const RunResult b64 = x().lin_quorl({"screenshot", "--base64"});
  ASSERT_EQ(b64.status, 0);
  ASSERT_TRUE(b64.out.ends_with("\n"));
  // The final newline belongs to the text output and not to the Base64, so it is cut off before
  // decoding.
  const auto decoded = exec::drive_auth::base64_decode(b64.out.substr(0, b64.out.size() - 1));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, bytes);
  RunOptions o;
  o.env = x().env().set("KELTO_LIN_QUORL_NO_SHM", "1");
  EXPECT_EQ(run({lin_quorl_bin(), "screenshot"}, o).out, bytes);
  // Nothing but the file is left in the directory.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"shot.png", "win.png"}));
}

TEST_F(LinQuorl, TypeTakesEverythingAfterItsOptionsAsText) {
  ProbeWindow w(x().display(), "Words Probe", "WordsProbe");
  focus(w);
  // Options of type count only before the first word of the text. "--json --delay 0 x" types just
  // x, but in "a --delay 5" the text has already begun and everything is typed. The first "--"
  // ends the options and is dropped; one that comes after that is text like any other word.
  struct Case {
    std::vector<std::string> args;
    std::string typed;
  } cases[] = {
      {{"type", "a", "--json", "b"}, "a --json b"},
      {{"type", "--", "--json"}, "--json"},
      {{"type", "a", "--", "b"}, "a -- b"},
      {{"type", "a", "--delay", "5"}, "a --delay 5"},
      {{"type", "--json", "--delay", "0", "x"}, "x"},
      {{"--json", "type", "--", "--delay", "--"}, "--delay --"},
  };
  for (const auto& c : cases) {
    w.clear();
    const RunResult r = x().lin_quorl(c.args);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << r.err;
    // Typing has no result to report, so the output is empty even when --json is given.
    EXPECT_EQ(r.out, "");
    w.wait_until([&](const auto&) { return w.typed().size() >= c.typed.size(); }, 20s);
    EXPECT_EQ(w.typed(), c.typed) << ::testing::PrintToString(c.args);
  }
}

// Titles, classes, paths and display names come from outside: whatever their bytes, the JSON
// stays valid UTF-8 and the text form one window per line with no control character raw.
TEST_F(LinQuorl, OutsideTextNeverBreaksTheOutput) {
  // The literal for the class is split because "A" is a hex digit: written in one piece, \xe9
  // would swallow it and become a different escape.
  ProbeWindow latin1(x().display(), "Caf\xe9 Latin", "Caf\xe9" "App");
  ProbeWindow compound(x().display(), "placeholder", "CompoundApp");
  ProbeWindow invalid(x().display(), "Bad \xff\xfe Name", "InvalidApp");
  // The title holds a line break followed by what looks like a complete line of the windows
  // listing, and then an escape sequence for terminals. Printed raw, it would add a window that
  // does not exist.
  ProbeWindow forged(x().display(), "Evil\n0x00000001 * 1 0 Fake 1x1+0+0 forged\x1b[2J", "ForgedApp");
  {
    // WM_NAME alone: as Latin-1 (STRING, the bytes the probe stored), and as COMPOUND_TEXT.
    Display* d = XOpenDisplay(x().display().c_str());
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    // Window managers and clients prefer _NET_WM_NAME, which is UTF-8. Only without it does a
    // reader fall back to WM_NAME and its older encodings, which are the subject here.
    XDeleteProperty(d, latin1.id(), net_name);
    XDeleteProperty(d, compound.id(), net_name);
    char* list[] = {const_cast<char*>("Grüße € Ω")};
    XTextProperty tp{};
    // Success also means that every character could be converted; a positive result would be the
    // number of those that could not. The const_cast above only suits Xlib's signature.
    ASSERT_EQ(Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &tp), Success);
    // Makes sure that the property really is compound text, for otherwise the test would exercise
    // a different decoding without notice.
    ASSERT_EQ(tp.encoding, XInternAtom(d, "COMPOUND_TEXT", False));
    XSetWMName(d, compound.id(), &tp);
    XFree(tp.value);
    XSync(d, False);
    XCloseDisplay(d);
  }
  auto id_of = [](const ProbeWindow& w) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%08lx", w.id());
    return std::string(id);
  };

  const RunResult list = x().lin_quorl({"windows", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto j = nlohmann::json::parse(list.out);  // throws on invalid UTF-8
  std::map<std::string, std::pair<std::string, std::string>> seen;  // id: title, class
  for (const auto& w : j) seen[w["id"]] = {w["title"], w["class"]};
  // The single byte 0xe9 is é in Latin-1, and it must come out as proper UTF-8 in the class as
  // well as in the title.
  EXPECT_EQ(seen[id_of(latin1)], std::make_pair(std::string("Café Latin"), std::string("CaféApp")));
  EXPECT_EQ(seen[id_of(compound)].first, "Grüße € Ω");
  // Each byte that cannot be part of UTF-8 becomes one replacement character, so two bad bytes
  // give two.
  EXPECT_EQ(seen[id_of(invalid)].first, "Bad \uFFFD\uFFFD Name");
  // In JSON nothing is lost: line break and escape character travel as JSON escapes and are back
  // in place after parsing.
  EXPECT_EQ(seen[id_of(forged)].first, "Evil\n0x00000001 * 1 0 Fake 1x1+0+0 forged\x1b[2J");

  const RunResult text = x().lin_quorl({"windows"});
  ASSERT_EQ(text.status, 0) << text.err;
  // One line for each window. The line break in the forged title would make the count one too high
  // if it were printed as it is.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), static_cast<long>(j.size())) << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_NE(text.out.find(id_of(forged) + " "), std::string::npos);
  EXPECT_NE(text.out.find(" \"Evil\\n0x00000001 * 1 0 Fake 1x1+0+0 forged\\u{1b}[2J\"\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(" Café Latin\n"), std::string::npos) << text.out;
  EXPECT_NE(x().lin_quorl({"apps"}).out.find("1 CaféApp\n"), std::string::npos);

  // A file name and a display name that are not UTF-8.
  TempDir dir;
  const RunResult shot = x().lin_quorl({"screenshot", "-o", dir / "\xff.png", "--json"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  // The JSON shows a replacement character for the bad byte, but the file itself must bear the
  // exact name that was asked for, as the directory listing below confirms.
  EXPECT_EQ(nlohmann::json::parse(shot.out)["file"], dir / "\uFFFD.png");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"\xff.png"});
  RunOptions o;
  o.env = Env::inherit().set("DISPLAY", ":\xff\x1b").unset("WAYLAND_DISPLAY");
  const RunResult check = run({lin_quorl_bin(), "check", "--json"}, o);
  EXPECT_EQ(check.status, 4);
  const auto c = nlohmann::json::parse(check.out);
  // The display name comes from the environment and is quoted in the report, so the same treatment
  // applies: a replacement character for the bad byte and a visible escape for the control
  // character.
  EXPECT_NE(c["checks"][0]["detail"].get<std::string>().find("\":\uFFFD\\u{1b}\""), std::string::npos) << check.out;
  EXPECT_EQ(check.err.find('\x1b'), std::string::npos);
}

TEST_F(LinQuorl, ScreenshotReplacesNothingButARegularFile) {
  TempDir dir;
  write_file(dir / "plain.png", "old");
  write_file(dir / "target.txt", "keep me");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "target.txt").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  // A device of its own where the test may make one; else the system's, which is never replaced.
  std::string device = dir / "full";
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) device = "/dev/null";
  struct Case {
    std::string path;
    std::string kind;
  } cases[] = {
      {dir / "fifo", "a FIFO"},          {device, "a character device"},         {dir / "folder", "a directory"},
      {dir / "link", "a symbolic link"}, {dir / "dangling", "a symbolic link"},
  };
  // Gives only the type of the file, not its permissions. It uses lstat because stat would follow
  // a link and report the target, or fail on the dangling one.
  auto mode_of = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & S_IFMT;
  };
  for (const auto& c : cases) {
    const auto before = mode_of(c.path);
    const RunResult r = x().lin_quorl({"screenshot", "-o", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_NE(r.err.find("refusing to replace \"" + c.path + "\": it is " + c.kind), std::string::npos) << r.err;
    // Refusing is not enough: what stood at the path must still be there and still be of the same
    // type.
    EXPECT_EQ(mode_of(c.path), before) << c.path;
  }
  EXPECT_EQ(read_file(dir / "target.txt"), "keep me");
  // If the dangling link had been followed, the screenshot would have created its target.
  EXPECT_FALSE(exists(dir / "nowhere"));
  // A regular file is replaced, by a private one.
  ASSERT_EQ(x().lin_quorl({"screenshot", "-o", dir / "plain.png"}).status, 0);
  EXPECT_EQ(decode_png(read_file(dir / "plain.png")).width, 1280);
  EXPECT_EQ(mode_of(dir / "plain.png"), static_cast<mode_t>(S_IFREG));
  std::vector<std::string> left{"dangling", "fifo", "folder", "link", "plain.png", "target.txt"};
  // The expected names are in sorted order, so "full" belongs at index 3, after "folder" and
  // before "link". It is there only if the test was able to make its own device.
  if (device != "/dev/null") left.insert(left.begin() + 3, "full");
  EXPECT_EQ(list_dir(dir.path()), left);  // no temporary left behind
}

TEST_F(LinQuorl, ScreenshotOnTheDriveChannelNeedsBase64) {
  RunOptions o;
  // This variable tells lin-quorl that its output goes back over the drive channel. There a bare
  // screenshot, which would write raw PNG bytes, is refused as a usage error with nothing on
  // standard output.
  o.env = x().env().set("KELTO_DRIVE_CHANNEL", "1");
  const RunResult raw = run({lin_quorl_bin(), "screenshot"}, o);
  EXPECT_EQ(raw.status, 2);
  EXPECT_EQ(raw.out, "");
  EXPECT_NE(raw.err.find("--base64"), std::string::npos) << raw.err;
  // Text forms pass, and so does a file.
  const RunResult b64 = run({lin_quorl_bin(), "screenshot", "--base64"}, o);
  ASSERT_EQ(b64.status, 0) << b64.err;
  const auto png = exec::drive_auth::base64_decode(b64.out.substr(0, b64.out.size() - 1));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(decode_png(*png).width, 1280);
  const RunResult as_json = run({lin_quorl_bin(), "screenshot", "--json"}, o);
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  // The JSON form carries the picture as Base64 inside a string, so it is text as well and needs
  // no further option.
  EXPECT_TRUE(nlohmann::json::parse(as_json.out).contains("png_base64"));
  TempDir dir;
  EXPECT_EQ(run({lin_quorl_bin(), "screenshot", "-o", dir / "shot.png"}, o).status, 0);
}

}  // namespace
}  // namespace kelto::testing
