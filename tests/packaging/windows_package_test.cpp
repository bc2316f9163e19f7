// The Windows package as scripts/package-windows.sh makes it, read back with msiinfo and unzip:
// the MSI's tables (the five programs in ProgramFiles64Folder\kelto, the PATH row and the actions
// that write and remove it, per machine, x64, upgrades by one fixed UpgradeCode), the zip's
// contents, and the programs taken from where the build says it made them, or refused by name.
// Stand-in files are enough for the tables; tests/windows/package.sh installs the real package
// under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::string>;

const std::vector<std::string> kPrograms = {"kelto.exe", "kelto-drive.exe", "keltod.exe", "keltodw.exe", "win-quorl.exe"};

std::string script() { return source_dir() + "/scripts/package-windows.sh"; }

// The project's version, as packaging/CMakeLists.txt sets it.
std::string project_version() {
  std::istringstream in(read_file(source_dir() + "/packaging/CMakeLists.txt"));
  const std::string prefix = "set(KELTO_VERSION ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix) && line.ends_with(")")) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  return "";
}

// Distinct contents for each stand-in, so that a file packed under the wrong name shows.
std::string standin_content(const std::string& program) { return "MZ stand-in for " + program + "\n"; }

RunResult package(const std::vector<std::string>& args, const std::string& build_dir = "") {
  std::vector<std::string> argv = {script()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  if (!build_dir.empty()) o.env.set("KELTO_WINDOWS_BUILD_DIR", build_dir);
  o.timeout_s = 120;
  return run(argv, o);
}

// A table's rows as `msiinfo export` writes them: tab-separated, after three lines of header.
std::vector<Row> table(const std::string& msi, const std::string& name) {
  const auto r = run({"msiinfo", "export", msi, name});
  EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  std::vector<Row> rows;
  std::istringstream in(r.out);
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (++line_no <= 3 || line.empty()) continue;
    Row row;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      row.push_back(line.substr(start, tab - start));
    }
    row.push_back(line.substr(start));
    rows.push_back(row);
  }
  return rows;
}

// The rows of a two-column-or-more table keyed by their first column.
std::map<std::string, Row> by_key(const std::vector<Row>& rows) {
  std::map<std::string, Row> out;
  for (const auto& r : rows) out[r.at(0)] = r;
  return out;
}

// One package from stand-ins for the whole suite.
class WindowsPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const auto& p : kPrograms) write_file(*dir_ / ("programs/" + p), standin_content(p));
    result_ = new RunResult(package({"--programs", *dir_ / "programs", "--out", *dir_ / "out"}));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(result_->status, 0) << result_->err; }

  static std::string name() { return "kelto-" + project_version() + "-windows-x86_64"; }
  static std::string msi() { return *dir_ / ("out/" + name() + ".msi"); }
  static std::string zip() { return *dir_ / ("out/" + name() + ".zip"); }

  static TempDir* dir_;
  static RunResult* result_;
};
TempDir* WindowsPackage::dir_ = nullptr;
RunResult* WindowsPackage::result_ = nullptr;

TEST_F(WindowsPackage, IsNamedByTheProjectVersionAndLeavesNothingElse) {
  ASSERT_FALSE(project_version().empty());
  EXPECT_EQ(result_->out, zip() + "\n" + msi() + "\n");
  EXPECT_EQ(list_dir(*dir_ / "out"), (std::vector<std::string>{name() + ".msi", name() + ".zip"}));
  const auto props = by_key(table(msi(), "Property"));
  EXPECT_EQ(props.at("ProductVersion").at(1), project_version());
}

TEST_F(WindowsPackage, InstallsExactlyTheFiveProgramsIntoProgramFilesKelto) {
  const auto files = table(msi(), "File");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.at(2));  // FileName: short|long, or the long name alone
  std::sort(names.begin(), names.end());
  auto expected = kPrograms;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  const auto components = by_key(table(msi(), "Component"));
  for (const auto& f : files) {
    EXPECT_EQ(f.at(3), std::to_string(standin_content(f.at(2)).size())) << f.at(2) << " is not its own program";
    const auto& c = components.at(f.at(1));
    EXPECT_EQ(c.at(2), "INSTALLDIR") << f.at(2);
    EXPECT_EQ(c.at(3), "256") << f.at(2) << ": not a 64-bit component";
    EXPECT_EQ(c.at(5), f.at(0)) << f.at(2) << ": not its component's key";
  }
  const auto dirs = by_key(table(msi(), "Directory"));
  EXPECT_EQ(dirs.at("INSTALLDIR"), (Row{"INSTALLDIR", "ProgramFiles64Folder", "kelto"}));
  EXPECT_EQ(dirs.at("ProgramFiles64Folder").at(1), "TARGETDIR");
}

TEST_F(WindowsPackage, AppendsTheFolderToTheSystemPathAndTakesOutOnlyThatOnRemoval) {
  // "*": the machine's environment; "=": set on install; "-": removed with the component;
  // "[~];" before the value: appended to what is there, after a ";".
  const auto env = table(msi(), "Environment");
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].at(1), "*=-PATH");
  EXPECT_EQ(env[0].at(2), "[~];[INSTALLDIR]");
  const auto files = by_key(table(msi(), "File"));
  EXPECT_EQ(env[0].at(3), files.at("kelto.exe").at(1)) << "the PATH row belongs to kelto.exe's component";

  std::map<std::string, int> seq;
  for (const auto& r : table(msi(), "InstallExecuteSequence")) seq[r.at(0)] = std::stoi(r.at(2));
  for (const char* action : {"WriteEnvironmentStrings", "RemoveEnvironmentStrings", "InstallInitialize", "InstallFinalize",
                             "RemoveFiles", "InstallFiles"}) {
    ASSERT_TRUE(seq.contains(action)) << action;
  }
  EXPECT_LT(seq["InstallInitialize"], seq["RemoveEnvironmentStrings"]);
  EXPECT_LT(seq["RemoveEnvironmentStrings"], seq["RemoveFiles"]);
  EXPECT_LT(seq["InstallFiles"], seq["WriteEnvironmentStrings"]);
  EXPECT_LT(seq["WriteEnvironmentStrings"], seq["InstallFinalize"]);
}

TEST_F(WindowsPackage, IsPerMachineX64AndReplacesAnyOtherVersionOfItself) {
  const auto info = run({"msiinfo", "suminfo", msi()});
  EXPECT_NE(info.out.find("Template: x64;1033\n"), std::string::npos) << info.out;
  const auto props = by_key(table(msi(), "Property"));
  EXPECT_EQ(props.at("ALLUSERS").at(1), "1");
  // The code every version of kelto shares: changing it makes a new version install beside the old.
  const std::string upgrade_code = "{97B9737E-BAAB-446E-A720-3CE6AF345541}";
  EXPECT_EQ(props.at("UpgradeCode").at(1), upgrade_code);
  bool older = false, newer = false;
  for (const auto& u : table(msi(), "Upgrade")) {
    EXPECT_EQ(u.at(0), upgrade_code);
    older = older || (u.at(1).empty() && u.at(2) == project_version());  // up to this version: replaced
    newer = newer || (u.at(1) == project_version() && u.at(2).empty());  // from it on: refused
  }
  EXPECT_TRUE(older && newer);
  std::set<std::string> actions;
  for (const auto& r : table(msi(), "InstallExecuteSequence")) actions.insert(r.at(0));
  EXPECT_TRUE(actions.contains("FindRelatedProducts") && actions.contains("RemoveExistingProducts"));
}

TEST_F(WindowsPackage, ZipHoldsTheProgramsAndTheReadmeInAKeltoFolder) {
  const auto listing = run({"unzip", "-Z1", zip()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "kelto/kelto.exe\nkelto/kelto-drive.exe\nkelto/keltod.exe\nkelto/keltodw.exe\nkelto/win-quorl.exe\nkelto/README.md\n");
  for (const auto& p : kPrograms) EXPECT_EQ(run({"unzip", "-p", zip(), "kelto/" + p}).out, standin_content(p));
  EXPECT_EQ(run({"unzip", "-p", zip(), "kelto/README.md"}).out, read_file(source_dir() + "/README.md"));
}

// A program missing, a link in its place or an empty file: refused, each named, nothing written.
TEST(WindowsPackageRefuses, WhatIsNotBuiltNamingIt) {
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> spoil;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"keltod.exe missing", [](const std::string& d) { fs::remove(d + "/keltod.exe"); }, "keltod.exe"},
      {"two missing",
       [](const std::string& d) {
         fs::remove(d + "/kelto.exe");
         fs::remove(d + "/kelto-drive.exe");
       },
       "kelto.exe kelto-drive.exe"},
      {"a link", [](const std::string& d) {
         fs::remove(d + "/win-quorl.exe");
         fs::create_symlink(d + "/kelto.exe", d + "/win-quorl.exe");
       }, "win-quorl.exe"},
      {"empty", [](const std::string& d) { write_file(d + "/kelto-drive.exe", ""); }, "kelto-drive.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& p : kPrograms) write_file(dir / ("programs/" + p), standin_content(p));
    c.spoil(dir / "programs");
    const auto r = package({"--programs", dir / "programs", "--out", dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not built, so not packaged: " + c.named + " ("), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "out"));
    const auto m = package({"--programs", dir / "programs", "--missing"});
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.out, c.named + "\n");
  }
}

TEST(WindowsPackageRefuses, AVersionThatIsNoMsiVersion) {
  TempDir dir;
  for (const auto& p : kPrograms) write_file(dir / ("programs/" + p), standin_content(p));
  for (const std::string v : {"1.2", "1.2.3.4", "256.0.0", "0.1.65536", "1.2.x", "1.2.3-rc1"}) {
    const auto r = package({"--programs", dir / "programs", "--out", dir / "out", "--version", v});
    EXPECT_EQ(r.status, 1) << v;
    EXPECT_NE(r.err.find("the version '" + v + "' is not an MSI version"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists(dir / "out"));
}

// The build tree as CMake's Ninja generator writes it: each program the output of its link step,
// in a folder of the build's choosing. A file of the same name that the build does not make is
// not taken for it.
TEST(WindowsPackageFromTheBuild, TakesEachProgramFromWhereTheBuildMadeIt) {
  TempDir build;
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"kelto.exe", "modules/kelto"}, {"kelto-drive.exe", "modules/drive"},
      {"keltod.exe", "modules/keltod"}, {"keltodw.exe", "modules/keltod"}, {"win-quorl.exe", "backends/windows"}};
  std::string ninja = "rule CXX_EXECUTABLE_LINKER__prog_Release\n  command = cp $in $out\n";
  for (const auto& [p, dir] : outputs) {
    ninja += "build " + dir + "/" + p + ": CXX_EXECUTABLE_LINKER__prog_Release src/" + p + "\n";
    ninja += "build " + p + ": phony " + dir + "/" + p + "\n";
  }
  write_file(build / "build.ninja", ninja);
  for (const auto& [p, dir] : outputs) {
    if (p != "keltod.exe") write_file(build / (dir + "/" + p), standin_content(p));
  }
  write_file(build / "Testing/keltod.exe", standin_content("a copy left by a test"));

  auto m = package({"--missing"}, build.path());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, "keltod.exe\n");
  auto r = package({}, build.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not built, so not packaged: keltod.exe (looked by the build in " + build.path() + ")"),
            std::string::npos)
      << r.err;

  write_file(build / "modules/keltod/keltod.exe", standin_content("keltod.exe"));
  EXPECT_EQ(package({"--missing"}, build.path()).out, "");
  r = package({}, build.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string zip = build / ("package/kelto-" + project_version() + "-windows-x86_64.zip");
  EXPECT_EQ(r.out, zip + "\n" + build / ("package/kelto-" + project_version() + "-windows-x86_64.msi") + "\n");
  for (const auto& p : kPrograms) EXPECT_EQ(run({"unzip", "-p", zip, "kelto/" + p}).out, standin_content(p));
}

}  // namespace
}  // namespace kelto::testing
