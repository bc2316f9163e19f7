// Typing beyond the keyboard layout on GNOME while other programs read the clipboard: X11
// programs through Xwayland (tests/backends/gnome/clipboard_reader.py) that ask for its text
// every 15 ms, or once some time after it changes, as snoopers and clipboard managers do. The
// text pasted into the tests' GTK window, its entry a password field, arrives whole when `type`
// says so, and never the text the clipboard held before; --no-clipboard keeps such a text off
// the clipboard altogether.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "backends/gnome/gnome_session.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1024, kHeight = 700;
// A secret with characters the layout (us) lacks: only the clipboard can carry it.
constexpr const char* kSecret = "Tr0ub4dor&3-p\u00e4ssw\u00f6rd";
constexpr const char* kHeld = "held before";

bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class ClipboardReadersOnGnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("mutter") || !have("Xwayland") || !have("pipewire") || !have("wireplumber") || !have("dbus-daemon") ||
        run({"/usr/bin/python3", "-c", "import gi"}).status != 0) {
      skip_ = "needs mutter, Xwayland, pipewire, wireplumber, dbus-daemon and python3-gi";
      return;
    }
    try {
      session_ = std::make_unique<GnomeSession>(kWidth, kHeight, "", true);
      session_->hold_devices();
      gtk_file_ = session_->out_dir() + "/gtk.json";
      // A password field, where a secret is typed: it hides its text from the accessibility bus.
      session_->launch_gtk(gtk_file_, {"--password"});
      if (!eventually([] { return gtk()["window"] == nlohmann::json{kWidth, kHeight}; }, 20s))
        throw std::runtime_error("the GTK window did not report itself full screen: " + read_file(gtk_file_));
      // The window is mapped and focused once a typed key reaches its entry.
      if (!eventually([] { return session_->lin_quorl({"type", "x"}).status == 0 && gtk()["entry"] != ""; }, 20s))
        throw std::runtime_error("typed keys do not reach the GTK entry: " + read_file(gtk_file_));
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
  void TearDown() override {
    if (reader_ > 0) session_->stop_client(reader_);
    reader_ = -1;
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
  static std::string entry() {
    auto e = gtk()["entry"];
    return e.is_string() ? e.get<std::string>() : "";
  }
  static void clear_entry() {
    ASSERT_EQ(session_->lin_quorl({"key", "ctrl+a", "BackSpace"}).status, 0);
    ASSERT_TRUE(eventually([] { return entry().empty(); })) << entry();
  }
  // Starts a reader (`mode` poll or late, every or after `ms`); its log of the texts it was given.
  std::string start_reader(const std::string& mode, int ms) {
    static int n = 0;
    const std::string log = session_->out_dir() + "/reader" + std::to_string(++n) + ".log";
    reader_ = session_->launch({"/usr/bin/python3", session_->script("clipboard_reader.py"), mode, std::to_string(ms), log},
                               session_->x11_env());
    EXPECT_TRUE(eventually([&] { return exists(log + ".ready"); }, 20s)) << "the reader did not start";
    return log;
  }
  // The texts a reader was given, one a line.
  static std::vector<std::string> given(const std::string& log) {
    std::vector<std::string> out;
    const std::string text = read_file(log);
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(nlohmann::json::parse(text.substr(at, end - at)).get<std::string>());
    }
    return out;
  }
  static bool saw(const std::string& log, const std::string& text) {
    for (const auto& g : given(log)) {
      if (g == text) return true;
    }
    return false;
  }

  static inline std::unique_ptr<GnomeSession> session_;
  static inline std::string skip_, error_, gtk_file_;
  pid_t reader_ = -1;
};

// A reader asking every 15 ms cannot be told from the window: the paste is refused before its
// keys, and the text reaches no one. Whatever a run says holds: status 0 only with the whole
// text in the entry; status 1 with the entry as it was and, when nothing was pasted, the
// reader never given the text.
TEST_F(ClipboardReadersOnGnome, AReaderPollingTheClipboardNeverMakesAMissedPasteLookDone) {
  session_->set_clipboard(kHeld);
  const std::string log = start_reader("poll", 15);
  ASSERT_TRUE(eventually([&] { return saw(log, kHeld); })) << "the reader reads nothing through Xwayland";
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    clear_entry();
    const RunResult r = session_->lin_quorl({"type", "--", kSecret});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    if (r.status == 0) {
      EXPECT_TRUE(eventually([] { return entry() == kSecret; })) << entry();
      continue;
    }
    EXPECT_NE(r.err.find("reading the clipboard"), std::string::npos) << r.err;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(entry(), "");
    if (r.err.find("nothing was pasted") != std::string::npos) {
      EXPECT_FALSE(saw(log, kSecret)) << r.err;
    }
  }
  EXPECT_TRUE(eventually([] { return session_->clipboard() == std::optional<std::string>(kHeld); }, 3s));
}

// A reader that asks once, some time after the clipboard changes, asks before the paste keys,
// between them and the window's request, or after it: the window is given the pasted text every
// time (or the run fails), never the text the clipboard held before.
TEST_F(ClipboardReadersOnGnome, ALateReaderDoesNotMakeTheWindowGetTheOldText) {
  for (int delay : {0, 10, 25, 50, 100, 200, 300, 450}) {
    SCOPED_TRACE("the reader asks " + std::to_string(delay) + " ms after each change");
    session_->set_clipboard(kHeld);
    const std::string log = start_reader("late", delay);
    clear_entry();
    const RunResult r = session_->lin_quorl({"type", "--", kSecret});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    if (r.status == 0) {
      EXPECT_TRUE(eventually([] { return entry() == kSecret; })) << entry();
    } else {
      EXPECT_NE(r.err.find("clipboard"), std::string::npos) << r.err;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(entry(), kHeld);
    EXPECT_TRUE(entry() == "" || entry() == kSecret) << entry();
    session_->stop_client(reader_);
    reader_ = -1;
  }
}

// A window that never asks for the pasted text, while a reader asks once just after the paste
// keys: the reader's request is not taken for the window's, as the entry shows nothing.
TEST_F(ClipboardReadersOnGnome, AReaderAskingAfterThePasteKeysIsNotTakenForTheWindow) {
  const std::string no_paste = gtk_file_ + ".no-paste";
  write_file(no_paste, "");
  for (int delay : {250, 300, 400}) {
    SCOPED_TRACE("the reader asks " + std::to_string(delay) + " ms after each change");
    session_->set_clipboard(kHeld);
    const std::string log = start_reader("late", delay);
    clear_entry();
    const RunResult r = session_->lin_quorl({"type", "--", kSecret});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.find("the focused widget's text did not change") != std::string::npos ||
                r.err.find("did not take the pasted text") != std::string::npos)
        << r.err;
    EXPECT_EQ(entry(), "");
    session_->stop_client(reader_);
    reader_ = -1;
  }
  std::remove(no_paste.c_str());
}

// --no-clipboard refuses what only the clipboard could carry before anything is typed or
// offered (a reader told of every change of the clipboard is told of none), and types what the
// layout has as ever.
TEST_F(ClipboardReadersOnGnome, NoClipboardRefusesTextBeyondTheLayoutAndLeavesTheClipboard) {
  session_->set_clipboard(kHeld);
  const std::string log = start_reader("late", 0);
  clear_entry();
  const RunResult r = session_->lin_quorl({"type", "--no-clipboard", "--", kSecret});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("\"\u00e4\" (U+00E4, character 14)"), std::string::npos) << r.err;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(entry(), "");
  EXPECT_EQ(session_->clipboard(), std::optional<std::string>(kHeld));
  EXPECT_EQ(given(log), std::vector<std::string>{}) << "the clipboard changed";
  const RunResult ascii = session_->lin_quorl({"type", "--no-clipboard", "--", "Tr0ub4dor&3"});
  EXPECT_EQ(ascii.status, 0) << ascii.err;
  EXPECT_TRUE(eventually([] { return entry() == "Tr0ub4dor&3"; })) << entry();
}

}  // namespace
}  // namespace kelto::testing
