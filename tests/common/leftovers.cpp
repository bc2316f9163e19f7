#include "common/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/helpers.hpp"

namespace kelto::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int thread_count() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

std::set<pid_t> child_pids() {
  // Scans /proc for processes whose parent is this one (the kernel may not offer
  // /proc/<pid>/task/<tid>/children). A zombie counts: it has not been reaped.
  std::set<pid_t> pids;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = e.path().filename();
    if (!all_digits(pid_text)) continue;
    const std::string stat = read_file(e.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (in >> state >> ppid && ppid == self) pids.insert(std::stoi(pid_text));
  }
  return pids;
}

std::vector<pid_t> processes_with_env(const std::string& name, const std::string& value) {
  const std::string wanted = name + "=" + value;
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = e.path().filename();
    if (!all_digits(pid_text)) continue;
    const pid_t pid = std::stoi(pid_text);
    if (pid == self) continue;
    // A zombie has an empty environment; it is its parent's to reap, not running.
    const std::string env = read_file(e.path() / "environ");
    std::size_t start = 0;
    while (start < env.size()) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (env.compare(start, end - start, wanted) == 0) {
        found.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

int kill_processes_with_env(const std::string& name, const std::string& value) {
  const auto pids = processes_with_env(name, value);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  return static_cast<int>(pids.size());
}

long status_kib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

namespace {

ProcessState sample() { return {open_fd_count(), thread_count(), child_pids()}; }

}  // namespace

ProcessState ProcessState::take() {
  // ThreadSanitizer starts a thread of its own at the first thread a program makes; make that
  // happen before any baseline, so that it is not counted as left behind by a run.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  // A thread of an earlier run may be on its way out (its pipe closed, the thread not yet
  // gone); wait until two samples agree, so that a baseline is not taken in mid-change.
  ProcessState last = sample();
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ProcessState next = sample();
    if (next.fds == last.fds && next.threads == last.threads && next.children == last.children) return next;
    last = std::move(next);
  }
  return last;
}

std::string settled_difference(const ProcessState& before, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  for (;;) {
    const ProcessState now = sample();
    std::string diff;
    if (now.fds != before.fds) {
      diff += "descriptors " + std::to_string(before.fds) + " -> " + std::to_string(now.fds) + "; ";
    }
    if (now.threads != before.threads) {
      diff += "threads " + std::to_string(before.threads) + " -> " + std::to_string(now.threads) + "; ";
    }
    for (pid_t pid : now.children) {
      if (!before.children.contains(pid)) diff += "child " + std::to_string(pid) + " left; ";
    }
    if (diff.empty() || Clock::now() >= until) return diff;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> wait_for_no_process_with_env(const std::string& name, const std::string& value,
                                                std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  for (;;) {
    auto pids = processes_with_env(name, value);
    if (pids.empty() || Clock::now() >= until) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelto::testing
