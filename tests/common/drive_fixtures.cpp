#include "common/drive_fixtures.hpp"

// The fixtures that are the same on every system: keys, the signers file and the scripted
// daemon. The processes and the lock are in drive_fixtures_daemon.cpp (and its Windows port).

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "common/helpers.hpp"

namespace kelto::testing {

std::string make_ed25519_key(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  std::filesystem::create_directories(dir);
  RunOptions options;
  options.timeout_s = 30;
  const RunResult r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path}, options);
  if (r.status != 0) throw std::runtime_error("ssh-keygen -t ed25519 failed: " + r.err);
  return path;
}

std::string write_allowed_signers(const std::string& path, const std::string& principal, const std::string& key_path) {
  std::string pub = read_file(key_path + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  // "<principal> <keytype> <base64> [comment]"
  write_file(path, principal + " " + pub + "\n");
  return path;
}

ScriptedDaemon::ScriptedDaemon(std::string home, std::function<std::string(const std::string&)> answer)
    : home_(std::move(home)), lock_(home_), answer_(std::move(answer)) {
  thread_ = std::thread([this] {
    const std::string requests = home_ + "/drive/requests";
    const std::string responses = home_ + "/drive/responses";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      for (const auto& name : list_dir(requests)) {
        if (!name.ends_with(".json")) continue;
        id = name.substr(0, name.size() - 5);
        request = read_file(requests + "/" + name);
        std::filesystem::create_directories(responses);
        write_file(responses + "/" + id + ".part", answer_(id));
        std::filesystem::rename(responses + "/" + id + ".part", responses + "/" + name);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

void ScriptedDaemon::join() {
  if (thread_.joinable()) thread_.join();
}

ScriptedDaemon::~ScriptedDaemon() {
  stop_ = true;
  join();
}

}  // namespace kelto::testing
