#pragma once
// The MCP server: JSON-RPC 2.0 messages, one a line, in from the client and out to it. Tool
// calls become kelto-drive runs under a deadline: calls to one machine run in the order they
// came, calls to different machines side by side, at most `jobs` at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exec/remote/command_runner.hpp"
#include "tools.hpp"

namespace kelto::mcp {

// The protocol versions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The longest message line read; a longer one is answered with an error and skipped.
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// The longest request id taken, as JSON text: the answer carries it back.
inline constexpr std::size_t kMaxId = 256;
// The most bytes of one call's arguments, as JSON text (a set_text of 100,000 characters fits).
inline constexpr std::size_t kMaxArguments = 1024 * 1024;

// What the server may do and how.
struct ServerConfig {
  // The kelto-drive program each call runs.
  std::string drive;
  // The machines a call may name: "local" when this machine is allowed, then the peers.
  std::vector<std::string> machines;
  // The deadline of one call's kelto-drive run (a peer's run gets it as --timeout, and a
  // little more to say so itself).
  std::chrono::seconds timeout{60};
  // The most kelto-drive runs at once.
  std::size_t jobs = 4;
  // The most calls waiting for their turn; a call past them is refused at once.
  std::size_t max_waiting = 256;
  // The most bytes the waiting calls may hold together (their ids and arguments).
  std::size_t max_waiting_bytes = 16 * 1024 * 1024;
  // The runner of a machine's kelto-drive runs when it has one of its own (a peer reached
  // through a kept connection); none, or a null one: the server's runner.
  std::function<exec::remote::CommandRunner*(const std::string& machine)> runner_for = {};
  // Whether the client can no longer receive answers (its end of standard output is closed);
  // asked before each call starts. None: it always can.
  std::function<bool()> client_gone = {};
};

// JSON-RPC error codes.
enum class RpcError : int {
  Parse = -32700,
  InvalidRequest = -32600,
  MethodNotFound = -32601,
  InvalidParams = -32602,
  Internal = -32603,
};

class Server {
 public:
  // `write_line` gets each outgoing message, one line without its line feed; it is called
  // from several threads, one at a time. `log` gets lines for standard error.
  Server(ServerConfig config, exec::remote::CommandRunner& runner, std::function<void(const std::string&)> write_line,
         std::function<void(const std::string&)> log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles one message line (without its line feed).
  void handle_line(std::string_view line);
  // Answers a line that was longer than kMaxLine.
  void line_too_long(std::size_t bytes);
  // Waits until every call that was taken has been answered, and stops the workers.
  void finish();
  // Starts no further call, whatever waits (the process is ending); callable from any thread.
  void halt();

 private:
  struct Job {
    std::string machine;  // the queue it waits in
    nlohmann::ordered_json id;  // the request's
    std::function<void()> work;
    std::size_t bytes = 0;      // what it holds while it waits, counted against max_waiting_bytes
  };
  using Json = nlohmann::ordered_json;

  void send(const Json& message);
  void reply(const Json& id, Json result);
  void reply_error(const Json& id, RpcError code, const std::string& message);
  Json initialize(const Json& params);
  Json list_tools() const;
  void call_tool(const Json& id, const Json& params);
  // The tool's result for `args`, after running what it needs.
  Json run_tool(const ToolDef& tool, const std::string& machine, const Json& args);
  Json run_machines(const Json& args);
  // kelto-drive's words for a run of `command` on `machine`.
  std::vector<std::string> drive_args(const std::string& machine, const std::vector<std::string>& command) const;
  // Runs kelto-drive; its standard output, or the message of what went wrong.
  std::expected<std::string, std::string> drive(const std::string& machine, const std::vector<std::string>& command,
                                                bool doctor = false);
  bool newer_than(std::string_view version) const;
  // Queues the job; why not when it would pass max_waiting or max_waiting_bytes.
  std::expected<void, std::string> enqueue(Job job);
  void work();
  // Drops the call with this id while it still waits for its turn; one that runs goes on.
  void cancel(const nlohmann::ordered_json& id);

  ServerConfig config_;
  exec::remote::CommandRunner& runner_;
  std::function<void(const std::string&)> write_line_;
  std::function<void(const std::string&)> log_;
  std::mutex write_mutex_;
  std::string version_;  // the negotiated protocol version; set by initialize, read under mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;           // in the order the calls came
  std::size_t queued_bytes_ = 0;    // the sum of their bytes
  std::set<std::string> busy_;      // machines with a call running
  bool stopping_ = false;
  bool halted_ = false;
  std::vector<std::thread> workers_;
};

// An error result: content with the message, isError set.
nlohmann::ordered_json error_result(const std::string& message);

}  // namespace kelto::mcp
