// Long texts under a real headless sway: every character reaches foot and a GTK 3 entry, in
// order, and both clients keep their connection to the compositor. A virtual keyboard that
// sends faster than the focused client reads fills the client's socket, and the compositor then
// drops the client; the text must be paced by what the client has taken.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backends/wayland/sway_session.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// `n` characters: every printable ASCII character, with and without Shift, and every 25th one
// of 400 characters beyond the usual keys, more than one keymap holds: the keyboard changes
// its keymap several times along the way.
std::string long_text(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 25 == 24) {
      const char32_t c = U'\u4e00' + (i / 25) % 400;  // CJK, three bytes of UTF-8 each
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(' ' + (i * 7) % 95);
    }
  }
  return out;
}

// Whether a child of ours still runs (not gone, not a zombie).
bool alive(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
  return ::kill(pid, 0) == 0;
}

class SwayLongTyping : public ::testing::Test {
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
      if (!eventually([] { return gtk_entry().has_value(); }))
        throw std::runtime_error("the GTK window did not report its state");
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

  static std::optional<std::string> gtk_entry() {
    auto text = read_file(gtk_file_);
    try {
      auto j = nlohmann::json::parse(text);
      return j.at("entry").get<std::string>();
    } catch (...) {
      return std::nullopt;
    }
  }
  static void focus(const char* app_id) {
    auto r = session_->lin_quorl({"focus", "--class", app_id});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] {
      try {
        for (const auto& w : nlohmann::json::parse(session_->lin_quorl({"windows", "--json"}).out))
          if (w.at("class") == app_id && w.at("active") == true) return true;
      } catch (...) {
      }
      return false;
    }));
  }
  // What foot's cat wrote after `start` once it stops growing or holds `want` bytes.
  static std::string foot_after(std::size_t start, std::size_t want) {
    std::string got;
    std::size_t last = 0;
    auto still = std::chrono::steady_clock::now();
    eventually(
        [&] {
          auto all = read_file(foot_file_);
          got = all.substr(std::min(start, all.size()));
          if (got.size() != last) still = std::chrono::steady_clock::now();
          last = got.size();
          return got.size() >= want || std::chrono::steady_clock::now() - still > 5s;
        },
        60s);
    return got;
  }

  static inline std::unique_ptr<SwaySession> session_;
  static inline std::string skip_, foot_file_, gtk_file_;
  static inline pid_t foot_pid_ = -1, gtk_pid_ = -1;
};

TEST_F(SwayLongTyping, TenThousandCharactersArriveWholeInFootAndGtk) {
  const std::string text = long_text(10000);
  focus(kFootId);
  {
    const std::size_t start = read_file(foot_file_).size();
    auto r = session_->lin_quorl({"type", "--", text}, true, 240);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = foot_after(start, text.size());
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "foot: the first difference at byte "
                             << std::mismatch(got.begin(), got.end(), text.begin(), text.end()).first - got.begin();
    EXPECT_TRUE(alive(foot_pid_)) << "foot lost its connection";
  }
  focus(kGtkId);
  {
    auto r = session_->lin_quorl({"type", "--", text}, true, 240);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got;
    eventually([&] { return (got = gtk_entry().value_or("")) == text; }, 60s);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "GTK: the first difference at byte "
                             << std::mismatch(got.begin(), got.end(), text.begin(), text.end()).first - got.begin();
    EXPECT_TRUE(alive(gtk_pid_)) << "the GTK window lost its connection";
  }
  // Both still take input.
  focus(kFootId);
  const std::size_t start = read_file(foot_file_).size();
  ASSERT_EQ(session_->lin_quorl({"type", "still here"}).status, 0);
  EXPECT_EQ(foot_after(start, 10), "still here");
}

// A focused client that reads nothing (here stopped) is never sent more than it can hold: the
// run fails, saying so, and the client keeps its connection and, once it reads again, has an
// exact beginning of the text. (The seat has a keyboard already, as a desktop has, so that the
// stopped client has taken up its keyboard before it stops.)
TEST_F(SwayLongTyping, AClientThatStopsReadingFailsTheRunAndKeepsItsConnection) {
  const std::string text = long_text(10000);
  const pid_t holder = session_->start_driver({"hold"});
  struct Release {
    pid_t pid;
    ~Release() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } release{holder};
  ASSERT_TRUE(eventually([] { return read_file(session_->driver_log()).find("ready") != std::string::npos; }))
      << read_file(session_->driver_log());
  focus(kFootId);
  const std::size_t start = read_file(foot_file_).size();
  ASSERT_EQ(::kill(foot_pid_, SIGSTOP), 0);
  struct Resume {
    ~Resume() { ::kill(foot_pid_, SIGCONT); }
  } resume;
  const auto began = std::chrono::steady_clock::now();
  auto r = session_->lin_quorl({"type", "--", text}, true, 120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("stopped reading its input"), std::string::npos) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  ::kill(foot_pid_, SIGCONT);
  const std::string got = foot_after(start, text.size());
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), text.size());
  EXPECT_TRUE(got == text.substr(0, got.size())) << "not a beginning of the text";
  EXPECT_TRUE(alive(foot_pid_)) << "foot lost its connection";
  const std::size_t after = read_file(foot_file_).size();
  ASSERT_EQ(session_->lin_quorl({"type", "still here"}).status, 0);
  EXPECT_EQ(foot_after(after, 10), "still here");
}

}  // namespace
}  // namespace kelto::testing
