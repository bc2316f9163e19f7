#include "exec/drive_channel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <thread>

#include "exec/daemon_state.hpp"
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

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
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
  ::unlink(response_path.c_str());
  ::unlink(requests_path(home, id).c_str());
  return std::move(*parsed);
}

// Waits up to `wait` for a hang-up or an error on any of `fds`; true when one reported it. A
// descriptor that is not open is dropped from the watch.
bool hung_up(std::vector<pollfd>& fds, std::chrono::milliseconds wait) {
  if (fds.empty()) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (n <= 0) return false;  // the time passed, or a signal: look again
  bool gone = false;
  for (auto& p : fds) {
    if ((p.revents & POLLNVAL) != 0) p.fd = -1;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) gone = true;
  }
  return gone;
}

// Changes in the responses folder, so that keltod's answer wakes the wait at once instead of at
// the next look (which comes anyway: a folder that cannot be watched costs only that).
support::UniqueFd watch_responses(const std::string& home) {
  support::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return fd;
  if (::inotify_add_watch(fd.get(), (home + "/drive/responses").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) fd.reset();
  return fd;
}

// Reads what the watch has gathered, so that the next wait waits for what comes after.
void drain(int fd) {
  alignas(inotify_event) char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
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
  if (::unlink(requests_path(home, id).c_str()) != 0 && errno != ENOENT) {
    outcome = "the request could not be withdrawn (" + support::os_error_text(errno) + ") and may still run";
  }
  const std::string marker = daemon_state::taken_path(home, id);
  const bool taken = path_exists(marker) || path_exists(marker + ".done");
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
  DIR* d = ::opendir((home + "/drive/requests").c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!is_request_name(name)) continue;
    const std::string id(name.substr(0, name.size() - 5));
    if (!path_exists(responses_path(home, id))) ++n;
  }
  ::closedir(d);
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
  std::vector<pollfd> requester;
  for (const int fd : watch.requester_fds) requester.push_back(pollfd{fd, 0, 0});
  // Watched before the first look: an answer written after it wakes the wait.
  const support::UniqueFd changes = watch_responses(home);
  if (changes) requester.push_back(pollfd{changes.get(), POLLIN, 0});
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
    if (hung_up(requester, std::min<std::chrono::milliseconds>(kPollInterval, left))) {
      return withdraw(home, id, GaveUp::RequesterGone, timeout, watch.ahead);
    }
    if (changes) drain(changes.get());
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
