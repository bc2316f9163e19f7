#pragma once
// The stand-in relay testing/mirevox run in the background for a test: started on a chosen
// port (0 for a free one), ready once it has said where it listens, stopped when dropped.

#include <expected>
#include <string>
#include <vector>

#include "common/helpers.hpp"

namespace kelto::testing {

// Why the stand-in did not start: its own words (or ours), and whether the port was in use,
// which a test on a fixed port takes as a reason to skip rather than a failure.
struct RelayStartError {
  bool port_taken = false;
  std::string message;
};

class RelayProcess {
 public:
  // Starts the stand-in with `--port port` and `extra` arguments in `env`; waits (at most 10 s)
  // until it listens.
  static std::expected<RelayProcess, RelayStartError> start(int port, const std::vector<std::string>& extra = {},
                                                            const Env& env = Env::inherit());
  RelayProcess(RelayProcess&& other) noexcept;
  RelayProcess& operator=(RelayProcess&&) = delete;
  RelayProcess(const RelayProcess&) = delete;
  ~RelayProcess();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  RelayProcess(int pid, int port, int out_fd, int err_fd) : pid_(pid), port_(port), out_fd_(out_fd), err_fd_(err_fd) {}
  int pid_ = -1;
  int port_ = 0;
  // Its output pipes stay open while it runs, so that a late message does not fail it.
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// True when something on this machine already listens on 127.0.0.1:`port`, or it cannot be bound.
bool loopback_port_taken(int port);

}  // namespace kelto::testing
