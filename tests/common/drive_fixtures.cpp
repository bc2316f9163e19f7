#include "common/drive_fixtures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/helpers.hpp"

extern char** environ;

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

Keltod::Keltod(const std::string& home, const std::string& log, KeltodOptions options) : log_(log) {
  std::vector<std::string> args{keltod_bin(), "--home", home};
  if (options.allowed_signers) {
    args.push_back("--allowed-signers");
    args.push_back(*options.allowed_signers);
  } else {
    args.push_back("--allow-unsigned");
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  options.env.set("KELTO_DRIVE_BACKEND", options.backend);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env.vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::size_t seen_before = read_file(log_).size();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start keltod");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string text = this->log();
    if (text.find("keltod: serving", seen_before) != std::string::npos) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("keltod did not start: " + text.substr(std::min(seen_before, text.size())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Keltod::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<int> Keltod::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Keltod::~Keltod() { stop(); }

int Keltod::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Keltod::log() const { return read_file(log_); }

bool Keltod::log_contains(const std::string& text, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

DaemonLock::DaemonLock(const std::string& home, std::optional<uid_t> owner) {
  const std::string dir = home + "/drive/keltod";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::string path = dir + "/lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  auto fail = [this](const std::string& why) {
    release();
    throw std::runtime_error(why);
  };
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) fail(path + " is held already");
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    fail("cannot write the pid into " + path);
  }
  if (owner && (::chown(dir.c_str(), *owner, *owner) != 0 || ::fchown(fd_, *owner, *owner) != 0)) {
    fail("cannot give " + dir + " to uid " + std::to_string(*owner));
  }
}

DaemonLock::~DaemonLock() { release(); }

void DaemonLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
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
