#include "exec/drive_channel.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <thread>

#include "exec/daemon_state.hpp"
#include "exec/drive_channel_files.hpp"
#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::drive_channel {

std::string files::with_part_suffix(const std::string& path, const unsigned char (&noise)[8],
                                    std::string_view separators) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".";
  for (const unsigned char b : noise) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 0xF];
  }
  suffix += ".part";
  const std::size_t slash = path.find_last_of(separators);
  const std::size_t dot = path.rfind('.');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= name_start) return path + suffix;
  return path.substr(0, dot) + suffix;
}

namespace {

// Raised once per request id; separate from the nonce counter.
std::atomic<std::uint64_t> SEQ{0};

constexpr auto kPollInterval = std::chrono::milliseconds(50);


std::string requests_path(const std::string& home, const std::string& id) {
  return home + "/drive/requests/" + id + ".json";
}
std::string responses_path(const std::string& home, const std::string& id) {
  return home + "/drive/responses/" + id + ".json";
}

support::json::Error type_error(const support::json::Value& v, std::string_view expected) {
  return {"invalid type: " + support::json::describe(v) + ", expected " + std::string(expected), v.begin_pos()};
}

}  // namespace

std::string new_id() {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const unsigned __int128 nanos = drive_auth::now_nanos();
  return std::to_string(pid) + "-" + drive_auth::u128_decimal(nanos) + "-" + std::to_string(SEQ.fetch_add(1));
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(drive_auth::now_nanos() / 1'000'000u); }

DriveRequest request(std::string driver, std::vector<std::string> args, std::optional<std::string> actor,
                     std::optional<SigWire> sig) {
  DriveRequest req;
  req.id = new_id();
  req.driver = std::move(driver);
  req.args = std::move(args);
  req.actor = std::move(actor);
  req.created_ms = now_ms();
  req.sig = std::move(sig);
  return req;
}

std::string to_json(const DriveRequest& req) {
  std::string out;
  out.reserve(128 + req.driver.size() + (req.sig ? req.sig->signature.size() : 0));
  out += "{\"id\":";
  support::append_json_string(out, req.id);
  out += ",\"driver\":";
  support::append_json_string(out, req.driver);
  out += ",\"args\":[";
  for (std::size_t i = 0; i < req.args.size(); ++i) {
    if (i > 0) out += ',';
    support::append_json_string(out, req.args[i]);
  }
  out += "],\"actor\":";
  if (req.actor) {
    support::append_json_string(out, *req.actor);
  } else {
    out += "null";
  }
  out += ",\"created_ms\":";
  out += std::to_string(req.created_ms);
  if (req.sig) {
    out += ",\"issued_at\":";
    out += std::to_string(req.sig->issued_at);
    out += ",\"nonce\":";
    support::append_json_string(out, req.sig->nonce);
    out += ",\"signature\":";
    support::append_json_string(out, req.sig->signature);
  }
  out += '}';
  return out;
}

std::expected<DriveResponse, std::string> parse_response(std::string_view text) {
  namespace json = support::json;
  auto doc = json::parse(text, {.keep = {"id", "stdout", "stderr", "exit", "daemon_error"}});
  if (!doc) return std::unexpected(doc.error().display());
  const json::Value& v = *doc;
  if (!v.is_object()) return std::unexpected(type_error(v, "a drive response object").display());
  if (auto dup = json::check_no_duplicates(v, {"id", "stdout", "stderr", "exit", "daemon_error"})) {
    return std::unexpected(dup->display());
  }
  auto required = [&](std::string_view key) -> std::expected<json::Value, std::string> {
    const auto m = v.find(key);
    if (!m) return std::unexpected(json::Error{"missing field `" + std::string(key) + "`", v.end_pos()}.display());
    return *m;
  };
  auto string_field = [&](std::string_view key, std::string& into) -> std::optional<std::string> {
    auto m = required(key);
    if (!m) return m.error();
    if (!m->is_string()) return type_error(*m, "a string").display();
    into = m->text();
    return std::nullopt;
  };

  DriveResponse r;
  if (auto e = string_field("id", r.id)) return std::unexpected(*e);
  if (auto e = string_field("stdout", r.out)) return std::unexpected(*e);
  if (auto e = string_field("stderr", r.err)) return std::unexpected(*e);
  auto exit = required("exit");
  if (!exit) return std::unexpected(exit.error());
  const json::Value& ev = *exit;
  if (ev.kind() != json::Value::Kind::Number || !ev.is_integer_lexeme()) {
    return std::unexpected(type_error(ev, "i32").display());
  }
  const auto wide = ev.as_i64();
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        json::Error{"invalid value: " + json::describe(ev) + ", expected i32", ev.begin_pos()}.display());
  }
  r.exit_code = static_cast<std::int32_t>(*wide);
  if (const auto de = v.find("daemon_error"); de && !de->is_null()) {
    if (!de->is_string()) return std::unexpected(type_error(*de, "a string or null").display());
    r.daemon_error = de->text();
  }
  return r;
}


std::expected<void, std::string> check_private(const std::string& home) {
  for (const char* rel : {"/drive", "/drive/requests", "/drive/responses"}) {
    if (auto fault = private_dir_fault(home + rel)) return std::unexpected(std::move(*fault));
  }
  return {};
}

std::expected<void, std::string> submit(const std::string& home, const DriveRequest& req) {
  // Built in memory and written in one call; building compact JSON by hand cannot fail.
  const std::string bytes = to_json(req);
  if (auto w = write_atomic(requests_path(home, req.id), bytes); !w) {
    return std::unexpected("writing drive request " + req.id + ": " + support::os_error_text(w.error()));
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a serve-local wait looks at keltod's lock: a lock costs an open and a flock, and a
// keltod that has gone is noticed within about this long.
constexpr auto kDaemonLookInterval = std::chrono::seconds(1);

constexpr std::string_view kKeltodMustRun =
    "keltod must be running in the interactive session (session 1) on this machine for `--node` desktop verbs to "
    "work — check that its logon task is up and dispatch is enabled.";

std::string timeout_message(std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return "the desktop daemon did not service this request within " + std::to_string(secs) + "s. " +
         std::string(kKeltodMustRun);
}


bool is_gone(const daemon_state::Serving& s) {
  return s.state == daemon_state::Serving::State::Free || s.state == daemon_state::Serving::State::Missing;
}

// One look for the answer: the answer (both files collected), none yet, or the error that ends
// the wait (an answer that cannot be read leaves both files where they are).
std::expected<std::optional<DriveResponse>, std::string> collect(const std::string& home, const std::string& id) {
  const std::string response_path = responses_path(home, id);
  auto text = support::read_file(response_path, kResponseFileLimit);
  if (!text) {
    if (text.error().absent()) return std::nullopt;
    return std::unexpected("reading drive response " + id + ": " + text.error().display());
  }
  auto parsed = parse_response(*text);
  if (!parsed) return std::unexpected("decoding drive response " + id + ": " + parsed.error());
  (void)files::remove(response_path);
  (void)files::remove(requests_path(home, id));
  return std::move(*parsed);
}


enum class GaveUp { Deadline, DaemonGone, RequesterGone };

std::string requests_ahead(std::size_t n) {
  if (n == 0) return "no request was ahead of it";
  return std::to_string(n) + (n == 1 ? " request was" : " requests were") + " ahead of it";
}

// Deletes the request file, then tells from keltod's taken marker (made before keltod checks
// that the request is still there) whether it is running the request or never will.
std::expected<DriveResponse, std::string> withdraw(const std::string& home, const std::string& id, GaveUp why,
                                                   std::chrono::nanoseconds timeout, std::size_t ahead) {
  std::string outcome = "the request was withdrawn and will not run";
  if (auto gone = files::remove(requests_path(home, id)); !gone && gone.error() != ENOENT) {
    outcome = "the request could not be withdrawn (" + support::os_error_text(gone.error()) + ") and may still run";
  }
  const std::string marker = daemon_state::taken_path(home, id);
  const bool taken = files::exists(marker) || files::exists(marker + ".done");
  // Answered in the meantime: the answer is still good.
  auto got = collect(home, id);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got) return std::move(**got);

  const auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  switch (why) {
    case GaveUp::RequesterGone:
      return std::unexpected(taken ? std::string("the requester went away (its connection closed) while the backend "
                                                 "was running this request; its answer will not be relayed")
                                   : "the requester went away (its connection closed) while this request waited; " +
                                         outcome);
    case GaveUp::DaemonGone:
      break;
    case GaveUp::Deadline: {
      if (taken) {
        return std::unexpected("keltod took this request, and the backend was still running it when the " + secs +
                               "s ran out; its answer will not be relayed. Look at the desktop before sending it "
                               "again.");
      }
      const auto daemon = daemon_state::serving_daemon(home);
      if (daemon.state == daemon_state::Serving::State::Serving) {
        return std::unexpected("keltod is running" +
                               (daemon.pid ? " (pid " + std::to_string(*daemon.pid) + ")" : std::string()) +
                               " but busy: it did not start this request within " + secs + "s, and " +
                               requests_ahead(ahead) + " when it was placed; " + outcome +
                               ". Send it again later, or with a longer --timeout.");
      }
      // A keltod that cannot be told apart: the channel's own words, as before.
      if (!is_gone(daemon)) return std::unexpected(timeout_message(timeout));
      break;
    }
  }
  if (taken) {
    return std::unexpected(std::string(
        "keltod stopped while the backend was running this request, so no answer will come; look at the desktop, "
        "and send it again if it is still wanted"));
  }
  return std::unexpected("keltod stopped while this request waited, before it started it; " + outcome + ". " +
                         std::string(kKeltodMustRun));
}

}  // namespace

std::expected<DriveResponse, std::string> await_response(const std::string& home, const std::string& id,
                                                         std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = collect(home, id);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return std::move(**got);
    if (Clock::now() >= deadline) return std::unexpected(timeout_message(timeout));
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::size_t pending_requests(const std::string& home) {
  std::size_t n = 0;
  for (const std::string& name : files::names_in(home + "/drive/requests")) {
    if (!is_request_name(name)) continue;
    const std::string id(name.substr(0, name.size() - 5));
    if (!files::exists(responses_path(home, id))) ++n;
  }
  return n;
}

std::optional<std::string> not_served(const std::string& home) {
  const auto daemon = daemon_state::serving_daemon(home);
  if (!is_gone(daemon)) return std::nullopt;
  const bool free = daemon.state == daemon_state::Serving::State::Free;
  return "keltod is not running for the fleet home " + support::quoted_literal(home) + " (its lock " +
         support::quoted_literal(daemon_state::lock_path(home)) + (free ? " is held by nobody" : " does not exist") +
         "), so nothing would service this request and it was not sent. " + std::string(kKeltodMustRun);
}

std::expected<DriveResponse, std::string> await_served(const std::string& home, const std::string& id,
                                                       std::chrono::nanoseconds timeout, const Watch& watch) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto next_look = start + kDaemonLookInterval;
  // Watched before the first look: an answer written after it wakes the wait.
  files::RequesterWatch requester(watch.requester_fds, home + "/drive/responses");
  for (;;) {
    auto got = collect(home, id);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return std::move(**got);
    const auto now = Clock::now();
    if (now >= deadline) return withdraw(home, id, GaveUp::Deadline, timeout, watch.ahead);
    if (now >= next_look) {
      if (is_gone(daemon_state::serving_daemon(home))) {
        return withdraw(home, id, GaveUp::DaemonGone, timeout, watch.ahead);
      }
      next_look = now + kDaemonLookInterval;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (requester.hung_up(std::min<std::chrono::milliseconds>(kPollInterval, left))) {
      return withdraw(home, id, GaveUp::RequesterGone, timeout, watch.ahead);
    }
  }
}

}  // namespace kelto::exec::drive_channel

namespace kelto::exec::drive_channel {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_request_name(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  name.remove_suffix(5);
  const std::size_t a = name.find('-');
  if (a == std::string_view::npos) return false;
  const std::size_t b = name.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  return all_digits(name.substr(0, a)) && all_digits(name.substr(a + 1, b - a - 1)) && all_digits(name.substr(b + 1));
}

std::expected<DriveRequest, std::string> parse_request(std::string_view text) {
  namespace json = support::json;
  auto doc =
      json::parse(text, {.keep = {"id", "driver", "args", "actor", "created_ms", "issued_at", "nonce", "signature"}});
  if (!doc) return std::unexpected(doc.error().display());
  const json::Value& v = *doc;
  if (!v.is_object()) return std::unexpected(type_error(v, "a drive request object").display());
  if (auto dup = json::check_no_duplicates(
          v, {"id", "driver", "args", "actor", "created_ms", "issued_at", "nonce", "signature"})) {
    return std::unexpected(dup->display());
  }
  auto missing = [&](std::string_view key) {
    return json::Error{"missing field `" + std::string(key) + "`", v.end_pos()}.display();
  };
  auto string_at = [&](std::string_view key, std::string& into) -> std::optional<std::string> {
    const auto m = v.find(key);
    if (!m) return missing(key);
    if (!m->is_string()) return type_error(*m, "a string").display();
    into = m->text();
    return std::nullopt;
  };
  auto u64_at = [&](std::string_view key, std::uint64_t& into) -> std::optional<std::string> {
    const auto m = v.find(key);
    if (!m) return missing(key);
    if (m->kind() != json::Value::Kind::Number || !m->is_integer_lexeme()) return type_error(*m, "u64").display();
    const auto n = m->as_u64();
    if (!n) return json::Error{"invalid value: " + json::describe(*m) + ", expected u64", m->begin_pos()}.display();
    into = *n;
    return std::nullopt;
  };

  DriveRequest r;
  if (auto e = string_at("id", r.id)) return std::unexpected(*e);
  if (auto e = string_at("driver", r.driver)) return std::unexpected(*e);
  const auto args = v.find("args");
  if (!args) return std::unexpected(missing("args"));
  if (args->kind() != json::Value::Kind::Array) return std::unexpected(type_error(*args, "a sequence").display());
  r.args.reserve(args->items().size());
  for (const auto a : args->items()) {
    if (!a.is_string()) return std::unexpected(type_error(a, "a string").display());
    r.args.push_back(a.text());
  }
  const auto actor = v.find("actor");
  if (!actor) return std::unexpected(missing("actor"));
  if (!actor->is_null()) {
    if (!actor->is_string()) return std::unexpected(type_error(*actor, "a string or null").display());
    r.actor = actor->text();
  }
  if (auto e = u64_at("created_ms", r.created_ms)) return std::unexpected(*e);

  // A signed request carries all three signature members; a partial set is no signature at
  // all, and must not pass for an unsigned request either.
  const int present = int{v.find("issued_at").has_value()} + int{v.find("nonce").has_value()} +
                      int{v.find("signature").has_value()};
  if (present == 3) {
    SigWire sig;
    if (auto e = u64_at("issued_at", sig.issued_at)) return std::unexpected(*e);
    if (auto e = string_at("nonce", sig.nonce)) return std::unexpected(*e);
    if (auto e = string_at("signature", sig.signature)) return std::unexpected(*e);
    r.sig = std::move(sig);
  } else if (present != 0) {
    return std::unexpected(std::string(
        "`issued_at`, `nonce` and `signature` must be given together or not at all"));
  }
  return r;
}

std::string to_json(const DriveResponse& resp) {
  std::string out;
  out.reserve(64 + resp.id.size() + resp.out.size() + resp.err.size());
  out += "{\"id\":";
  support::append_json_string(out, support::decode_lossy(resp.id));
  out += ",\"stdout\":";
  support::append_json_string(out, support::decode_lossy(resp.out));
  out += ",\"stderr\":";
  support::append_json_string(out, support::decode_lossy(resp.err));
  out += ",\"exit\":";
  out += std::to_string(resp.exit_code);
  out += ",\"daemon_error\":";
  if (resp.daemon_error) {
    support::append_json_string(out, support::decode_lossy(*resp.daemon_error));
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace kelto::exec::drive_channel
