#include "server.hpp"

#include <algorithm>
#include <optional>

#include "schema.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace kelto::mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kVersion = "0.1.0";
constexpr std::chrono::seconds kPeerGrace{10};

constexpr const char* kInstructions =
    "Drives the desktops of a kelto fleet: \"local\" is this machine, the other machines are peers, each reached "
    "through its keltod with a signed request. Look with screenshot (max_width scales it; divide the image's "
    "coordinates by the result's scale), zoom, windows and cursor_position; act with click, mouse_down, mouse_up, "
    "move, scroll, drag, type, key, hold_key and focus; wait for a time, a window or an element. "
    "Calls to one machine run in order.";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether `id` may identify a request: a string or a whole number.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Where in `value` (named `path`) a string holds U+0000, which no program's arguments can carry
// (the backend would get the text up to it); none when nowhere.
std::optional<std::string> nul_at(const Json& value, const std::string& path) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) return path;
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto at = nul_at(value[i], path + "[" + std::to_string(i) + "]")) return at;
    }
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (k.find('\0') != std::string::npos) return path;
      if (auto at = nul_at(v, path + "." + k)) return at;
    }
  }
  return std::nullopt;
}

}  // namespace

Json error_result(const std::string& message) {
  return {{"content", Json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

Server::Server(ServerConfig config, exec::remote::CommandRunner& runner,
               std::function<void(const std::string&)> write_line, std::function<void(const std::string&)> log)
    : config_(std::move(config)), runner_(runner), write_line_(std::move(write_line)), log_(std::move(log)) {
  const std::size_t n = std::max<std::size_t>(1, config_.jobs);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

Server::~Server() { finish(); }

void Server::send(const Json& message) {
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(write_mutex_);
  write_line_(line);
}

void Server::reply(const Json& id, Json result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

void Server::reply_error(const Json& id, RpcError code, const std::string& message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", static_cast<int>(code)}, {"message", message}}}});
}

void Server::line_too_long(std::size_t bytes) {
  reply_error(nullptr, RpcError::InvalidRequest,
              "Invalid Request: a message of " + std::to_string(bytes) + " bytes or more is longer than the " +
                  std::to_string(kMaxLine) + " bytes a line may have");
}

bool Server::newer_than(std::string_view version) const {
  // Versions are dates, so their texts sort as they follow each other.
  std::lock_guard lock(mutex_);
  const std::string_view v = version_.empty() ? kProtocolVersions[0] : std::string_view(version_);
  return v >= version;
}

void Server::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  support::json::Options options;
  options.max_values = 1 << 18;
  options.max_depth = 64;
  auto doc = support::json::parse(line, options);
  if (!doc) {
    reply_error(nullptr, RpcError::Parse, "Parse error: " + doc.error().display());
    return;
  }
  Json m;
  try {
    m = support::json::to_nlohmann(*doc);
  } catch (const std::exception& e) {
    reply_error(nullptr, RpcError::Parse, std::string("Parse error: ") + e.what());
    return;
  }
  if (!m.is_object()) {
    reply_error(nullptr, RpcError::InvalidRequest,
                m.is_array() ? "Invalid Request: batches are not taken" : "Invalid Request: a message is an object");
    return;
  }
  const auto id_it = m.find("id");
  const Json id = id_it != m.end() && valid_id(*id_it) ? *id_it : Json(nullptr);
  if (m.value("jsonrpc", Json()) != "2.0") {
    reply_error(id, RpcError::InvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    return;
  }
  const auto method_it = m.find("method");
  if (method_it == m.end()) {
    // A response: this server asks the client nothing, so there is nothing to match it with.
    if (m.contains("result") || m.contains("error")) return;
    reply_error(id, RpcError::InvalidRequest, "Invalid Request: no method");
    return;
  }
  if (!method_it->is_string()) {
    reply_error(id, RpcError::InvalidRequest, "Invalid Request: method must be a string");
    return;
  }
  const std::string method = method_it->get<std::string>();
  if (id_it == m.end()) {
    // A notification: nothing is answered, whatever it says. A cancelled call that has not
    // started is dropped (a kelto-drive run that started, perhaps on a peer, is left to end).
    if (method == "notifications/cancelled") {
      const auto p = m.find("params");
      if (p != m.end() && p->is_object() && p->contains("requestId")) cancel((*p)["requestId"]);
    }
    return;
  }
  if (!valid_id(*id_it)) {
    reply_error(nullptr, RpcError::InvalidRequest, "Invalid Request: id must be a string or a whole number");
    return;
  }
  if (const std::size_t n = json_text(*id_it).size(); n > kMaxId) {
    reply_error(nullptr, RpcError::InvalidRequest,
                "Invalid Request: an id of " + std::to_string(n) + " bytes is longer than the " +
                    std::to_string(kMaxId) + " bytes an id may have");
    return;
  }
  const auto params_it = m.find("params");
  if (params_it != m.end() && !params_it->is_object()) {
    reply_error(id, RpcError::InvalidParams, "Invalid params: params must be an object");
    return;
  }
  const Json params = params_it == m.end() ? Json::object() : *params_it;
  try {
    if (method == "initialize") {
      const auto v = params.find("protocolVersion");
      if (v == params.end() || !v->is_string()) {
        reply_error(id, RpcError::InvalidParams, "Invalid params: initialize needs protocolVersion");
        return;
      }
      reply(id, initialize(params));
    } else if (method == "ping") {
      reply(id, Json::object());
    } else if (method == "tools/list") {
      reply(id, list_tools());
    } else if (method == "tools/call") {
      call_tool(id, params);
    } else {
      reply_error(id, RpcError::MethodNotFound, "Method not found: " + support::message_text(method));
    }
  } catch (const std::exception& e) {
    reply_error(id, RpcError::Internal, std::string("Internal error: ") + e.what());
  }
}

Json Server::initialize(const Json& params) {
  const std::string asked = params["protocolVersion"].get<std::string>();
  // The client's version when this server speaks it, else the newest this server speaks.
  const auto it = std::ranges::find(kProtocolVersions, asked);
  const std::string version(it != std::end(kProtocolVersions) ? *it : kProtocolVersions[0]);
  {
    std::lock_guard lock(mutex_);
    version_ = version;
  }
  Json info = {{"name", "kelto-mcp"}, {"version", kVersion}};
  if (version >= "2025-06-18") info["title"] = "kelto: the fleet's desktops";
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", info},
          {"instructions", kInstructions}};
}

Json Server::list_tools() const {
  const bool structured = newer_than("2025-06-18");
  const bool annotated = newer_than("2025-03-26");
  Json tools = Json::array();
  for (const auto& t : tool_defs()) {
    Json j = {{"name", t.name}};
    if (structured) j["title"] = t.title;
    j["description"] = t.description;
    j["inputSchema"] = input_schema(t, config_.machines);
    if (structured) j["outputSchema"] = output_schema(t);
    if (annotated) {
      j["annotations"] = {{"title", t.title},
                          {"readOnlyHint", t.read_only},
                          {"destructiveHint", !t.read_only && !t.idempotent},
                          {"idempotentHint", t.idempotent},
                          {"openWorldHint", false}};
      if (t.read_only) j["annotations"].erase("destructiveHint");
    }
    tools.push_back(std::move(j));
  }
  return {{"tools", tools}};
}

void Server::call_tool(const Json& id, const Json& params) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    reply_error(id, RpcError::InvalidParams, "Invalid params: tools/call needs the tool's name");
    return;
  }
  const ToolDef* tool = find_tool(name->get<std::string>());
  if (tool == nullptr) {
    reply_error(id, RpcError::InvalidParams, "Unknown tool: " + support::message_text(name->get<std::string>()));
    return;
  }
  Json args = Json::object();
  if (auto a = params.find("arguments"); a != params.end()) {
    if (!a->is_object()) {
      reply_error(id, RpcError::InvalidParams, "Invalid params: arguments must be an object");
      return;
    }
    args = *a;
  }
  std::string machine;
  if (tool->on_machine) {
    if (auto m = args.find("machine"); m != args.end() && m->is_string()) {
      machine = m->get<std::string>();
      if (std::ranges::find(config_.machines, machine) == config_.machines.end()) {
        std::string allowed;
        for (const auto& a : config_.machines) allowed += (allowed.empty() ? "" : ", ") + a;
        const std::string message = "machine " + support::quoted_literal(machine) +
                                    " is not allowed: this server drives " + allowed + " only";
        log_("kelto-mcp: " + tool->name + " refused: " + message);
        reply(id, error_result(message));
        return;
      }
    } else if (m == args.end() && config_.machines.size() == 1) {
      machine = config_.machines.front();
    }
  }
  // A bad argument: a tool error that the model can read and correct from the newest version
  // on, a protocol error before it.
  const auto bad_argument = [&](const std::string& message) {
    log_("kelto-mcp: " + tool->name + ": " + message);
    if (newer_than("2025-11-25")) {
      reply(id, error_result("invalid arguments for " + tool->name + ": " + message));
    } else {
      reply_error(id, RpcError::InvalidParams, "Invalid params: " + message);
    }
  };
  const std::size_t arg_bytes = json_text(args).size();
  if (arg_bytes > kMaxArguments) {
    const std::string message = "arguments of " + std::to_string(arg_bytes) + " bytes are more than the " +
                                std::to_string(kMaxArguments) + " bytes a call may carry";
    log_("kelto-mcp: " + tool->name + " refused: " + message);
    reply(id, error_result(message));
    return;
  }
  if (auto r = check_schema(input_schema(*tool, config_.machines), args, "arguments"); !r) {
    bad_argument(r.error());
    return;
  }
  if (const auto at = nul_at(args, "arguments")) {
    // A tool error whatever the version: the call is well formed, but what it asks cannot be done.
    const std::string message = *at + " holds a NUL character (U+0000), which cannot be passed on: nothing was done";
    log_("kelto-mcp: " + tool->name + " refused: " + message);
    reply(id, error_result("invalid arguments for " + tool->name + ": " + message));
    return;
  }
  if (tool->on_machine) {
    if (auto c = backend_command(*tool, args); !c) {
      bad_argument(c.error());
      return;
    }
  }
  const std::size_t bytes = json_text(id).size() + arg_bytes + machine.size();
  const auto queued = enqueue({machine, id,
                               [this, id, tool, machine, args] {
                                 Json result;
                                 try {
                                   result = run_tool(*tool, machine, args);
                                 } catch (const std::exception& e) {
                                   result = error_result(std::string("internal error: ") + e.what());
                                 }
                                 reply(id, std::move(result));
                               },
                               bytes});
  if (!queued) {
    log_("kelto-mcp: " + tool->name + " refused: " + queued.error());
    reply(id, error_result(queued.error()));
  }
}

Json Server::run_tool(const ToolDef& tool, const std::string& machine, const Json& args) {
  if (!tool.on_machine) return run_machines(args);
  const auto command = backend_command(tool, args);
  std::expected<std::string, std::string> out;
  if (command->empty()) {
    // A wait for a duration: this machine's next call starts after it, unless the server halts.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(args["duration_ms"].get<std::int64_t>()), [&] { return halted_; });
  } else if (tool.name == "wait" && args.contains("element")) {
    // Looks until an element matches, a look at a time, within the wait's own time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(args.value("timeout_s", 10));
    for (;;) {
      out = drive(machine, *command);
      if (out || std::chrono::steady_clock::now() >= until) break;
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return halted_; })) break;
    }
    if (!out) {
      out = std::unexpected("no element matched within " + std::to_string(args.value("timeout_s", 10)) +
                            " s; the last look said: " + out.error());
    }
  } else {
    out = drive(machine, *command);
  }
  if (!out) {
    log_("kelto-mcp: " + tool.name + " on " + machine + ": " + out.error());
    return error_result(out.error());
  }
  auto shaped = tool_output(tool, machine, args, *out);
  if (!shaped) {
    log_("kelto-mcp: " + tool.name + " on " + machine + ": " + shaped.error());
    return error_result(shaped.error());
  }
  Json result = {{"content", std::move(shaped->content)}};
  if (newer_than("2025-06-18")) result["structuredContent"] = std::move(shaped->structured);
  return result;
}

Json Server::run_machines(const Json& args) {
  Json list = Json::array();
  for (const auto& m : config_.machines) {
    Json entry = {{"name", m}, {"kind", m == kLocalMachine ? "local" : "peer"}};
    if (args.value("doctor", false)) {
      auto out = drive(m, {"doctor", "--json"}, true);
      if (!out) {
        entry["error"] = out.error();
      } else if (Json j = Json::parse(*out, nullptr, false); j.is_object()) {
        entry["doctor"] = std::move(j);
      } else {
        entry["error"] = "the doctor's report is not a JSON object";
      }
    }
    list.push_back(std::move(entry));
  }
  Json structured = {{"machines", list}};
  Json result = {{"content", Json::array({{{"type", "text"},
                                           {"text", structured.dump(-1, ' ', false, Json::error_handler_t::replace)}}})}};
  if (newer_than("2025-06-18")) result["structuredContent"] = std::move(structured);
  return result;
}

std::vector<std::string> Server::drive_args(const std::string& machine, const std::vector<std::string>& command) const {
  std::vector<std::string> args;
  if (machine != kLocalMachine) args = {"--node", machine, "--timeout", std::to_string(config_.timeout.count())};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::expected<std::string, std::string> Server::drive(const std::string& machine,
                                                      const std::vector<std::string>& command, bool doctor) {
  // A peer's run has its own deadline (--timeout) and says so itself; this one is the backstop.
  const std::chrono::seconds deadline = config_.timeout + (machine == kLocalMachine ? std::chrono::seconds(0) : kPeerGrace);
  exec::remote::CommandRunner* own = config_.runner_for ? config_.runner_for(machine) : nullptr;
  auto r = (own != nullptr ? *own : runner_).run(config_.drive, drive_args(machine, command), deadline);
  if (!r) {
    if (r.error().is<exec::remote::Timeout>()) {
      return std::unexpected("no answer from " + machine + " within " + std::to_string(deadline.count()) +
                             " s: the call was stopped");
    }
    return std::unexpected(r.error().display());
  }
  // The exec log's lines (a peer's run, with its signature) are for this server's log; the
  // rest is the program's own message.
  std::string message;
  std::string_view err = r->err;
  while (!err.empty()) {
    const auto nl = err.find('\n');
    const std::string_view line = err.substr(0, nl);
    if (line.starts_with("kelto-exec: ")) {
      log_(support::decode_lossy(std::string(line)));
    } else {
      message.append(line);
      if (nl != std::string_view::npos) message += '\n';
    }
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  if (r->exit_code == 0 || (doctor && r->exit_code == 4)) return std::move(r->out);
  message = trimmed(support::decode_lossy(message));
  if (message.empty()) message = "kelto-drive ended without a message";
  return std::unexpected(message + " (exit status " + std::to_string(r->exit_code) + ")");
}

std::expected<void, std::string> Server::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= config_.max_waiting) {
      return std::unexpected("too many calls are waiting (" + std::to_string(config_.max_waiting) +
                             "): call again once some have been answered");
    }
    if (queued_bytes_ + job.bytes > config_.max_waiting_bytes) {
      return std::unexpected("the calls waiting hold " + std::to_string(queued_bytes_) + " bytes, and this one's " +
                             std::to_string(job.bytes) + " would pass the " +
                             std::to_string(config_.max_waiting_bytes) +
                             " they may hold: call again once some have been answered");
    }
    queued_bytes_ += job.bytes;
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
  return {};
}

void Server::cancel(const Json& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [&](const Job& j) {
    if (j.id != id) return false;
    queued_bytes_ -= j.bytes;
    return true;
  });
}

void Server::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (halted_) return;
    // The oldest call whose machine is free: one machine's calls keep their order.
    auto it = std::ranges::find_if(queue_, [&](const Job& j) { return !busy_.contains(j.machine); });
    if (it == queue_.end()) {
      if (stopping_ && queue_.empty()) return;
      changed_.wait(lock);
      continue;
    }
    // A client that cannot receive answers any more gets no further runs.
    if (config_.client_gone && config_.client_gone()) {
      halted_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      changed_.notify_all();
      log_("kelto-mcp: the client reads no more answers: the calls still waiting are not run");
      return;
    }
    Job job = std::move(*it);
    queued_bytes_ -= job.bytes;
    queue_.erase(it);
    busy_.insert(job.machine);
    lock.unlock();
    job.work();
    lock.lock();
    busy_.erase(job.machine);
    changed_.notify_all();
  }
}

void Server::halt() {
  {
    std::lock_guard lock(mutex_);
    halted_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  changed_.notify_all();
}

void Server::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

}  // namespace kelto::mcp
