#pragma once
// What ends keltod's serving from outside, as something its one wait can wait on: SIGTERM and
// SIGINT on POSIX (through a pipe that the handler writes to), the console's Ctrl+C, Ctrl+Break,
// close, logoff and shutdown events on Windows (through an event that the handler sets).

#include <expected>
#include <string>

#include "channel_watch.hpp"

namespace kelto::keltod {

// Sets the process up as keltod runs: on POSIX SIGPIPE ignored (a requester that goes away is
// the channel's business) and a umask that keeps what keltod writes its owner's alone.
void prepare_process();

class StopSignal {
 public:
  // Installs the handlers; the error is the message.
  static std::expected<StopSignal, std::string> install();
  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal&&) = delete;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();
  // Ready (readable, or signalled) once a stop was asked for.
  Waitable waitable() const { return read_; }

 private:
  StopSignal(Waitable read, Waitable write) : read_(read), write_(write) {}
  Waitable read_ = -1;
  Waitable write_ = -1;  // POSIX: the pipe's write end; Windows: unused
};

}  // namespace kelto::keltod
