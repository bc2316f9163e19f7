#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <vector>

#include "backend_run.hpp"
#include "checks.hpp"
#include "daemon.hpp"
#include "exec/drive_channel.hpp"
#include "support/sys.hpp"

namespace kelto::keltod {

namespace {

using Clock = std::chrono::steady_clock;

// What the last run of the backend left behind gets this long after SIGTERM before SIGKILL,
// and as long again to be gone after that.
constexpr auto kLeftoverGrace = std::chrono::seconds(2);


// This boot of the machine, which no process of an earlier boot outlives.
std::string boot_id() {
  auto id = support::read_file("/proc/sys/kernel/random/boot_id", 64);
  std::string text = id ? *id : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() || text.find(' ') != std::string::npos ? "-" : text;
}

// Whether a process of the group `group` in the session `session` still runs (a zombie has
// ended: only its reaping is left, which is its parent's business).
bool group_runs(pid_t group, pid_t session) {
  if (::kill(-group, 0) != 0) return false;
  std::vector<pid_t> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      long long pid = 0;
      const std::string_view name(e->d_name);
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ec == std::errc() && pid > 0) {
        pids.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(d);
  }
  for (const pid_t pid : pids) {
    const auto st = proc_stat(pid);
    if (st && st->group == group && st->session == session && st->state != 'Z' && st->state != 'X') return true;
  }
  return false;
}

// Waits until no process of `group` runs, at most `span`; true when none does.
bool group_ends_within(pid_t group, pid_t session, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (group_runs(group, session)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}


// What keltod notes about a run of the backend before it starts, for the next keltod to end
// what is left of it: its process group (the backend's own pid), the backend's start time and
// its session, which tell it from processes that got the same numbers later, and the boot.
struct BackendRecord {
  pid_t group = 0;
  std::uint64_t start = 0;
  pid_t session = 0;
  std::string boot;

  std::string text() const {
    return std::to_string(group) + " " + std::to_string(start) + " " + std::to_string(session) + " " + boot + "\n";
  }

  static std::optional<BackendRecord> parse(std::string_view text) {
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
      const auto space = text.find(' ', from);
      fields.push_back(text.substr(from, space == std::string_view::npos ? space : space - from));
      if (space == std::string_view::npos) break;
      from = space + 1;
    }
    BackendRecord r;
    auto whole = [](std::string_view f, auto& v) {
      const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      return ec == std::errc() && end == f.data() + f.size();
    };
    if (fields.size() != 4 || !whole(fields[0], r.group) || !whole(fields[1], r.start) ||
        !whole(fields[2], r.session) || fields[3].empty()) {
      return std::nullopt;
    }
    r.boot = fields[3];
    // Never a signal to every process (-1), to init's group, or to keltod's own group. A
    // session of 0 is one whose leader is outside this pid namespace (a container's).
    if (r.group <= 1 || r.session < 0 || r.group == ::getpgrp()) return std::nullopt;
    return r;
  }
};

}  // namespace

// Ends the process group that the last run of the backend left behind, when keltod stopped
// without ending it (killed, or the machine's power went), so that a new run never drives the
// desktop beside an old one: SIGTERM, and SIGKILL to what is still there after a short while.
void end_left_behind(const std::string& record_path) {
  struct stat st{};
  if (::lstat(record_path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {  // keltod writes a file, never a link
    log_line("ignoring " + record_path + ": not a regular file");
    (void)::unlink(record_path.c_str());
    return;
  }
  auto text = support::read_file(record_path, 128);
  if (!text) {
    if (!text.error().absent()) log_line("cannot read " + record_path + ": " + text.error().display());
    (void)::unlink(record_path.c_str());
    return;
  }
  const auto record = BackendRecord::parse(*text);
  if (!record) {
    log_line("ignoring " + record_path + ": not a record of a backend's run");
    (void)::unlink(record_path.c_str());
    return;
  }
  // While any process of the group is there, its id cannot be given to a new process; a
  // process running under that pid with another start time means that the group is gone.
  const auto [group, start, session, boot] = *record;
  const auto leader = proc_stat(group);
  if (boot == boot_id() && (!leader || leader->start == start) && group_runs(group, session)) {
    log_line("ending what the last run of the backend left behind (process group " + std::to_string(group) + ")");
    ::kill(-group, SIGTERM);
    if (!group_ends_within(group, session, kLeftoverGrace)) {
      ::kill(-group, SIGKILL);
      if (!group_ends_within(group, session, kLeftoverGrace)) {
        log_line("process group " + std::to_string(group) + " is still there after SIGKILL");
      }
    }
  }
  (void)::unlink(record_path.c_str());
}

exec::remote::RunnerOptions backend_run_options(const std::string& record_path, std::string& unrecorded) {
  exec::remote::RunnerOptions run;
  // The backend's output crosses the drive channel as text: a screenshot must go as --base64.
  run.env = {{"KELTO_DRIVE_CHANNEL", "1"}};
  // Nothing the backend started outlives its run, or keltod: what keltod cannot end when it is
  // killed, the record lets the next keltod end before it runs anything. Requests are served
  // on the main thread, so the backend dies with the process.
  run.end_group_at_exit = true;
  run.die_with_thread = true;
  run.started = [&unrecorded, record_path](pid_t pid) -> std::expected<void, int> {
    const auto st = proc_stat(pid);
    if (!st) {
      unrecorded = "could not read the start time of the backend's process " + std::to_string(pid);
      return std::unexpected(ESRCH);
    }
    const BackendRecord record{pid, st->start, st->session, boot_id()};
    if (auto w = exec::drive_channel::write_atomic(record_path, record.text()); !w) {
      unrecorded = "could not record the backend's run in " + record_path + ": " + support::os_error_text(w.error());
      return std::unexpected(w.error());
    }
    return {};
  };
  return run;
}

}  // namespace kelto::keltod
