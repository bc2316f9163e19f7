#include "exec/drive_channel.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <thread>

#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::exec::drive_channel {

namespace {

// Raised once per request id; separate from the nonce counter.
std::atomic<std::uint64_t> SEQ{0};

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// mkdir -p with mode 0700; an existing directory is fine, an existing non-directory is ENOTDIR.
std::expected<void, int> make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0) {
      const int e = errno;
      if (e != EEXIST) return std::unexpected(e);
      if (!support::is_directory(prefix)) return std::unexpected(ENOTDIR);
    }
    if (pos == std::string::npos) return {};
  }
}

// The path with its last extension replaced by "<random>.part", so that nobody who knows the
// target's name (a request id is guessable) can have a file or a link waiting at the temporary one.
std::expected<std::string, int> part_path(const std::string& path) {
  unsigned char noise[8];
  for (std::size_t got = 0; got < sizeof noise;) {
    const ssize_t n = ::getrandom(noise + got, sizeof noise - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".";
  for (const unsigned char b : noise) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 0xF];
  }
  suffix += ".part";
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= name_start) return path + suffix;
  return path.substr(0, dot) + suffix;
}

// A path as a shell word for a command shown in a message; a path with characters that would
// reach the terminal raw is shown in the escaped form instead.
std::string command_word(const std::string& path) {
  const std::string quoted = support::quoted_literal(path);
  return quoted == "\"" + path + "\"" ? support::sh_quote(path) : quoted;
}

}  // namespace

std::optional<std::string> private_dir_fault(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return "cannot check the drive channel directory " + support::quoted_literal(dir) + ": " +
           support::os_error_text(errno);
  }
  // Something else in the way is for the writer to report when it gets there.
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  const uid_t me = ::geteuid();
  const std::string word = command_word(dir);
  if (st.st_uid != me) {
    return "the drive channel is not this user's: " + support::quoted_literal(dir) + " belongs to uid " +
           std::to_string(st.st_uid) + ", not to uid " + std::to_string(me) + "; `chown " + std::to_string(me) +
           " " + word + " && chmod 700 " + word + "` as root fixes it";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the drive channel is open to other users: " + support::quoted_literal(dir) +
           " is writable by group or others (mode " + mode + "); `chmod 700 " + word + "` fixes it";
  }
  return std::nullopt;
}

namespace {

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

std::expected<void, int> write_atomic(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = make_dirs(path.substr(0, slash)); !made) return made;
  }
  // O_EXCL|O_NOFOLLOW: whatever already sits at the name (a planted link above all) is never
  // opened; a clash with another random name is only retried a few times.
  std::string tmp;
  support::UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    auto name = part_path(path);
    if (!name) return std::unexpected(name.error());
    tmp = std::move(*name);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || attempt == 3)) return std::unexpected(errno);
  }
  auto fail = [&tmp](int errnum) -> std::expected<void, int> {
    ::unlink(tmp.c_str());
    return std::unexpected(errnum);
  };
  if (auto w = support::write_all(fd.get(), bytes); !w) return fail(w.error());
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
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

std::expected<DriveResponse, std::string> await_response(const std::string& home, const std::string& id,
                                                         std::chrono::nanoseconds timeout) {
  const std::string response_path = responses_path(home, id);
  const std::string request_path = requests_path(home, id);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto text = support::read_file(response_path, kResponseFileLimit);
    if (!text && text.error().absent()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return std::unexpected(
            "the desktop daemon did not service this request within " + std::to_string(secs) +
            "s. keltod must be running in the interactive session (session 1) on this machine for `--node` "
            "desktop verbs to work — check that its logon task is up and dispatch is enabled.");
      }
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    if (!text) return std::unexpected("reading drive response " + id + ": " + text.error().display());
    auto parsed = parse_response(*text);
    if (!parsed) return std::unexpected("decoding drive response " + id + ": " + parsed.error());
    ::unlink(response_path.c_str());
    ::unlink(request_path.c_str());
    return parsed;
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
