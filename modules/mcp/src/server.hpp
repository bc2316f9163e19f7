#pragma once
// The MCP server: JSON-RPC 2.0 messages, one a line, in from the client and out to it. Tool
// calls become kelto-drive runs under a deadline: calls to one machine run in the order they
// came, calls to different machines side by side, at most `jobs` at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit.hpp"
#include "exec/remote/command_runner.hpp"
#include "looks.hpp"
#include "tools.hpp"

namespace kelto::mcp {

// The protocol versions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The longest message line read; a longer one is answered with an error and skipped.
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// The longest request id taken, as JSON text: the answer carries it back.
inline constexpr std::size_t kMaxId = 256;
// The most bytes of a tool's or machine's name that the audit trail keeps, and of a message.
inline constexpr std::size_t kMaxToolName = 256;
inline constexpr std::size_t kMaxRecordedMessage = 4096;
// The most bytes of a call's arguments that a question to the user shows.
inline constexpr std::size_t kMaxShownArguments = 2000;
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
  // The tools whose every call waits for the user's consent, asked through the client.
  std::set<std::string> confirm = {};
  // How long the user is given to answer; past it the call is not run.
  std::chrono::seconds confirm_wait{300};
  // Appends one line to the audit trail; none: no trail. A line that cannot be written stops
  // every further call.
  std::function<std::expected<void, std::string>(const std::string& line)> audit = {};
  // Whether a line could be appended now, asked before a call runs: a call whose record cannot
  // be kept is not run.
  std::function<std::expected<void, std::string>()> audit_check = {};
  // The trail keeps typed text as it was.
  bool log_text = false;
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
  // A tool call as it came, for the audit trail.
  struct Call {
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string tool;
    std::string machine;
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  };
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
  // Records the call (first, so that the trail holds it once the client has the answer), then
  // answers it with `result`; an error result records `outcome` (or failed) and its text.
  void finish_call(const Call& call, const Json& id, Json result, std::string_view outcome = "");
  // Records the call with `outcome` and `message` in the audit trail, if there is one.
  void record(const Call& call, std::string_view outcome, const std::string& message);
  // Why the audit trail cannot be written; empty while it can.
  std::string audit_broken() const;
  // Marks the trail as one that cannot be written, saying so once.
  void audit_failed(const std::string& why);
  // Asks the user, through the client, whether the call may run; why not when it may not.
  std::expected<void, std::pair<std::string, std::string>> consent(const Call& call);
  // Takes a response of the client to one of this server's requests.
  void take_response(const Json& message);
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
  std::string client_name_;  // as the client gave it at initialize; under mutex_
  bool can_ask_ = false;     // the client takes elicitation requests (form mode); under mutex_
  // This server's requests to the client that wait for their answer, by id; under mutex_.
  std::map<std::string, std::optional<Json>> asked_;
  std::uint64_t next_ask_ = 0;
  std::string audit_broken_;  // why the trail cannot be written, once it cannot; under mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;           // in the order the calls came
  std::size_t queued_bytes_ = 0;    // the sum of their bytes
  std::set<std::string> busy_;      // machines with a call running
  bool stopping_ = false;
  bool halted_ = false;
  std::vector<std::thread> workers_;
  Looks looks_;  // each machine's last image and snapshot
};

// An error result: content with the message, isError set.
nlohmann::ordered_json error_result(const std::string& message);

}  // namespace kelto::mcp
