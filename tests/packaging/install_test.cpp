// What `cmake --install` puts on a machine, installed into a private directory (DESTDIR): the
// manual pages point only at files that are installed, and the XDG autostart entry starts keltod
// through an installed program that keeps keltod's log in a private file. That program itself is
// run from the build tree, whose copy names the built keltod.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// One installation for the whole suite: DESTDIR=<dir> cmake --install <build tree>.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    RunOptions o;
    o.env = Env::inherit().set("DESTDIR", root_->path());
    o.timeout_s = 120;
    const auto r = run({"cmake", "--install", binary_dir()}, o);
    install_error_ = r.status == 0 ? "" : r.out + r.err;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_error_, "") << "cmake --install failed"; }

  // The installed files, as absolute paths on the target machine.
  static std::set<std::string> files() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_->path())) {
      if (!e.is_directory()) out.insert(e.path().string().substr(root_->path().size()));
    }
    return out;
  }
  static std::string on_disk(const std::string& installed) { return root_->path() + installed; }

  static TempDir* root_;
  static std::string install_error_;
};
TempDir* Installed::root_ = nullptr;
std::string Installed::install_error_;

// The text of a compressed manual page with the roff font changes and zero-width escapes taken out.
std::string page_text(const std::string& path) {
  const auto r = run({"gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return std::regex_replace(r.out, std::regex(R"(\\f[BIRP]|\\&)"), "");
}

TEST_F(Installed, ManualPagesPointOnlyAtInstalledFiles) {
  const auto all = files();
  int pages = 0, pointers = 0;
  for (const auto& f : all) {
    if (!std::regex_search(f, std::regex(R"(/man/man[0-9]/[^/]+\.gz$)"))) continue;
    ++pages;
    const std::string text = page_text(on_disk(f));
    // Every documentation path a page names is installed.
    bool names_readme = false;
    const std::regex doc_path(R"((/[^\s()]*/doc/kelto/[A-Za-z0-9._-]*[A-Za-z0-9]))");
    for (std::sregex_iterator it(text.begin(), text.end(), doc_path), end; it != end; ++it) {
      ++pointers;
      const std::string named = (*it)[1];
      EXPECT_TRUE(all.contains(named)) << f << " names " << named << ", which is not installed";
      if (named.find("/README") != std::string::npos) names_readme = true;
    }
    // A page that sends its reader to the README says where it is.
    if (text.find("README") != std::string::npos) {
      EXPECT_TRUE(names_readme) << f << " mentions the README without naming an installed path";
    }
  }
  EXPECT_GE(pages, 2);
  EXPECT_GE(pointers, 1);
  // The installed README is this one.
  const auto readme = std::find_if(all.begin(), all.end(), [](const std::string& f) {
    return f.ends_with("/doc/kelto/README.md.gz");
  });
  ASSERT_NE(readme, all.end());
  const auto r = run({"gzip", "-dc", on_disk(*readme)});
  EXPECT_EQ(r.out, read_file(source_dir() + "/README.md"));
}

// Every program put on PATH has its manual page; kelto(1) names the page of every kelto command
// installed beside it; and a page that names one of this package's pages names one that is installed.
TEST_F(Installed, EveryProgramHasAManualPageAndThePagesNameOnlyInstalledOnes) {
  const auto all = files();
  std::string man1;
  std::vector<std::string> programs;
  for (const auto& f : all) {
    const fs::path path(f);
    if (path.parent_path().filename() == "bin") programs.push_back(path.filename().string());
    if (path.parent_path().filename() == "man1") man1 = path.parent_path().string();
  }
  ASSERT_FALSE(man1.empty());
  ASSERT_NE(std::ranges::find(programs, "kelto-mcp"), programs.end());
  for (const auto& program : programs) {
    EXPECT_TRUE(all.contains(man1 + "/" + program + ".1.gz")) << program << " has no manual page in " << man1;
  }
  ASSERT_TRUE(all.contains(man1 + "/kelto.1.gz"));
  const std::string kelto = page_text(on_disk(man1 + "/kelto.1.gz"));
  for (const auto& program : programs) {
    if (program.starts_with("kelto-")) {
      EXPECT_NE(kelto.find(program + "(1)"), std::string::npos) << "kelto(1) does not name " << program << "(1)";
    }
  }
  const std::regex ours(R"(\b((kelto|keltod|lin-quorl)(-[a-z]+)?)\(1\))");
  for (const auto& f : all) {
    if (!f.starts_with(man1 + "/")) continue;
    const std::string text = page_text(on_disk(f));
    for (std::sregex_iterator it(text.begin(), text.end(), ours), end; it != end; ++it) {
      const std::string named = (*it)[1];
      EXPECT_TRUE(all.contains(man1 + "/" + named + ".1.gz")) << f << " names " << named << "(1), which is not installed";
    }
  }
}

TEST_F(Installed, AutostartEntryStartsKeltodThroughAnInstalledProgram) {
  const auto all = files();
  const auto entry = std::find_if(all.begin(), all.end(), [](const std::string& f) {
    return f.ends_with("/xdg/autostart/keltod.desktop");
  });
  ASSERT_NE(entry, all.end());
  std::smatch m;
  const std::string text = read_file(on_disk(*entry));
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nExec=(/\S+)\n)"))) << text;
  const std::string program = m[1];
  ASSERT_TRUE(all.contains(program)) << program << " is not installed";
  EXPECT_EQ(::access(on_disk(program).c_str(), X_OK), 0);
  // It runs the installed keltod.
  const std::string script = read_file(on_disk(program));
  ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(\nkeltod='(/[^']+)'\n)"))) << script;
  EXPECT_TRUE(all.contains(m[1])) << m[1] << " is not installed";
}

// KWin grants its fake input, window list and screenshots to the program a desktop file names by
// its absolute path: the installed file names the installed lin-quorl-bus, the program that
// talks to KWin, and grants all three.
TEST_F(Installed, KwinDesktopFileGrantsTheInstalledBusProgram) {
  const auto all = files();
  const auto entry = std::find_if(all.begin(), all.end(), [](const std::string& f) {
    return f.ends_with("/applications/org.kelto.lin-quorl.desktop");
  });
  ASSERT_NE(entry, all.end());
  std::smatch m;
  const std::string text = read_file(on_disk(*entry));
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nExec=(/\S+)\n)"))) << text;
  const std::string program = m[1];
  EXPECT_TRUE(program.ends_with("/lin-quorl-bus")) << program;
  ASSERT_TRUE(all.contains(program)) << program << " is not installed";
  EXPECT_NE(text.find("\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n"), std::string::npos) << text;
}

// The build tree's keltod-session, run as the autostart entry runs it, with a home of its own.
class KeltodSession : public ::testing::Test {
 protected:
  RunResult start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{binary_dir() + "/packaging/session/build/keltod-session"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = env_;
    return run(argv, o);
  }
  static unsigned mode(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempDir home_;
  Env env_ = Env::clean().set("PATH", "/usr/bin:/bin").set("HOME", home_.path());
  const std::string log_ = home_ / ".local/state/kelto/keltod.log";
};

TEST_F(KeltodSession, KeltodsLogGoesToAPrivateFileUnderTheStateDirectory) {
  // No fleet home: keltod says so and exits 1; the message is in the log, not on standard error.
  auto r = start();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::string log = read_file(log_);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ keltod starting \(pid \d+\)\n)")))
      << log;
  EXPECT_NE(log.find("\nkeltod: "), std::string::npos) << log;
  EXPECT_EQ(mode(log_), 0600u);
  EXPECT_EQ(mode(home_ / ".local/state/kelto"), 0700u);

  // Arguments are keltod's; the log is appended to, and a loose mode is made private again.
  ::chmod(log_.c_str(), 0644);
  r = start({"--skew", "0"});
  EXPECT_EQ(r.status, 2);
  const std::string again = read_file(log_);
  EXPECT_TRUE(again.starts_with(log)) << again;
  EXPECT_NE(again.find("keltod: ", log.size()), std::string::npos) << again;
  EXPECT_EQ(mode(log_), 0600u);

  // XDG_STATE_HOME, when absolute; a relative one is ignored.
  env_.set("XDG_STATE_HOME", home_ / "state");
  EXPECT_EQ(start().status, 1);
  EXPECT_NE(read_file(home_ / "state/kelto/keltod.log").find("\nkeltod: "), std::string::npos);
  env_.set("XDG_STATE_HOME", "state");
  const auto before = read_file(log_).size();
  EXPECT_EQ(start().status, 1);
  EXPECT_GT(read_file(log_).size(), before);
  EXPECT_FALSE(exists(home_ / "state/kelto/keltod.log.1"));
}

TEST_F(KeltodSession, NeverWritesThroughALinkAndKeepsTheLogSmall) {
  // A link where the log goes is replaced by a private file; what it named is untouched.
  write_file(home_ / "elsewhere", "mine\n");
  fs::create_directories(home_ / ".local/state/kelto");
  fs::create_symlink(home_ / "elsewhere", log_);
  EXPECT_EQ(start().status, 1);
  EXPECT_EQ(read_file(home_ / "elsewhere"), "mine\n");
  EXPECT_FALSE(fs::is_symlink(log_));
  EXPECT_NE(read_file(log_).find("\nkeltod: "), std::string::npos);

  // Past 1 MiB the log moves aside, once, at the next start.
  const std::string big(1024 * 1024 + 1, 'x');
  write_file(log_, big, 0600);
  EXPECT_EQ(start().status, 1);
  EXPECT_EQ(read_file(log_ + ".1"), big);
  EXPECT_LT(read_file(log_).size(), 4096u);

  // A state directory that is a link, or a log that is not a regular file: keltod still starts,
  // logging to standard error, and says why.
  for (const bool dir_link : {true, false}) {
    TempDir other;
    fs::remove_all(home_ / ".local/state/kelto");
    if (dir_link) {
      fs::create_symlink(other.path(), home_ / ".local/state/kelto");
    } else {
      fs::create_directories(log_);
    }
    const auto r = start();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("keltod-session: cannot log to"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nkeltod: "), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(other.path()).empty());
  }
}

}  // namespace
}  // namespace kelto::testing
