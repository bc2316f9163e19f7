// The bash completion, through its completion functions as bash calls them: COMP_WORDS and
// COMP_CWORD set, the function run, COMPREPLY printed. The build tree's copy names the built
// peer-names helper; kelto and kelto-drive come from the build tree on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "common/helpers.hpp"

namespace kelto::testing {
namespace {

class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backend whose help lists its commands the way backends do: one per line, first word.
    write_file(bin_ / "lin-quorl",
               "#!/bin/sh\n[ \"$1\" = help ] || exit 2\n"
               "printf 'click [X Y] [--button B]\\nmove X Y\\n\\n  type TEXT...\\nclick again\\n'\n",
               0755);
    env_ = Env::clean()
               .set("PATH", binary_dir() + ":" + bin_.path() + ":/usr/bin:/bin")
               .set("HOME", home_.path())
               .set("TMPDIR", home_.path());
  }
  // COMPREPLY, sorted, for the command line `words` with the cursor in the last word.
  std::vector<std::string> complete(const std::string& function, const std::vector<std::string>& words,
                                    const std::string& wordbreaks = "\"'><=;|&(:") {
    std::string array;
    for (const auto& w : words) array += " '" + w + "'";
    const std::string script = "source '" + binary_dir() + "/packaging/completion/build/kelto.bash'\n"
                               "COMP_WORDBREAKS=$WORDBREAKS\n"
                               "COMP_WORDS=(" + array + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                               "\n" + function + "\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    RunOptions o;
    o.env = env_;
    o.env.set("WORDBREAKS", wordbreaks);
    const auto r = run({"bash", "--norc", "--noprofile", "-c", script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  using Lines = std::vector<std::string>;

  TempDir bin_, home_;
  Env env_;
};

TEST_F(BashCompletion, NodeOffersThePeersOfTheFileTheProgramReads) {
  const std::string peers = R"({"peers":{"studio":{"host":"me@studio"},"lab":{"transport":"mirevox","mirevox_code":"c"},)"
                            R"("stage":{"host":"x"},"two words":{"host":"y"}}})";
  // No fleet home: ~/.config/kelto/peers.json.
  write_file(home_ / ".config/kelto/peers.json", peers);
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", ""}), (Lines{"lab", "stage", "studio", "two\\ words"}));
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", "st"}), (Lines{"stage", "studio"}));
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--timeout", "5", "--peer", "l"}), (Lines{"lab"}));
  EXPECT_EQ(complete("_kelto_drive", {"kelto-drive", "--node", "la"}), (Lines{"lab"}));
  // --node=NAME: bash replaces only what follows "=" when "=" breaks words, else the whole word.
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node=stu"}), (Lines{"studio"}));
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node=stu"}, "\"'><;|&("), (Lines{"--node=studio"}));

  // A fleet home takes over, even when it has no peers file: the file under ~ is not read.
  std::filesystem::create_directories(home_ / ".kelto");
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", ""}), Lines{});
  write_file(home_ / ".kelto/config/peers.json", R"({"peers":{"home-peer":{"host":"a@b"}}})");
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", ""}), (Lines{"home-peer"}));
  write_file(home_ / "fleet/config/peers.json", R"({"peers":{"fleet-peer":{"host":"a@b"}}})");
  env_.set("KELTO_HOME", home_ / "fleet");
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", ""}), (Lines{"fleet-peer"}));
  // KELTO_PEERS first, whatever the home.
  write_file(home_ / "mine.json", R"({"peers":{"mine":{"host":"a@b"}}})");
  env_.set("KELTO_PEERS", home_ / "mine.json");
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", ""}), (Lines{"mine"}));
  // A file the program would refuse offers nothing rather than a guess.
  write_file(home_ / "mine.json", R"({"peers":{"a":{"host":"x"},"a":{"host":"y"}}, "peers":{}})");
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", ""}), Lines{});
  env_.set("KELTO_PEERS", "");
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", ""}), Lines{});
}

TEST_F(BashCompletion, CommandPositionOffersFlagsDoctorAndTheBackendsCommands) {
  const Lines flags{"--", "--describe", "--help", "--node", "--print-command", "--timeout"};
  Lines all = flags;
  all.insert(all.end(), {"click", "doctor", "move", "type"});
  std::sort(all.begin(), all.end());
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", ""}), all);
  EXPECT_EQ(complete("_kelto_drive", {"kelto-drive", "--timeout", "30", ""}), all);
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--p"}), (Lines{"--print-command"}));
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "d"}), (Lines{"doctor"}));
  // After "--", the backend's commands only.
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--", "m"}), (Lines{"move"}));
  // For a peer, whose backend may be another: the flags and doctor.
  Lines remote = flags;
  remote.push_back("doctor");
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "--node", "lab", ""}), remote);
  // After doctor, its one option; after a backend command, nothing of kelto's.
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "doctor", ""}), (Lines{"--json"}));
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", "click", "--"}), Lines{});
  // No backend installed: still the flags and doctor. The system's programs are seen through a
  // folder of links that leaves out any backend this machine has installed itself.
  std::filesystem::remove(bin_ / "lin-quorl");
  const std::filesystem::path system = home_ / "system-bin";
  std::filesystem::create_directories(system);
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const auto name = entry.path().filename();
      if (name == "lin-quorl" || name == "mac-quorl" || name == "win-quorl") continue;
      std::filesystem::create_symlink(entry.path(), system / name, ec);
    }
  }
  env_.set("PATH", binary_dir() + ":" + bin_.path() + ":" + system.string());
  EXPECT_EQ(complete("_kelto", {"kelto", "drive", ""}), remote);
}

TEST_F(BashCompletion, KeltoOffersTheCommandsItFinds) {
  EXPECT_EQ(complete("_kelto", {"kelto", ""}), (Lines{"--help", "drive", "mcp"}));
  EXPECT_EQ(complete("_kelto", {"kelto", "d"}), (Lines{"drive"}));
}

TEST(ZshCompletion, IsValidZsh) {
  const std::string script = binary_dir() + "/packaging/completion/build/_kelto";
  ASSERT_TRUE(exists(script));
  const auto r = run({"zsh", "-n", script});
  if (r.status == 127) GTEST_SKIP() << "no zsh";
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kelto::testing
