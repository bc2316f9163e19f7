#pragma once
// A one-connection HTTP server on 127.0.0.1:<ephemeral> for the relay tests: it reads one
// request, then hands the connection to a script that writes whatever answer the test needs.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelto::testing {

// Everything the server waits for is bounded by this, so a broken client cannot hang a test.
inline constexpr auto kServerPatience = std::chrono::seconds(10);

// What the server received: the request head (request line and headers) and the body.
struct Received {
  std::string head;
  std::string body;
};

class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

  // Listens on `port`, or on a free one when 0. When a fixed port is in use, port() is 0.
  explicit ScriptedServer(Script script, int port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Waits for the script to finish and returns the request it saw.
  Received received();

 private:
  bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) const;
  void serve(const Script& script);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  Received received_;
};

// Sends all of `data`; false once the peer has gone.
bool send_all(int fd, std::string_view data);

}  // namespace kelto::testing
