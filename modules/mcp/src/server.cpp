/*
 * Answers JSON-RPC messages, one per line, and turns tool calls into runs of the drive program.
 * handle_line checks a message and answers the quick methods itself; call_tool checks a call and
 * queues it as a Job, and a worker thread later runs it through run_tool and drive, then records
 * and answers it in finish_call. Because of this, answers may leave in another order than the
 * requests came. mutex_ guards the queue, the busy machines, the stop flags, the client's details
 * and the open questions, and changed_ announces changes to them. finish lets the queue run empty,
 * while halt drops what still waits.
 */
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
// Added to the deadline of a peer's run, so that the peer's own timeout strikes first: with a
// timeout of 30 s, drive waits 40 s for a peer and 30 s for this machine.
constexpr std::chrono::seconds kPeerGrace{10};

// Sent to the client in the answer to initialize. It names tools and their options, so a change to
// those has to be made here as well.
constexpr const char* kInstructions =
    "Drives the desktops of a kelto fleet: \"local\" is this machine, the other machines are peers, each reached "
    "through its keltod with a signed request. Look with screenshot (scaled for a model; give its points with "
    "space: \"screenshot\"), zoom, snapshot (elements with references e1, e2, ... that click, type, set_text, "
    "press, focus and text take), windows and cursor_position; act with click, mouse_down, mouse_up, move, scroll, "
    "drag, type, key, hold_key and focus (screenshot_after_ms and snapshot_after look after the action); wait for "
    "a time, a window or an element. "
    "Calls to one machine run in order.";

// Only the end is stripped; a text of nothing but blanks and line ends becomes empty, which drive
// replaces with a message of its own.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether `id` may identify a request: a string or a whole number.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// Besides giving text to show, this is the measure for size limits: the length is that of the
// compact JSON, quotes and escapes included. Invalid UTF-8 is replaced, not thrown on.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Where in `value` (named `path`) a string holds U+0000, which no program's arguments can carry
// (the backend would get the text up to it); none when nowhere.
std::optional<std::string> nul_at(const Json& value, const std::string& path) {
  // Goes down through arrays and objects. The recursion is bounded because handle_line parses with
  // a depth limit of 64.
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) return path;
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto at = nul_at(value[i], path + "[" + std::to_string(i) + "]")) return at;
    }
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // A NUL in a key is reported at the object that holds the key, since a path containing the
      // key would carry the NUL into the message.
      if (k.find('\0') != std::string::npos) return path;
      if (auto at = nul_at(v, path + "." + k)) return at;
    }
  }
  return std::nullopt;
}

}  // namespace

// A tool error is an ordinary result with isError set, unlike the protocol errors of reply_error.
// finish_call reads the flag and the text back for the audit trail.
Json error_result(const std::string& message) {
  return {{"content", Json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

// The workers start in the body, once the members they use are constructed. A jobs setting of 0
// still gives one worker, without which queued calls would never run.
Server::Server(ServerConfig config, exec::remote::CommandRunner& runner,
               std::function<void(const std::string&)> write_line, std::function<void(const std::string&)> log)
    : config_(std::move(config)), runner_(runner), write_line_(std::move(write_line)), log_(std::move(log)) {
  const std::size_t n = std::max<std::size_t>(1, config_.jobs);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

// Joins the workers before the members go away; destroying a thread that is still joinable would
// end the process.
Server::~Server() { finish(); }

void Server::send(const Json& message) {
  // The compact dump escapes line breaks inside strings, so a message always stays on one line.
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The reader and the workers both send, and this lock keeps their lines from mixing. It is
  // separate from mutex_, so a slow write does not hold up the queue.
  std::lock_guard lock(write_mutex_);
  write_line_(line);
}

void Server::reply(const Json& id, Json result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

void Server::reply_error(const Json& id, RpcError code, const std::string& message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", static_cast<int>(code)}, {"message", message}}}});
}

void Server::line_too_long(std::size_t bytes) {
  // The id is null because the line was never parsed, so the id it may carry is not known.
  reply_error(nullptr, RpcError::InvalidRequest,
              "Invalid Request: a message of " + std::to_string(bytes) + " bytes or more is longer than the " +
                  std::to_string(kMaxLine) + " bytes a line may have");
}

// True for an equal version too: with "2025-06-18" agreed, newer_than("2025-06-18") holds and
// newer_than("2025-11-25") does not. Before initialize the newest version is assumed. It locks
// mutex_ itself, so a caller must not hold it.
bool Server::newer_than(std::string_view version) const {
  // Versions are dates, so their texts sort as they follow each other.
  std::lock_guard lock(mutex_);
  const std::string_view v = version_.empty() ? kProtocolVersions[0] : std::string_view(version_);
  return v >= version;
}

// The checks go from the whole line inwards: syntax, object, jsonrpc, response or request,
// notification, id, params. Each failure ends the message with at most one answer. It must not
// block for long, because answers to consent questions arrive through it as well.
void Server::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  support::json::Options options;
  // At most 262144 values and 64 levels, which also bounds the recursion of later passes over the
  // arguments.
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
  // The id that errors found before the full id check can carry: 7 stays 7, while a missing id or
  // one such as [1] becomes null.
  const Json id = id_it != m.end() && valid_id(*id_it) ? *id_it : Json(nullptr);
  // A missing jsonrpc reads as null, which differs from "2.0", so it is refused like a wrong one.
  if (m.value("jsonrpc", Json()) != "2.0") {
    reply_error(id, RpcError::InvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    return;
  }
  const auto method_it = m.find("method");
  if (method_it == m.end()) {
    // A response: to one of this server's questions to the user, or to nothing.
    if (m.contains("result") || m.contains("error")) {
      take_response(m);
      return;
    }
    reply_error(id, RpcError::InvalidRequest, "Invalid Request: no method");
    return;
  }
  if (!method_it->is_string()) {
    reply_error(id, RpcError::InvalidRequest, "Invalid Request: method must be a string");
    return;
  }
  const std::string method = method_it->get<std::string>();
  // Only a message without the member is a notification. An id of null is present, so it goes on
  // and is refused as invalid.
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
  // Measured as JSON text, so the id "abc" counts 5 bytes with its quotes. The id is kept with the
  // queued call and repeated in the answer.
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
  // An exception from a method becomes an answer, and reading can go on. Queued work runs outside
  // this block and catches its own.
  try {
    if (method == "initialize") {
      // initialize reads this member as a string without looking again, so it has to be checked
      // here.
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
      // Returns once the call is refused or queued; a queued call is answered later, from a
      // worker.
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
  // The client's name, for the audit trail; whether it can put a question to the user.
  std::string client;
  if (const auto ci = params.find("clientInfo"); ci != params.end() && ci->is_object()) {
    if (const auto n = ci->find("name"); n != ci->end() && n->is_string()) {
      // The cut counts bytes and may split a character, so it comes before decode_lossy.
      client = support::decode_lossy(n->get<std::string>().substr(0, kMaxToolName));
    }
  }
  bool can_ask = false;
  if (const auto caps = params.find("capabilities"); caps != params.end() && caps->is_object()) {
    if (const auto e = caps->find("elicitation"); e != caps->end() && e->is_object()) {
      // An empty elicitation capability means the form; one that names only other modes does not.
      can_ask = e->empty() || e->contains("form");
    }
  }
  {
    // The three are set under one lock, so a worker never sees the version of one client state
    // with the name of another.
    std::lock_guard lock(mutex_);
    version_ = version;
    client_name_ = client;
    // Elicitation came with 2025-06-18, so under an older version the capability is not relied on
    // even if the client lists it.
    can_ask_ = can_ask && version >= "2025-06-18";
  }
  Json info = {{"name", "kelto-mcp"}, {"version", kVersion}};
  if (version >= "2025-06-18") info["title"] = "kelto: the fleet's desktops";
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", info},
          {"instructions", kInstructions}};
}

// Fields depend on the agreed version: annotations appear from 2025-03-26, title and outputSchema
// from 2025-06-18. The input schema is built from the configured machines, as it is again when
// call_tool checks arguments.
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
      // The hint means something only for a tool that changes things, so a read-only tool goes
      // without it. Of the others, one that is not idempotent is marked destructive.
      if (t.read_only) j["annotations"].erase("destructiveHint");
    }
    tools.push_back(std::move(j));
  }
  return {{"tools", tools}};
}

// Checks a call on the reader's thread and queues it only when it could run. Once the tool's name
// is known, each refusal is also given to the audit trail, with call filled in step by step so
// that the record holds what was learned so far.
void Server::call_tool(const Json& id, const Json& params) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    reply_error(id, RpcError::InvalidParams, "Invalid params: tools/call needs the tool's name");
    return;
  }
  Call call;
  call.tool = support::decode_lossy(name->get<std::string>().substr(0, kMaxToolName));
  // Copied before it is checked, so that the record of a refused call still shows what was sent.
  if (auto a = params.find("arguments"); a != params.end()) call.arguments = *a;
  // Looked up by the full name, not the shortened one in call.tool; otherwise an overlong name
  // could match by its beginning.
  const ToolDef* tool = find_tool(name->get<std::string>());
  if (tool == nullptr) {
    record(call, "refused", "no such tool");
    reply_error(id, RpcError::InvalidParams, "Unknown tool: " + support::message_text(name->get<std::string>()));
    return;
  }
  Json args = Json::object();
  if (auto a = params.find("arguments"); a != params.end()) {
    if (!a->is_object()) {
      record(call, "refused", "arguments must be an object");
      reply_error(id, RpcError::InvalidParams, "Invalid params: arguments must be an object");
      return;
    }
    args = *a;
  }
  // Refuses with a tool error: logged, recorded and answered through finish_call.
  const auto refuse = [&](const std::string& message) {
    log_("kelto-mcp: " + tool->name + " refused: " + message);
    finish_call(call, id, error_result(message), "refused");
  };
  if (std::string broken = audit_broken(); !broken.empty()) {
    refuse("the audit file cannot be written (" + broken + "): nothing is run until it can");
    return;
  }
  std::string machine;
  if (tool->on_machine) {
    // A named machine must be one of those configured. A missing one is filled in only when there
    // is a single choice; with several, or with a value that is not a string, machine stays empty
    // and the schema check below judges the arguments.
    if (auto m = args.find("machine"); m != args.end() && m->is_string()) {
      machine = m->get<std::string>();
      if (std::ranges::find(config_.machines, machine) == config_.machines.end()) {
        std::string allowed;
        for (const auto& a : config_.machines) allowed += (allowed.empty() ? "" : ", ") + a;
        call.machine = support::decode_lossy(machine.substr(0, kMaxToolName));
        refuse("machine " + support::quoted_literal(machine) + " is not allowed: this server drives " + allowed +
               " only");
        return;
      }
    } else if (m == args.end() && config_.machines.size() == 1) {
      machine = config_.machines.front();
    }
  }
  call.machine = machine;
  // A bad argument: a tool error that the model can read and correct from the newest version
  // on, a protocol error before it.
  const auto bad_argument = [&](const std::string& message) {
    log_("kelto-mcp: " + tool->name + ": " + message);
    if (newer_than("2025-11-25")) {
      finish_call(call, id, error_result("invalid arguments for " + tool->name + ": " + message), "refused");
    } else {
      record(call, "refused", message);
      reply_error(id, RpcError::InvalidParams, "Invalid params: " + message);
    }
  };
  // Counted on the arguments written out again, not on the bytes received. The figure is used once
  // more for the queue's byte limit.
  const std::size_t arg_bytes = json_text(args).size();
  if (arg_bytes > kMaxArguments) {
    // Too large to keep: the trail says how large.
    call.arguments = {{"bytes", arg_bytes}};
    refuse("arguments of " + std::to_string(arg_bytes) + " bytes are more than the " + std::to_string(kMaxArguments) +
           " bytes a call may carry");
    return;
  }
  // The first mismatch is reported by its path, for example "arguments.x must be at least 0, not
  // -5".
  if (auto r = check_schema(input_schema(*tool, config_.machines), args, "arguments"); !r) {
    bad_argument(r.error());
    return;
  }
  if (const auto at = nul_at(args, "arguments")) {
    // A tool error whatever the version: the call is well formed, but what it asks cannot be done.
    const std::string message = *at + " holds a NUL character (U+0000), which cannot be passed on: nothing was done";
    log_("kelto-mcp: " + tool->name + " refused: " + message);
    finish_call(call, id, error_result("invalid arguments for " + tool->name + ": " + message), "refused");
    return;
  }
  if (tool->on_machine) {
    // Built only to learn whether it can be, so that a bad combination is refused before it waits
    // in the queue. run_tool builds the command again from the prepared arguments.
    if (auto c = backend_command(*tool, args); !c) {
      bad_argument(c.error());
      return;
    }
  }
  const bool ask = config_.confirm.contains(tool->name);
  const std::size_t bytes = json_text(id).size() + arg_bytes + machine.size();
  // The job outlives this function and runs on another thread, so it captures copies. tool is
  // copied as a pointer, so the definition it points to must stay in place until the job is done.
  const auto queued = enqueue({machine, id,
                               [this, id, tool, machine, args, call, ask] {
                                 if (ask) {
                                   // Asked on the worker, not on the reader: the reader has to
                                   // stay free to receive the user's answer.
                                   if (auto ok = consent(call); !ok) {
                                     log_("kelto-mcp: " + tool->name + " on " + machine + " not run: " +
                                          ok.error().second);
                                     finish_call(call, id, error_result(ok.error().second), ok.error().first);
                                     return;
                                   }
                                 }
                                 // Tested again just before the run, because the call may have
                                 // waited long since it was accepted.
                                 if (config_.audit_check) {
                                   if (auto ok = config_.audit_check(); !ok) {
                                     audit_failed(ok.error());
                                     finish_call(call, id,
                                                 error_result("the audit file cannot be written (" + ok.error() +
                                                              "): nothing is run until it can"),
                                                 "refused");
                                     return;
                                   }
                                 }
                                 Json result;
                                 // An exception leaving a worker thread would end the process, so
                                 // it is turned into an error result.
                                 try {
                                   result = run_tool(*tool, machine, args);
                                 } catch (const std::exception& e) {
                                   result = error_result(std::string("internal error: ") + e.what());
                                 }
                                 finish_call(call, id, std::move(result));
                               },
                               bytes});
  if (!queued) refuse(queued.error());
}

std::string Server::audit_broken() const {
  std::lock_guard lock(mutex_);
  return audit_broken_;
}

// Runs on the thread that ends the call, without holding mutex_, so config_.audit may be entered
// by several threads at once. A write that fails leads to audit_failed.
void Server::record(const Call& call, std::string_view outcome, const std::string& message) {
  if (!config_.audit) return;
  CallRecord r;
  r.time = call.time;
  {
    std::lock_guard lock(mutex_);
    r.client = client_name_;
  }
  r.machine = call.machine;
  r.tool = call.tool;
  r.arguments = call.arguments;
  r.outcome = std::string(outcome);
  // The limit counts bytes and the mark comes on top of it. decode_lossy follows because the cut
  // may fall inside a character.
  r.message = message.size() > kMaxRecordedMessage ? message.substr(0, kMaxRecordedMessage) + "\u2026" : message;
  r.message = support::decode_lossy(r.message);
  // call.start is not moved when a worker takes the call, so time spent in the queue or waiting
  // for consent counts.
  r.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call.start);
  if (auto w = config_.audit(audit_line(r, config_.log_text)); !w) audit_failed(w.error());
}

// Keeps the first reason and logs only that one; later failures change nothing. The lock is
// released before logging.
void Server::audit_failed(const std::string& why) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = audit_broken_.empty();
    if (first) audit_broken_ = why;
  }
  if (first) log_("kelto-mcp: " + why + ": no further call is run until the audit file can be written");
}

// Ends a call: the record is written before the answer is sent. Without a given outcome, isError
// decides between "failed" and "done", and the first text of a failed result becomes the recorded
// message.
void Server::finish_call(const Call& call, const Json& id, Json result, std::string_view outcome) {
  const bool failed = result.value("isError", false);
  std::string message;
  if (failed) {
    for (const auto& c : result.value("content", Json::array())) {
      if (c.value("type", "") == "text") {
        message = c.value("text", "");
        break;
      }
    }
  }
  record(call, !outcome.empty() ? outcome : failed ? "failed" : "done", message);
  reply(id, std::move(result));
}

// Puts the question to the user and blocks this worker until an answer, the time limit or a stop.
// The error holds the outcome for the audit trail and then the message for the client. The machine
// stays busy meanwhile, so its later calls wait too.
std::expected<void, std::pair<std::string, std::string>> Server::consent(const Call& call) {
  const std::string what = call.tool + " on " + call.machine;
  std::string id;
  bool form = false;
  {
    std::lock_guard lock(mutex_);
    if (!can_ask_) {
      return std::unexpected(std::pair<std::string, std::string>(
          "refused", "kelto-mcp runs " + call.tool +
                         " only with the user's consent (--confirm), and this client cannot ask for it (it offers "
                         "no elicitation): nothing was done"));
    }
    // With the input closed no answer could arrive, so the question is not sent.
    if (stopping_ || halted_) {
      return std::unexpected(
          std::pair<std::string, std::string>("refused", "the client has closed its input: nothing was done"));
    }
    id = "kelto-confirm-" + std::to_string(++next_ask_);
    // The empty slot is made before the question goes out; a quick answer would otherwise find
    // nothing and be dropped by take_response.
    asked_.emplace(id, std::nullopt);
    form = version_ >= "2025-11-25";
  }
  Json shown = call.arguments;
  // The question already names the machine, so it is left out of the arguments shown.
  if (shown.is_object()) shown.erase("machine");
  std::string args_text = json_text(shown);
  if (args_text.size() > kMaxShownArguments) {
    // Tells the user how much is hidden: arguments 40 bytes over the limit end in "(40 bytes
    // more)".
    const std::size_t more = args_text.size() - kMaxShownArguments;
    args_text = support::decode_lossy(args_text.substr(0, kMaxShownArguments)) + "\u2026 (" + std::to_string(more) +
                " bytes more)";
  }
  Json params = Json::object();
  // The form mode is named from the version that has modes; before it, a form is all there is.
  if (form) params["mode"] = "form";
  // The form has no fields: the user's accept or decline is the whole answer.
  params.update(Json{{"message", "Allow " + call.tool + " on the machine " + support::quoted_literal(call.machine) +
                                 "? Arguments: " + args_text},
                 {"requestedSchema", {{"type", "object"}, {"properties", Json::object()}}}});
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "elicitation/create"}, {"params", params}});

  std::optional<Json> answer;
  bool timed_out = false;
  {
    std::unique_lock lock(mutex_);
    // changed_ is also notified for queue changes, so the condition is tested on each wake-up.
    // wait_for returns its last value, and false means that time ran out with neither an answer
    // nor a stop.
    timed_out = !changed_.wait_for(lock, config_.confirm_wait, [&] {
      return asked_[id].has_value() || stopping_ || halted_;
    });
    answer = std::move(asked_[id]);
    // Once the slot is gone, a late answer matches nothing and is ignored.
    asked_.erase(id);
  }
  const auto no = [](std::string outcome, std::string message) {
    return std::unexpected(std::pair<std::string, std::string>(std::move(outcome), std::move(message)));
  };
  if (!answer) {
    if (timed_out) {
      // Tells the client that the question no longer stands, since an answer given now would have
      // no effect.
      send({{"jsonrpc", "2.0"},
            {"method", "notifications/cancelled"},
            {"params", {{"requestId", id}, {"reason", "no answer in time"}}}});
      return no("declined", "the user did not answer within " + std::to_string(config_.confirm_wait.count()) +
                                " s whether " + what + " may run: nothing was done");
    }
    return no("refused", "the client closed its input before the user answered: nothing was done");
  }
  if (answer->contains("error")) {
    const Json& e = (*answer)["error"];
    const std::string said = e.is_object() && e.contains("message") && e["message"].is_string()
                                 ? support::decode_lossy(e["message"].get<std::string>().substr(0, 1000))
                                 : "no reason";
    return no("refused", "the client could not ask the user whether " + what + " may run (" + said +
                             "): nothing was done");
  }
  // Present whenever there is no error, because handle_line passes on only messages that hold one
  // of the two.
  const Json& result = (*answer)["result"];
  const std::string action = result.is_object() && result.contains("action") && result["action"].is_string()
                                 ? result["action"].get<std::string>()
                                 : "";
  // Nothing but the exact word "accept" lets the call run; an unknown or missing action is refused
  // at the end.
  if (action == "accept") return {};
  if (action == "decline") return no("declined", "the user declined " + what + ": nothing was done");
  if (action == "cancel") return no("declined", "the user dismissed the request for " + what + ": nothing was done");
  return no("refused", "the client's answer to the request for " + what + " has no action it could mean: nothing was done");
}

void Server::take_response(const Json& message) {
  const auto id = message.find("id");
  // The ids this server gives its questions are strings, so another kind cannot match.
  if (id == message.end() || !id->is_string()) return;
  {
    std::lock_guard lock(mutex_);
    const auto it = asked_.find(id->get<std::string>());
    // An answer to nothing this server asked, or asked twice: nothing to take.
    if (it == asked_.end() || it->second) return;
    it->second = message;
  }
  // Wakes all waiters, since workers, questions and timed waits share changed_, and a single
  // wake-up could reach the wrong one.
  changed_.notify_all();
}

// Runs one call on a worker: looks_ prepares the arguments, the command is built from them and
// driven, looks_ shapes the output, and the result is put together. A failure at a step before the
// result returns an error result and skips the rest.
Json Server::run_tool(const ToolDef& tool, const std::string& machine, const Json& given) {
  if (!tool.on_machine) return run_machines(given);
  const DriveFn on_machine = [&](const std::vector<std::string>& c) { return drive(machine, c); };
  // References and points of the last image become the machine's own.
  auto prepared = looks_.prepare(tool, machine, given, on_machine);
  if (!prepared) return error_result(prepared.error());
  const Json& args = *prepared;
  const auto command = backend_command(tool, args);
  if (!command) return error_result(command.error());
  std::expected<std::string, std::string> out;
  // No command means there is nothing to drive. out already holds an empty string, which counts as
  // success below. Only halt cuts the pause short; finish waits for it.
  if (command->empty()) {
    // A wait for a duration: this machine's next call starts after it, unless the server halts.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(args["duration_ms"].get<std::int64_t>()), [&] { return halted_; });
  } else if (tool.name == "wait" && args.contains("element")) {
    // Looks until an element matches, a look at a time, within the wait's own time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(args.value("timeout_s", 10));
    // Looks at least once, even with a time limit of 0, then pauses up to 250 ms between looks.
    // Each failed look counts as no match yet. The limit is tested after a look, so the last one
    // can run past it.
    for (;;) {
      out = drive(machine, *command);
      if (out || std::chrono::steady_clock::now() >= until) break;
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return halted_; })) break;
    }
    if (!out) {
      // The last look's own error is kept in the message, as it may show that the trouble was
      // something other than a missing element.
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
  auto shaped = looks_.output(tool, machine, args, *out);
  if (!shaped) {
    log_("kelto-mcp: " + tool.name + " on " + machine + ": " + shaped.error());
    return error_result(shaped.error());
  }
  // Has to come before the moves below, which empty *shaped.
  looks_.after(tool, machine, args, *shaped, on_machine);
  Json result = {{"content", std::move(shaped->content)}};
  if (newer_than("2025-06-18")) result["structuredContent"] = std::move(shaped->structured);
  return result;
}

// A machine whose doctor run fails gets an error in its own entry and the list goes on, so one
// unreachable peer does not hide the others. The runs follow one another, so their waiting times
// add up.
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
  // The text is made from structured before structured is moved into the result.
  Json result = {{"content", Json::array({{{"type", "text"},
                                           {"text", structured.dump(-1, ' ', false, Json::error_handler_t::replace)}}})}};
  if (newer_than("2025-06-18")) result["structuredContent"] = std::move(structured);
  return result;
}

// For a peer named "desk" and a timeout of 30 s the command is preceded by --node desk --timeout
// 30; for this machine it is passed on unchanged.
std::vector<std::string> Server::drive_args(const std::string& machine, const std::vector<std::string>& command) const {
  std::vector<std::string> args;
  if (machine != kLocalMachine) args = {"--node", machine, "--timeout", std::to_string(config_.timeout.count())};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Runs the drive program once and returns its output, or a message fit for the client. With doctor
// set, exit status 4 also counts as a report and not as a failure.
std::expected<std::string, std::string> Server::drive(const std::string& machine,
                                                      const std::vector<std::string>& command, bool doctor) {
  // A peer's run has its own deadline (--timeout) and says so itself; this one is the backstop.
  const std::chrono::seconds deadline = config_.timeout + (machine == kLocalMachine ? std::chrono::seconds(0) : kPeerGrace);
  // A runner given for this machine is preferred; a null one falls back to the shared runner.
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
    // The last line may lack its line end. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  if (r->exit_code == 0 || (doctor && r->exit_code == 4)) return std::move(r->out);
  message = trimmed(support::decode_lossy(message));
  if (message.empty()) message = "kelto-drive ended without a message";
  return std::unexpected(message + " (exit status " + std::to_string(r->exit_code) + ")");
}

// Accepts a job or says why not. Both limits cover waiting jobs only, as work takes a job off the
// count when it starts. With max_waiting 2 a third waiting call is refused, while a job that
// exactly fills the byte limit is taken.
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

// Reaches only calls still in the queue; one that a worker has taken is no longer there. Ids
// compare as JSON, so 1 and "1" are different calls.
void Server::cancel(const Json& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [&](const Job& j) {
    if (j.id != id) return false;
    queued_bytes_ -= j.bytes;
    return true;
  });
}

// Each worker holds mutex_ except while it waits or runs a job, so choosing a job and marking its
// machine busy is one step.
void Server::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (halted_) return;
    // The oldest call whose machine is free: one machine's calls keep their order.
    auto it = std::ranges::find_if(queue_, [&](const Job& j) { return !busy_.contains(j.machine); });
    if (it == queue_.end()) {
      // Jobs may remain although none can start, because their machines are busy. The worker then
      // waits, even when stopping, until a machine is free.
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
    // Run without the lock: the job takes mutex_ itself, and other workers must be able to go on.
    job.work();
    lock.lock();
    busy_.erase(job.machine);
    // A call waiting for this machine may now start, and a worker that is stopping can look at the
    // queue again.
    changed_.notify_all();
  }
}

// Drops the waiting calls unanswered and wakes pauses and open questions so that they end early. A
// drive run under way is not interrupted, and the workers are joined only in finish.
void Server::halt() {
  {
    std::lock_guard lock(mutex_);
    halted_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  changed_.notify_all();
}

// Waits until the queued calls have run, unless halt has dropped them; a question still open ends
// as refused. It may be called again, as the list of workers is then empty, but not from a worker,
// which cannot join itself.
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
