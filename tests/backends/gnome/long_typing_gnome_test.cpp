// A long text under a headless GNOME compositor (Mutter): every character reaches foot and the
// tests' GTK 3 entry, in order, and both keep their connection to the compositor.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "backends/gnome/gnome_session.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

// Whether a child of ours still runs (not gone, not a zombie).
bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0 && ::kill(pid, 0) == 0; }

// What `read` gives once it holds `want` bytes or stops growing for 5 s (60 s at most).
template <class Read>
std::string settled(Read read, std::size_t want) {
  std::string got = read();
  auto still = std::chrono::steady_clock::now();
  const auto deadline = still + 60s;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - still < 5s) {
    std::this_thread::sleep_for(50ms);
    std::string now = read();
    if (now.size() != got.size()) still = std::chrono::steady_clock::now();
    got = std::move(now);
  }
  return got;
}

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t first_difference(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// Mutter keeps the layout it starts with (us): the text is of its keys alone, typed key by key
// (characters beyond it go through the clipboard, a way of its own).
TEST(GnomeLongTyping, TenThousandCharactersArriveWholeInFootAndGtk) {
  if (!have("mutter") || !have("dbus-daemon") || !have("pipewire") || !have("wireplumber") || !have("foot") ||
      !have("gdbus") || run({"/usr/bin/python3", "-c", "import gi"}).status != 0)
    GTEST_SKIP() << "needs mutter, dbus-daemon, pipewire, wireplumber, foot, gdbus and python3-gi";
  std::string text;
  for (std::size_t i = 0; i < 10000; ++i) text += static_cast<char>(' ' + (i * 7) % 95);
  GnomeSession session(1280, 800);
  session.hold_devices();

  // foot first: the newest window has the keyboard.
  const std::string foot_file = session.out_dir() + "/foot.txt";
  const pid_t foot = session.launch_foot(foot_file, "kelto foot probe", "kelto-foot");
  ASSERT_TRUE(eventually([&] { return exists(foot_file); })) << session.log();
  // Its window may map and take the keyboard after its shell has made the file: a dot typed
  // arrives once it has.
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    ASSERT_EQ(session.lin_quorl({"type", "."}).status, 0);
    ready = eventually([&] { return !read_file(foot_file).empty(); }, 1s);
  }
  ASSERT_TRUE(ready) << session.log();
  const std::size_t start = read_file(foot_file).size();
  RunResult r = session.lin_quorl({"type", "--", text}, 240);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string got = settled([&] { return read_file(foot_file).substr(start); }, text.size());
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "foot: the first difference at byte " << first_difference(got, text);

  // Then the GTK window, which takes the keyboard as it maps.
  const std::string gtk_file = session.out_dir() + "/gtk.json";
  const pid_t gtk = session.launch_gtk(gtk_file);
  auto entry = [&]() -> std::string {
    try {
      return nlohmann::json::parse(read_file(gtk_file)).at("entry").get<std::string>();
    } catch (...) {
      return "";
    }
  };
  ASSERT_TRUE(eventually([&] { return exists(gtk_file); })) << session.log();
  // The window has the keyboard once a typed character reaches its entry.
  ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    ASSERT_EQ(session.lin_quorl({"type", "."}).status, 0);
    ready = eventually([&] { return !entry().empty(); }, 1s);
  }
  ASSERT_TRUE(ready) << session.log();
  ASSERT_EQ(session.lin_quorl({"key", "ctrl+a", "BackSpace"}).status, 0);
  ASSERT_TRUE(eventually([&] { return entry().empty(); }));
  r = session.lin_quorl({"type", "--", text}, 240);
  EXPECT_EQ(r.status, 0) << r.err;
  got = settled(entry, text.size());
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "GTK: the first difference at byte " << first_difference(got, text);

  EXPECT_TRUE(alive(foot)) << "foot lost its connection";
  EXPECT_TRUE(alive(gtk)) << "the GTK window lost its connection";
}

}  // namespace
}  // namespace kelto::testing
