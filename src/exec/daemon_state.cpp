#include "exec/daemon_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include "exec/daemon_state_files.hpp"
#include "exec/drive_channel.hpp"
#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::daemon_state {

std::optional<pid_t> parse_pid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

namespace {

bool is_session_variable(std::string_view name) {
  for (const char* v : kSessionVariables) {
    if (name == v) return true;
  }
  return false;
}

// The display server of a record: {"pid":N,"start":T,"name":"..."}.
std::expected<session_display::Server, std::string> parse_server(const support::json::Value& v) {
  namespace json = support::json;
  if (!v.is_object()) return std::unexpected(std::string("the session record's `server` is not an object"));
  if (auto dup = json::check_no_duplicates(v, {"pid", "start", "name"})) return std::unexpected(dup->display());
  session_display::Server server;
  const auto pid = v.find("pid");
  const auto n = pid && pid->is_integer_lexeme() ? pid->as_i64() : std::nullopt;
  if (!n || *n <= 0 || *n > INT_MAX) return std::unexpected(std::string("the session record's server has no pid"));
  server.pid = static_cast<pid_t>(*n);
  const auto start = v.find("start");
  const auto t = start && start->is_integer_lexeme() ? start->as_u64() : std::nullopt;
  if (!t) return std::unexpected(std::string("the session record's server has no whole-number `start`"));
  server.start = *t;
  const auto name = v.find("name");
  if (!name || !name->is_string() || name->text().size() > 64) {
    return std::unexpected(std::string("the session record's server has no `name` of at most 64 bytes"));
  }
  server.name = name->text();
  return server;
}

}  // namespace

std::string state_dir(const std::string& home) { return home + "/drive/keltod"; }
std::string lock_path(const std::string& home) { return state_dir(home) + "/lock"; }
std::string session_path(const std::string& home) { return state_dir(home) + "/session"; }
std::string taken_path(const std::string& home, const std::string& id) { return state_dir(home) + "/taken/" + id; }


std::optional<std::string> SessionRecord::get(std::string_view name) const {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

SessionRecord current_session() {
  SessionRecord r;
  r.pid = ::getpid();
  for (const char* name : kSessionVariables) {
    if (auto v = support::env_var(name)) r.env.emplace_back(name, *v);
  }
  return r;
}

std::string to_json(const SessionRecord& record) {
  std::string out = "{\"pid\":" + std::to_string(record.pid) + ",\"env\":{";
  bool first = true;
  for (const auto& [k, v] : record.env) {
    if (!first) out += ',';
    first = false;
    support::append_json_string(out, k);
    out += ':';
    support::append_json_string(out, support::decode_lossy(v));
  }
  out += '}';
  if (record.server) {
    out += ",\"server\":{\"pid\":" + std::to_string(record.server->pid) +
           ",\"start\":" + std::to_string(record.server->start) + ",\"name\":";
    support::append_json_string(out, support::decode_lossy(record.server->name));
    out += '}';
  }
  out += '}';
  return out;
}

std::expected<SessionRecord, std::string> parse_session(std::string_view text) {
  namespace json = support::json;
  auto doc = json::parse(text, {.max_values = 256, .max_depth = 4, .keep = {}});
  if (!doc) return std::unexpected(doc.error().display());
  const json::Value& v = *doc;
  if (!v.is_object()) return std::unexpected(std::string("the session record is not a JSON object"));
  if (auto dup = json::check_no_duplicates(v, {"pid", "env", "server"})) return std::unexpected(dup->display());
  SessionRecord r;
  const auto pid = v.find("pid");
  if (!pid || pid->kind() != json::Value::Kind::Number || !pid->is_integer_lexeme()) {
    return std::unexpected(std::string("the session record has no whole-number `pid`"));
  }
  const auto n = pid->as_i64();
  if (!n || *n <= 0 || *n > INT_MAX) return std::unexpected(std::string("the session record's `pid` is out of range"));
  r.pid = static_cast<pid_t>(*n);
  const auto env = v.find("env");
  if (!env || !env->is_object()) return std::unexpected(std::string("the session record has no `env` object"));
  for (const auto& [key, value] : env->members()) {
    if (!is_session_variable(key)) {
      return std::unexpected("the session record names " + support::quoted_literal(key) +
                             ", which is not a session variable");
    }
    if (!value.is_string()) return std::unexpected("the session record's " + key + " is not a string");
    if (r.get(key)) return std::unexpected("the session record names " + key + " twice");
    std::string s = value.text();
    if (s.find('\0') != std::string::npos) return std::unexpected("the session record's " + key + " holds a NUL");
    r.env.emplace_back(key, std::move(s));
  }
  if (const auto server = v.find("server")) {
    auto parsed = parse_server(*server);
    if (!parsed) return std::unexpected(parsed.error());
    r.server = std::move(*parsed);
  }
  return r;
}

std::expected<void, std::string> write_session(const std::string& home, const SessionRecord& record) {
  const std::string path = session_path(home);
  if (auto w = drive_channel::write_atomic(path, to_json(record)); !w) {
    return std::unexpected("cannot write " + path + ": " + support::os_error_text(w.error()));
  }
  return {};
}


}  // namespace kelto::exec::daemon_state

namespace kelto::exec::daemon_state {

std::expected<Served, std::string> served_session(const std::string& home) {
  const std::string shown = support::message_text(home);
  const Serving serving = serving_daemon(home);
  switch (serving.state) {
    case Serving::State::Serving:
      break;
    case Serving::State::Free:
    case Serving::State::Missing:
      return std::unexpected("no keltod serves " + shown + " (start keltod inside the desktop session)");
    case Serving::State::Unknown:
      return std::unexpected("cannot tell whether a keltod serves " + shown + ": " + serving.why);
  }
  const std::string who = serving.pid ? "keltod (pid " + std::to_string(*serving.pid) + ")" : std::string("a keltod");
  auto record = read_session(home);
  if (!record) return std::unexpected(who + " serves " + shown + ", but its session record is unusable: " + record.error());
  // A record left by an earlier keltod names a session that may be gone: only the serving one's counts.
  if (!serving.pid || *serving.pid != record->pid) {
    return std::unexpected("the session record of " + shown + " was written by pid " + std::to_string(record->pid) +
                           ", but " + who + " serves it (restart keltod)");
  }
  // keltod stops when its display server goes; until it has noticed, the record must not pass
  // for a session that still runs (another session may hold the same display name by now).
  if (record->server && !session_display::runs(*record->server)) {
    return std::unexpected("the session that " + who + " serves has ended: its display server (" +
                           record->server->label() + ") is no longer running; keltod stops when it notices, and " +
                           "the next session's keltod serves " + shown);
  }
  return Served{*serving.pid, std::move(*record)};
}

}  // namespace kelto::exec::daemon_state
