// SystemRunner on Windows: the program started with CreateProcessW in a job of its own (so
// that its whole tree ends at the deadline, and with this process), both streams drained by
// threads into capped buffers.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "exec/remote/command_runner.hpp"
#include "support/capture_cap.hpp"
#include "support/win32.hpp"

namespace kelto::exec::remote {

namespace {

using Clock = std::chrono::steady_clock;
using support::win32::UniqueHandle;

constexpr auto kDrainAtLeast = std::chrono::milliseconds(25);
constexpr auto kDrainAtMost = std::chrono::milliseconds(250);
// The code a program ended at its deadline (or with its run) is given.
constexpr UINT kEndedCode = 0x8000'0000u | ERROR_TIMEOUT;

// Both streams' captures and the count of draining threads still at work, shared with those
// threads, which may outlive the run (a grandchild outside the job cannot be, but a pipe can
// be held by a process the program handed it to).
struct Drains {
  std::mutex lock;
  std::condition_variable cv;
  std::string out, err;
  int running = 2;
};

void drain(UniqueHandle pipe, std::shared_ptr<Drains> d, bool is_out) {
  bool marked = false;
  std::string chunk;
  char buf[8192];
  DWORD n = 0;
  const support::capture_cap::Cap cap{kCaptureCap, kTruncationMarker};
  while (::ReadFile(pipe.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard g(d->lock);
    support::capture_cap::append_chunk(is_out ? d->out : d->err, std::string_view(buf, n), cap, marked);
  }
  {
    std::lock_guard g(d->lock);
    --d->running;
  }
  d->cv.notify_all();
}

Clock::time_point saturating_add(Clock::time_point t, Duration d) {
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::expected<RawOutput, RemoteExecError> SystemRunner::run(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            Duration timeout) {
  // A hard timeout is mandatory; a negative one cannot be a deadline either.
  if (timeout <= Duration::zero()) return std::unexpected(RemoteExecError{ZeroTimeout{}});
  auto spawn_failure = [&](int errnum) {
    return std::unexpected(RemoteExecError{Spawn{program, SystemError::from_errno(errnum)}});
  };
  const auto deadline = saturating_add(Clock::now(), timeout);

  auto null_in = support::win32::null_device(false);
  if (!null_in) return spawn_failure(null_in.error());
  auto out = support::win32::make_pipe();
  if (!out) return spawn_failure(out.error());
  auto err = support::win32::make_pipe();
  if (!err) return spawn_failure(err.error());

  support::win32::SpawnOptions spawn_options;
  spawn_options.env = options_.env;
  if (options_.started) {
    spawn_options.started = [this](DWORD pid) { return options_.started(static_cast<pid_t>(pid)); };
  }
  auto child = support::win32::spawn(program, args, null_in->get(), out->write.get(), err->write.get(), spawn_options);
  if (!child) return spawn_failure(child.error());
  null_in->reset();
  out->write.reset();
  err->write.reset();

  auto drains = std::make_shared<Drains>();
  std::thread out_thread, err_thread;
  try {
    out_thread = std::thread(drain, std::move(out->read), drains, true);
    err_thread = std::thread(drain, std::move(err->read), drains, false);
  } catch (const std::system_error& e) {
    child->terminate(kEndedCode);
    if (out_thread.joinable()) out_thread.detach();
    return spawn_failure(e.code().value());
  }

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  auto code = support::win32::wait_child(*child, std::max(left, std::chrono::milliseconds(0)));
  if (!code || !*code) {
    // At the deadline (or when the wait itself failed) the whole tree ends; the pipes' far
    // ends close with it.
    child->terminate(kEndedCode);
    (void)::WaitForSingleObject(child->process.get(), 5000);
    out_thread.detach();
    err_thread.detach();
    if (!code) return std::unexpected(RemoteExecError{Wait{SystemError::from_errno(code.error())}});
    return std::unexpected(RemoteExecError{Timeout{program, whole_millis(timeout)}});
  }

  {
    std::unique_lock guard(drains->lock);
    if (options_.end_group_at_exit) {
      // Whatever the program left running goes now, so that the pipes close at once.
      guard.unlock();
      child->terminate(kEndedCode);
      guard.lock();
      drains->cv.wait_until(guard, Clock::now() + kDrainAtMost, [&] { return drains->running == 0; });
    } else {
      // A grandchild that still holds a pipe must not hold the run.
      const auto now = Clock::now();
      const auto drain_deadline = std::min(std::max(now + kDrainAtLeast, deadline), now + kDrainAtMost);
      drains->cv.wait_until(guard, drain_deadline, [&] { return drains->running == 0; });
    }
  }
  // The job's handle closes with `child` when this returns: a tree still running then ends.
  out_thread.detach();
  err_thread.detach();

  RawOutput raw;
  {
    std::lock_guard g(drains->lock);
    raw.out = drains->out;
    raw.err = drains->err;
  }
  raw.exit_code = **code <= 255 ? static_cast<std::int32_t>(**code) : -1;
  return raw;
}

}  // namespace kelto::exec::remote
