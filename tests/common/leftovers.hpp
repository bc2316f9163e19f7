#pragma once
// What a run may leave behind in this process or on the machine: open descriptors, threads,
// child processes, and processes that carry a marker in their environment.
//
//   const auto before = kelto::testing::ProcessState::take();
//   ... the run ...
//   EXPECT_EQ(kelto::testing::settled_difference(before), "");
//
// Draining threads may outlive a run by design until their pipe closes, so the comparison
// waits (bounded) for the state to settle before it reports a difference.

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace kelto::testing {

// Number of threads of this process.
int thread_count();
// Children of this process, running or not yet reaped.
std::set<pid_t> child_pids();
// Processes on this machine whose environment holds `name`=`value`, other than this one.
std::vector<pid_t> processes_with_env(const std::string& name, const std::string& value);
// Kills every process that `processes_with_env` finds (SIGKILL); returns how many there were.
int kill_processes_with_env(const std::string& name, const std::string& value);
// A size from this process's /proc/self/status in KiB ("VmRSS", "VmSize", …); -1 when absent.
long status_kib(const std::string& field);

// Descriptors, threads and children of this process, once they hold still (at most 1 s).
struct ProcessState {
  int fds = 0;
  int threads = 0;
  std::set<pid_t> children;
  static ProcessState take();
};

// Waits up to `patience` for this process to return to `before`; the difference that
// remains, in words, or "" when there is none.
std::string settled_difference(const ProcessState& before,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

// Waits up to `patience` until no process carries `name`=`value`; the pids still found.
std::vector<pid_t> wait_for_no_process_with_env(const std::string& name, const std::string& value,
                                                std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

}  // namespace kelto::testing
