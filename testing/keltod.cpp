// Stand-in for the desktop daemon keltod: services the drive channel under a fleet home.
//
//   keltod [--home DIR] [--allowed-signers FILE] [--log FILE]
//
// It watches <home>/drive/requests with inotify (requests already there at start are served
// too), runs each request's `driver` with its `args`, and writes the answer whole to
// <home>/drive/responses/<id>.json. Given an allowed-signers file it first checks each
// request's signature with `ssh-keygen -Y verify` over the claim rebuilt from the request,
// and refuses unsigned or badly signed requests with a daemon_error. What it did goes to the
// log file (or standard error), one line per event. SIGTERM or SIGINT end it with status 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/home.hpp"
#include "exec/drive_auth.hpp"
#include "exec/drive_channel.hpp"
#include "support/json.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace {

using kelto::support::UniqueFd;
namespace json = kelto::support::json;
namespace auth = kelto::exec::drive_auth;
namespace channel = kelto::exec::drive_channel;

int g_signal_pipe = -1;

void on_signal(int) {
  const char b = 1;
  (void)!::write(g_signal_pipe, &b, 1);
}

struct Options {
  std::string home;
  std::optional<std::string> allowed_signers;
  std::optional<std::string> log;
};

class Log {
 public:
  explicit Log(const std::optional<std::string>& path) {
    if (path) fd_.reset(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  void line(const std::string& text) {
    const std::string whole = "keltod: " + text + "\n";
    (void)kelto::support::write_all(fd_ ? fd_.get() : STDERR_FILENO, whole);
  }

 private:
  UniqueFd fd_;
};

// The fields of a request that this daemon reads.
struct Request {
  std::string id;
  std::string driver;
  std::vector<std::string> args;
  std::optional<std::string> actor;
  std::optional<std::uint64_t> issued_at;
  std::optional<std::string> nonce;
  std::optional<std::string> signature;
};

std::optional<std::string> read_request(const std::string& text, Request& req) {
  auto doc = json::parse(text);
  if (!doc) return "unreadable request: " + doc.error().display();
  if (!doc->is_object()) return "unreadable request: not an object";
  auto str = [&](const char* key) -> std::optional<std::string> {
    const json::Value* v = doc->find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->text;
  };
  auto id = str("id");
  auto driver = str("driver");
  if (!id || !driver) return "unreadable request: `id` and `driver` must be strings";
  req.id = *id;
  req.driver = *driver;
  const json::Value* args = doc->find("args");
  if (args == nullptr || args->kind != json::Value::Kind::Array) return "unreadable request: `args` must be an array";
  for (const auto& a : args->items) {
    if (!a.is_string()) return "unreadable request: `args` must hold strings";
    req.args.push_back(a.text);
  }
  req.actor = str("actor");
  req.nonce = str("nonce");
  req.signature = str("signature");
  if (const json::Value* at = doc->find("issued_at"); at != nullptr && at->kind == json::Value::Kind::Number) {
    req.issued_at = at->as_u64();
  }
  return std::nullopt;
}

class Daemon {
 public:
  Daemon(Options opts, Log& log) : opts_(std::move(opts)), log_(log) {
    requests_ = opts_.home + "/drive/requests";
    responses_ = opts_.home + "/drive/responses";
  }

  const std::string& requests_dir() const { return requests_; }

  bool prepare() {
    std::error_code ec;
    std::filesystem::create_directories(requests_, ec);
    std::filesystem::create_directories(responses_, ec);
    char tmpl[] = "/tmp/keltod-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    scratch_ = tmpl;
    return kelto::support::is_directory(requests_) && kelto::support::is_directory(responses_);
  }

  ~Daemon() {
    if (!scratch_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
    }
  }

  // Serves every complete request in the directory that has not been served yet.
  void scan() {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(requests_, ec)) names.push_back(e.path().filename());
    for (const auto& n : names) serve(n);
  }

  void serve(const std::string& name) {
    if (!name.ends_with(".json") || name.starts_with(".")) return;
    const std::string id = name.substr(0, name.size() - 5);
    if (!seen_.insert(id).second) return;
    if (kelto::support::read_file(responses_ + "/" + name, kelto::exec::drive_channel::kResponseFileLimit)) return;  // answered before we started
    auto text = kelto::support::read_file(requests_ + "/" + name, kelto::support::kSmallFileLimit);
    if (!text) return;  // already collected

    channel::DriveResponse resp;
    resp.id = id;
    Request req;
    if (auto bad = read_request(*text, req)) {
      resp.daemon_error = *bad;
    } else if (auto refused = check_signature(req)) {
      resp.daemon_error = *refused;
    } else {
      run_driver(req, resp);
    }
    if (resp.daemon_error) log_.line("request " + id + ": refused: " + *resp.daemon_error);
    write_response(resp);
  }

 private:
  // Nothing when the request may run; otherwise why it may not.
  std::optional<std::string> check_signature(const Request& req) {
    if (!opts_.allowed_signers) return std::nullopt;
    if (!req.actor || !req.issued_at || !req.nonce || !req.signature) {
      return std::string("unsigned request refused: this daemon serves only requests signed by an allowed signer");
    }
    const std::string sig_path = scratch_ + "/" + req.id + ".sig";
    if (auto w = channel::write_atomic(sig_path, *req.signature); !w) {
      return "could not stage the signature: " + kelto::support::os_error_text(w.error());
    }
    const std::string claim = auth::canonical(*req.actor, *req.issued_at, *req.nonce, req.args);
    auto got = kelto::support::run_capture(
        "ssh-keygen",
        {"-Y", "verify", "-f", *opts_.allowed_signers, "-I", *req.actor, "-n", std::string(auth::kSignatureNamespace),
         "-s", sig_path},
        claim);
    ::unlink(sig_path.c_str());
    if (!got) return "could not run ssh-keygen to verify: " + kelto::support::os_error_text(got.error().errnum);
    if (kelto::support::exit_code_of(got->wait_status, -1) != 0) {
      const std::string why = kelto::support::decode_lossy(got->err + got->out);
      return "signature of " + *req.actor + " did not verify: " + std::string(kelto::support::trim_ws(why));
    }
    log_.line("request " + req.id + ": verified signature of " + *req.actor + " (" +
              std::string(kelto::support::trim_ws(kelto::support::decode_lossy(got->out + got->err))) + ")");
    return std::nullopt;
  }

  void run_driver(const Request& req, channel::DriveResponse& resp) {
    auto got = kelto::support::run_capture(req.driver, req.args, std::nullopt);
    if (!got) {
      resp.daemon_error = "could not run " + req.driver + ": " + kelto::support::os_error_text(got.error().errnum);
      return;
    }
    resp.out = kelto::support::decode_lossy(got->out);
    resp.err = kelto::support::decode_lossy(got->err);
    resp.exit_code = kelto::support::exit_code_of(got->wait_status, -1);
    log_.line("request " + req.id + ": ran " + req.driver + " with " + std::to_string(req.args.size()) +
              " argument(s), exit " + std::to_string(resp.exit_code));
  }

  void write_response(const channel::DriveResponse& r) {
    std::string out = "{\"id\":";
    kelto::support::append_json_string(out, r.id);
    out += ",\"stdout\":";
    kelto::support::append_json_string(out, r.out);
    out += ",\"stderr\":";
    kelto::support::append_json_string(out, r.err);
    out += ",\"exit\":" + std::to_string(r.exit_code) + ",\"daemon_error\":";
    if (r.daemon_error) {
      kelto::support::append_json_string(out, kelto::support::decode_lossy(*r.daemon_error));
    } else {
      out += "null";
    }
    out += "}\n";
    // Written under <id>.part and renamed, so the waiting side never reads half an answer.
    if (auto w = channel::write_atomic(responses_ + "/" + r.id + ".json", out); !w) {
      log_.line("request " + r.id + ": could not write the response: " + kelto::support::os_error_text(w.error()));
    }
  }

  Options opts_;
  Log& log_;
  std::string requests_;
  std::string responses_;
  std::string scratch_;
  std::set<std::string> seen_;
};

int usage(const std::string& why) {
  kelto::support::write_stderr("keltod: " + why +
                               "\nusage: keltod [--home DIR] [--allowed-signers FILE] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options opts;
  std::optional<std::string> home;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--home") {
      home = v;
    } else if (a == "--allowed-signers") {
      opts.allowed_signers = v;
    } else if (a == "--log") {
      opts.log = v;
    } else {
      return usage("unknown option " + a);
    }
  }
  if (!home) home = kelto::config::home::home_base_live();
  if (!home) return usage("no fleet home: pass --home or set KELTO_HOME");
  opts.home = *home;

  Log log(opts.log);
  int sp[2];
  if (::pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  UniqueFd sig_r(sp[0]), sig_w(sp[1]);
  g_signal_pipe = sig_w.get();
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  Daemon daemon(opts, log);
  if (!daemon.prepare()) {
    log.line("cannot prepare the drive channel under " + opts.home);
    return 1;
  }
  // Watch first, then scan, so that no request slips in between; `serve` skips repeats.
  UniqueFd ino(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!ino || ::inotify_add_watch(ino.get(), daemon.requests_dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    log.line("cannot watch " + daemon.requests_dir() + ": " + kelto::support::os_error_text(errno));
    return 1;
  }
  log.line("serving " + daemon.requests_dir() +
           (opts.allowed_signers ? " (verifying signatures with " + *opts.allowed_signers + ")" : ""));
  daemon.scan();

  alignas(inotify_event) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{ino.get(), POLLIN, 0}, {sig_r.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(ino.get(), buf, sizeof buf);
    if (n <= 0) continue;
    std::vector<std::string> names;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0) names.emplace_back(ev->name);
      if (ev->mask & IN_Q_OVERFLOW) names.clear(), daemon.scan();
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    for (const auto& name : names) daemon.serve(name);
  }
  log.line("stopping");
  return 0;
}
