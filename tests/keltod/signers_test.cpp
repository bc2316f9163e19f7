// Whether keltod believes its allowed signers: the rule sshd applies to authorized_keys, over
// real folders, files and links, in the fleet home and outside it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "common/helpers.hpp"
#include "daemon.hpp"

namespace kelto::keltod {
namespace {

using testing::TempDir;

std::string loose(const std::string& path, const std::string& mode, const std::string& via = "") {
  return "the allowed signers cannot be trusted: \"" + path + "\" is writable by group or others (mode " + mode + ")" +
         (via.empty() ? "" : " (reached through the link \"" + via + "\")") +
         ", so another account could change who may drive this desktop; `chmod go-w '" + path + "'` fixes it";
}

std::string foreign(const std::string& path, bool link = false) {
  const std::string me = std::to_string(::geteuid());
  return "the allowed signers cannot be trusted: \"" + path + "\" belongs to uid 65534, neither this user (uid " + me +
         ") nor root, so another account could change who may drive this desktop; `chown " + (link ? "-h " : "") +
         me + " '" + path + "'` as root fixes it";
}

TEST(AllowedSignersTrust, TheFileAndEveryFolderOnTheWayToIt) {
  TempDir dir;
  const std::string home = dir / "fleet";
  const std::string config = home + "/config";
  const std::string file = config + "/allowed_signers";
  const std::string outside = dir / "keys";
  const bool as_root = ::geteuid() == 0;
  // /tmp itself: root's and sticky, so that what others put there fails the owner check.
  const std::string in_tmp = "/tmp/keltod-signers-" + std::to_string(::getpid());

  const struct {
    const char* name;
    bool needs_root;  // to make an entry that another account owns
    std::function<void()> make;
    std::string path;  // --allowed-signers
    std::optional<std::string> want;
  } cases[] = {
      {"private", false, [] {}, file, std::nullopt},
      {"missing in a private folder", false, [&] { std::filesystem::remove(file); }, file, std::nullopt},
      {"folder open to all", false, [&] { ::chmod(config.c_str(), 0777); }, file, loose(config, "0777")},
      {"missing in a folder open to all", false,
       [&] {
         std::filesystem::remove(file);
         ::chmod(config.c_str(), 0777);
       },
       file, loose(config, "0777")},
      {"fleet home writable by its group", false, [&] { ::chmod(home.c_str(), 0770); }, file, loose(home, "0770")},
      {"file writable by all", false, [&] { ::chmod(file.c_str(), 0666); }, file, loose(file, "0666")},
      {"sticky folder of this user", false, [&] { ::chmod(config.c_str(), 01777); }, file, loose(config, "1777")},
      {"a FIFO", false,
       [&] {
         std::filesystem::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       file, "the allowed signers \"" + file + "\" is not a regular file"},
      {"config a link to a private folder", false,
       [&] {
         std::filesystem::rename(config, dir / "real-config");
         std::filesystem::create_symlink(dir / "real-config", config);
       },
       file, std::nullopt},
      {"config a link to a folder open to all", false,
       [&] {
         std::filesystem::rename(config, dir / "real-config");
         ::chmod((dir / "real-config").c_str(), 0777);
         std::filesystem::create_symlink(dir / "real-config", config);
       },
       file, loose(dir / "real-config", "0777", config)},
      {"a link to a file writable by all", false,
       [&] {
         testing::write_file(dir / "shared", "", 0666);
         std::filesystem::remove(file);
         std::filesystem::create_symlink(dir / "shared", file);
       },
       file, loose(dir / "shared", "0666", file)},
      {"a way back up with ..", false, [&] { ::chmod(config.c_str(), 0777); }, config + "/../config/allowed_signers",
       loose(config, "0777")},
      {"outside the home, in private folders up to /tmp", false,
       [&] { testing::write_file(outside + "/allowed_signers", "", 0644); }, outside + "/allowed_signers",
       std::nullopt},
      {"outside the home, in a folder open to all", false,
       [&] {
         testing::write_file(outside + "/allowed_signers", "", 0644);
         ::chmod(outside.c_str(), 0777);
       },
       outside + "/allowed_signers", loose(outside, "0777")},
      {"outside the home, directly in /tmp", false, [&] { testing::write_file(in_tmp, "", 0644); }, in_tmp,
       std::nullopt},
      {"folder of another account", true, [&] { ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0); }, file,
       foreign(config)},
      {"file of another account", true, [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, file,
       foreign(file)},
      {"a link that another account made", true,
       [&] {
         testing::write_file(dir / "mine", "", 0644);
         std::filesystem::remove(file);
         std::filesystem::create_symlink(dir / "mine", file);
         ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);
       },
       file, foreign(file, true)},
      {"outside the home, in /tmp, another account's", true,
       [&] {
         testing::write_file(in_tmp, "", 0644);
         ASSERT_EQ(::chown(in_tmp.c_str(), 65534, 65534), 0);
       },
       in_tmp, foreign(in_tmp)},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !as_root) continue;
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(outside);
    std::filesystem::remove_all(dir / "real-config");
    std::filesystem::remove(dir / "shared");
    std::filesystem::remove(dir / "mine");
    std::filesystem::remove(in_tmp);
    testing::write_file(file, "studio ssh-ed25519 AAAA\n", 0644);
    ::chmod(home.c_str(), 0700);
    ::chmod(config.c_str(), 0700);
    c.make();
    EXPECT_EQ(signers_fault(Paths{home, c.path}), c.want) << c.name;
  }
  std::filesystem::remove(in_tmp);
}

}  // namespace
}  // namespace kelto::keltod
