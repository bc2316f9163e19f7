#include "daemon.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "backend_run.hpp"
#include "exec/backend.hpp"
#include "exec/daemon_state.hpp"
#include "exec/drive_auth.hpp"
#include "exec/remote/command_runner.hpp"
#include "support/sleep.hpp"
#include "support/text.hpp"
#include "support/trust.hpp"

namespace kelto::keltod {

namespace {

namespace channel = exec::drive_channel;
using Clock = std::chrono::steady_clock;

// Files in the channel that nobody collected within this time are removed.
constexpr std::uint64_t kAbandonedAfterMs = 60ull * 60 * 1000;
// Cleaning is a walk over three directories: not more often than this while requests come in.
constexpr std::uint64_t kCleanupEveryMs = 60ull * 1000;
// The most of the verb the log shows; arguments after it are only counted.
constexpr std::size_t kLoggedVerbLength = 24;
std::uint64_t part_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) return UINT64_MAX;
  return v;
}

// The digest of a request file in its taken marker. Only this user (or root) can write in
// keltod's folder, so this tells keltod's own marker from a stale or misplaced one, not from a
// forgery: FNV-1a over the bytes is enough.
std::string digest(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The first line of the marker keltod makes before running a request: what identifies it.
std::string marker_text(const std::string& id, const std::string& digest) { return id + " " + digest + "\n"; }

// Whether keltod's own marker `want` is at `path`: false when nothing is there; else why what is
// there is not a marker keltod wrote for this request. Lines after the first are free for more.
std::expected<bool, std::string> own_marker(const std::string& path, const std::string& want) {
  auto text = read_own(path, 4096);
  if (!text) {
    if (text.error().absent) return false;
    return std::unexpected(text.error().text);
  }
  const auto eol = text->find('\n');
  if (eol == std::string::npos || text->compare(0, eol + 1, want) != 0) {
    return std::unexpected(support::quoted_literal(path) + " does not hold what keltod writes for this request");
  }
  return true;
}

// Which of the request's texts holds a NUL, which no program can be given: it would run with the
// text cut there.
std::optional<std::string> nul_fault(const channel::DriveRequest& req) {
  for (std::size_t i = 0; i < req.args.size(); ++i) {
    if (req.args[i].find('\0') != std::string::npos) {
      return "argument " + std::to_string(i + 1) + " holds a NUL character, which no program can be given";
    }
  }
  if (req.driver.find('\0') != std::string::npos) return std::string("the driver holds a NUL character");
  if (req.actor && req.actor->find('\0') != std::string::npos) return std::string("the actor holds a NUL character");
  return std::nullopt;
}

// `text` with every control character escaped as the quoted literal writes it.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = support::utf8_step(text, i);
    if (!step.valid) {
      out += "\uFFFD";
    } else if (support::is_control(step.code_point)) {
      const std::string q = support::quoted_literal(text.substr(i, step.length));
      out += q.substr(1, q.size() - 2);
    } else {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

// The bytes of `text` that are not valid UTF-8, which the answer carries as U+FFFD.
std::size_t invalid_utf8_bytes(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto step = support::utf8_step(text, i);
    const std::size_t length = std::max<std::size_t>(step.length, 1);
    if (!step.valid) bad += length;
    i += length;
  }
  return bad;
}

// The line that tells the requester its output was changed on the way.
std::string not_utf8_warning(const char* stream, std::size_t bytes) {
  return std::string("keltod: the backend's ") + stream + " was not UTF-8: " + std::to_string(bytes) +
         (bytes == 1 ? " byte was" : " bytes were") +
         " replaced by U+FFFD (the drive channel carries text; for binary output use --base64)\n";
}

}  // namespace

Layout::Layout(const std::string& home)
    : drive(home + "/drive"),
      requests(drive + "/requests"),
      responses(drive + "/responses"),
      state(drive + "/keltod"),
      taken(state + "/taken"),
      scratch(state + "/scratch"),
      lock(state + "/lock"),
      nonces(state + "/nonces"),
      backend(state + "/backend") {}

std::optional<std::string> sleep_refusal(const std::string& home) {
  namespace sleep = support::sleep;
  const auto now = static_cast<std::int64_t>(exec::drive_auth::now_secs());
  if (auto refused = sleep::current(home, now).blocks(sleep::Surface::RemoteDrive)) {
    return *refused + " (`kelto sleep off`)";
  }
  return std::nullopt;
}

std::optional<std::string> signers_fault(const Paths& paths) {
  if (auto fault = support::trust::path_fault(paths.allowed_signers, paths.home)) {
    if (fault->kind == support::trust::Fault::Kind::Unchecked) {
      return "the allowed signers cannot be checked: " + fault->display();
    }
    return "the allowed signers cannot be trusted: " + fault->display() +
           ", so another account could change who may drive this desktop; " + fault->fix() + " fixes it";
  }
  if (follow(paths.allowed_signers).kind == Followed::Kind::NotFile) {
    return "the allowed signers " + support::quoted_literal(paths.allowed_signers) + " is not a regular file";
  }
  return std::nullopt;
}

void log_line(const std::string& text) { support::write_stderr("keltod: " + escape_controls(text) + "\n"); }

Daemon::Daemon(Options options, Paths paths, DaemonLock lock, NonceStore nonces, std::optional<SessionWatch> watch)
    : options_(std::move(options)),
      paths_(std::move(paths)),
      layout_(paths_.home),
      lock_(std::move(lock)),
      nonces_(std::move(nonces)),
      watch_(std::move(watch)) {}

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::start(const Options& options, const Paths& paths) {
  const Layout layout(paths.home);
  for (const auto* dir : {&layout.requests, &layout.responses, &layout.taken, &layout.scratch}) {
    if (auto made = make_private_dirs(*dir); !made) return std::unexpected(made.error());
  }
  // As sshd refuses loose modes: whoever else may write here could forge requests or answers.
  for (const auto* dir : {&layout.drive, &layout.requests, &layout.responses, &layout.state, &layout.taken,
                          &layout.scratch}) {
    if (auto fault = channel::private_dir_fault(*dir)) return std::unexpected("refusing to serve: " + *fault);
    if (!support::is_directory(*dir)) return std::unexpected("refusing to serve: " + *dir + " is not a directory");
  }
  // keltod's own files are reached by name through these: a link in their place would lead
  // them elsewhere.
  for (const auto* dir : {&layout.state, &layout.taken, &layout.scratch}) {
    const auto entry = look(*dir);
    if (!entry) return std::unexpected("cannot check " + support::quoted_literal(*dir) + ": it is gone");
    if (entry->kind != Entry::Kind::Folder) {
      return std::unexpected("refusing to serve: " + support::quoted_literal(*dir) +
                             " is a link, not keltod's own folder; remove the link and keltod makes the folder");
    }
  }
  if (auto untrusted = signers_fault(paths)) return std::unexpected("refusing to serve: " + *untrusted);

  auto served = session_to_serve();
  if (!served) return std::unexpected(served.error());

  auto lock = DaemonLock::take(layout.lock, paths.home);
  if (!lock) return std::unexpected(lock.error());

  if (served->unfollowed) log_line(*served->unfollowed);
  // Only the holder of the lock may end a run: the backend of another keltod is not ours.
  end_left_behind(layout.backend);
  const auto session = exec::daemon_state::write_session(paths.home, served->record);
  if (!session) {
    // A record of an earlier session would send its readers to the wrong display.
    (void)remove_file(exec::daemon_state::session_path(paths.home));
    log_line(session.error() + "; serving without a record of the session");
  }

  NonceStore nonces(layout.nonces, exec::drive_auth::now_secs());
  if (auto unsaved = nonces.unsaved()) {
    // Serving now would let a restart forget where the horizon stands, and take a replay of a
    // request whose nonce it no longer holds.
    if (session) (void)remove_file(exec::daemon_state::session_path(paths.home));
    return std::unexpected(*unsaved + "; without it a restart could not refuse replays of earlier requests");
  }
  if (auto damage = nonces.damage()) {
    log_line(*damage + "; set it aside, and refusing signed requests issued before now, also after a restart");
  } else if (nonces.upgraded()) {
    log_line(layout.nonces + " was written by an earlier keltod, which kept no record of the nonces it dropped; "
             "refusing signed requests issued before now");
  }
  std::unique_ptr<Daemon> daemon(new Daemon(options, paths, std::move(*lock), std::move(nonces), std::move(served->watch)));
  daemon->wrote_session_ = session.has_value();
  return daemon;
}

Daemon::~Daemon() {
  if (wrote_session_) (void)remove_file(exec::daemon_state::session_path(paths_.home));
}

void Daemon::scan() {
  for (const auto& name : names_in(layout_.requests)) consider(name);
}

void Daemon::consider(const std::string& name, bool created) {
  if (name == "." || name == ".." || name.ends_with(".part")) return;  // a request still being written
  auto ignore = [&](const std::string& why) {
    if (ignored_.insert(name).second) log_line("ignoring " + support::quoted_literal(name) + " in the requests: " + why);
  };
  if (!channel::is_request_name(name)) return ignore("not named <digits>-<digits>-<digits>.json");
  const std::string id = name.substr(0, name.size() - 5);
  if (queued_.contains(id)) return;
  const std::string path = layout_.requests + "/" + name;
  const auto entry = look(path);
  if (!entry) return;  // collected or withdrawn meanwhile
  if (entry->kind != Entry::Kind::File) return ignore("not a regular file");
  if (!entry->own) return ignore(entry->what);
  Pending pending{id, std::unexpected(std::string()), {}};
  auto text = read_own(path, channel::kRequestFileLimit);
  if (!text && text.error().too_large) {
    // Answered, not only logged: its requester would otherwise wait out its whole timeout.
    pending.request = std::unexpected("it is larger than the 1 MiB limit of a request, so keltod did not read it");
  } else if (!text) {
    if (!text.error().absent) ignore("unreadable: " + text.error().text);
    return;
  } else {
    pending.request = channel::parse_request(*text);
    // A creation alone: its writer may still be filling it (it comes again when closed), but a
    // link(2) names a whole file at once and is never closed here: taken as soon as it reads whole.
    if (created && !pending.request) return;
    pending.digest = digest(*text);
  }
  ignored_.erase(name);

  const auto first = id.find('-');
  const auto second = id.find('-', first + 1);
  Order order{pending.request ? pending.request->created_ms : 0,
              part_u64(std::string_view(id).substr(first + 1, second - first - 1)),
              part_u64(std::string_view(id).substr(second + 1)), part_u64(std::string_view(id).substr(0, first)), id};
  queued_.insert(id);
  queue_.emplace(std::move(order), std::move(pending));
}

std::optional<std::string> Daemon::refusal(const Pending& pending, std::string& signature, std::string& backend) {
  if (!pending.request) return "the request could not be read: " + pending.request.error();
  const auto& req = *pending.request;
  if (req.id != pending.id) {
    return "the request's id " + support::quoted_literal(req.id) + " is not its file's name " +
           support::quoted_literal(pending.id);
  }
  if (auto nul = nul_fault(req)) return *nul + "; keltod runs nothing cut short";
  // Checked again for each request: a change while keltod runs refuses what comes after it.
  if (auto untrusted = signers_fault(paths_)) return *untrusted;

  // Only this machine's own backend ever runs, found the way the local pass-through finds it.
  const auto resolved = exec::backend::resolve(exec::backend::Os::current(), exec::backend::PathLocator(),
                                               support::env_var("KELTO_DRIVE_BACKEND"));
  if (!resolved) return resolved.error().display();
  backend = resolved->path;
  const auto same = same_file(resolved->path, req.driver);
  if (!same) return "cannot check the backend " + resolved->path + ": " + same.error();
  if (!*same) {
    return "the request names the driver " + support::quoted_literal(req.driver) + ", but this machine's backend is " +
           support::quoted_literal(resolved->path) + "; keltod runs nothing else";
  }

  if (!req.sig) {
    signature = "unsigned";
    if (!options_.allow_unsigned) {
      return "unsigned request refused: this daemon serves only requests signed by an allowed signer (listed in " +
             paths_.allowed_signers + ")";
    }
  } else {
    signature = "refused";
    if (!req.actor || req.actor->empty()) return "a signed request must name its actor";
    const auto now_s = exec::drive_auth::now_secs();
    if (auto outside = outside_window(req.sig->issued_at, now_s, options_.skew_s)) return *outside;
    if (const auto horizon = nonces_.horizon(); req.sig->issued_at <= horizon) {
      return "issued at " + std::to_string(req.sig->issued_at) + ", not after " + std::to_string(horizon) +
             ", up to which keltod no longer holds every nonce it has seen (older ones were dropped, or its nonce "
             "store was damaged), so it could be a replay; send it again";
    }
    if (nonces_.seen(*req.actor, req.sig->nonce)) return std::string("nonce already used: this request was replayed");
    // Present before ssh-keygen reads it: in a folder that all may write into (/tmp), a name
    // that is missing could be taken by anyone in between.
    if (const auto signers = follow(paths_.allowed_signers); signers.kind == Followed::Kind::Missing) {
      return "cannot read the allowed signers " + paths_.allowed_signers + ": " + signers.error +
             "; add each requesting machine's key there as `<node name> <public key>`";
    }
    if (auto bad = verify_signature(req, paths_.allowed_signers, layout_.scratch)) return *bad;
    signature = "verified";
    if (auto rec = nonces_.record(*req.actor, req.sig->nonce, req.sig->issued_at); !rec) {
      return "could not remember the nonce: " + rec.error();
    }
  }

  if (auto asleep = sleep_refusal(paths_.home)) return *asleep;
  if (auto gone = withdrawal(req, channel::now_ms(), options_.skew_s)) return *gone;
  return std::nullopt;
}

void Daemon::serve_one(Pending pending) {
  const auto started = Clock::now();
  const std::string& id = pending.id;
  channel::DriveResponse resp;
  resp.id = id;
  resp.exit_code = 1;
  std::string signature = "-";
  std::string backend;
  bool withdrawn = false;  // nobody waits for an answer

  const std::string marker = layout_.taken + "/" + id;
  // Answered before and waiting to be collected, or collected or removed meanwhile.
  if (exists(layout_.responses + "/" + id + ".json") || !exists(layout_.requests + "/" + id + ".json")) return;
  const std::string identity = marker_text(id, pending.digest);
  const auto done = own_marker(marker + ".done", identity);
  const auto running = done && !*done ? own_marker(marker, identity) : std::expected<bool, std::string>(false);
  if (!done || !running) {
    resp.daemon_error = "refusing to run this request: " + (done ? running.error() : done.error()) +
                        ", so keltod cannot tell whether it ran before, and a request is never run twice; look at "
                        "the desktop, and remove that file and send the request again if it is still wanted";
  } else if (*done) {
    resp.daemon_error = "already answered: this request ran before, and a request is never run twice";
  } else if (*running) {
    resp.daemon_error =
        "interrupted: keltod stopped while the backend was running this request, and a request is never run "
        "twice; look at the desktop, and send it again if it is still wanted";
  } else if (auto refused = refusal(pending, signature, backend)) {
    resp.daemon_error = std::move(*refused);
  } else {
    // At most once: the marker exists before the backend starts, so a crash from here on
    // leaves a request that is answered as interrupted and never run again.
    if (auto taken = create_new(marker, identity); !taken) {
      resp.daemon_error = "could not record the request before running it (" + marker + "): " + taken.error();
    } else {
      // A requester that gives up deletes its request, then looks for this marker. Made
      // first and checked after, either the requester sees the marker or this never runs.
      if (!exists(layout_.requests + "/" + id + ".json")) {
        (void)remove_file(marker);
        withdrawn = true;
        resp.daemon_error = "withdrawn: its requester took the request back before it ran";
      } else {
        run_backend(backend, pending.request->args, resp);
      }
    }
  }
  if (!withdrawn) answer(resp);
  // The request ran and is answered: what is left of it must never run again, even when its
  // response goes before its request file does.
  if (exists(marker)) (void)rename_file(marker, marker + ".done");

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  std::string line = "request " + id;
  if (pending.request) {
    const auto& req = *pending.request;
    line += " actor=" + (req.actor ? support::quoted_literal(*req.actor) : std::string("-"));
    if (!req.args.empty()) {
      const std::string& verb = req.args.front();
      line += " verb=" + support::quoted_literal(verb.size() > kLoggedVerbLength
                                                     ? support::decode_lossy(verb.substr(0, kLoggedVerbLength)) + "…"
                                                     : verb);
    }
    line += " args=" + std::to_string(req.args.size());
  }
  line += " signature=" + signature;
  line += resp.daemon_error ? " refused: " + *resp.daemon_error : " exit=" + std::to_string(resp.exit_code);
  line += " duration_ms=" + std::to_string(ms);
  log_line(line);
}

void Daemon::run_backend(const std::string& backend, const std::vector<std::string>& args,
                         channel::DriveResponse& resp) {
  std::string unrecorded;
  auto run = backend_run_options(layout_.backend, unrecorded);
  exec::remote::SystemRunner runner(std::move(run));
  auto ran = runner.run(backend, args, std::chrono::seconds(options_.run_timeout_s));
  (void)remove_file(layout_.backend);
  if (!ran) {
    if (!unrecorded.empty()) {
      resp.daemon_error = unrecorded + "; the backend did not run";
    } else if (std::holds_alternative<exec::remote::Timeout>(ran.error().value)) {
      resp.daemon_error = "the backend ran past the " + std::to_string(options_.run_timeout_s) +
                          " s limit (--run-timeout) and was killed";
    } else {
      resp.daemon_error = ran.error().display();
    }
    return;
  }
  resp.out = std::move(ran->out);
  resp.err = std::move(ran->err);
  resp.exit_code = ran->exit_code;
  const std::size_t bad_out = invalid_utf8_bytes(resp.out);
  const std::size_t bad_err = invalid_utf8_bytes(resp.err);
  auto warn = [&](const char* stream, std::size_t bad) {
    if (bad == 0) return;
    if (!resp.err.empty() && !resp.err.ends_with('\n')) resp.err += '\n';
    resp.err += not_utf8_warning(stream, bad);
  };
  warn("standard output", bad_out);
  warn("standard error", bad_err);
}

void Daemon::answer(const channel::DriveResponse& response) {
  const std::string path = layout_.responses + "/" + response.id + ".json";
  if (auto w = channel::write_atomic(path, channel::to_json(response)); !w) {
    log_line("could not write the answer " + path + ": " + support::os_error_text(w.error()));
  }
}

void Daemon::cleanup(bool force) {
  const std::uint64_t now = channel::now_ms();
  if (!force && now < last_cleanup_ms_ + kCleanupEveryMs) return;
  last_cleanup_ms_ = now;
  auto sweep = [&](const std::string& dir, bool only_old) {
    for (const auto& n : names_in(dir)) {
      const std::string path = dir + "/" + n;
      const auto entry = look(path);
      if (!entry || entry->kind == Entry::Kind::Folder) continue;
      if (only_old && entry->mtime_ms + kAbandonedAfterMs > now) continue;
      if (remove_file(path) && dir == layout_.requests) {
        log_line("removed " + support::quoted_literal(n) + ", uncollected for an hour");
      }
    }
  };
  sweep(layout_.requests, true);
  sweep(layout_.responses, true);
  sweep(layout_.taken, true);
  sweep(layout_.scratch, false);
  std::erase_if(ignored_, [&](const std::string& name) { return !exists(layout_.requests + "/" + name); });
  nonces_.compact(exec::drive_auth::now_secs() - std::min(exec::drive_auth::now_secs(), 2 * options_.skew_s));
}

std::optional<std::string> Daemon::session_ended() const {
  if (!watch_) return std::nullopt;
  return watch_->look();
}

int Daemon::serve(Waitable stop) {
  // Watch first, then scan, so that no request slips in between; repeats are skipped. With
  // --once only what the scan finds is served, and the watch only carries the stop.
  auto opened = ChannelWatch::open(layout_.requests);
  if (!opened) {
    log_line(opened.error());
    return 1;
  }
  const std::unique_ptr<ChannelWatch> channel = std::move(*opened);
  cleanup(true);
  log_line("serving " + layout_.requests + " (signatures checked against " + paths_.allowed_signers +
           (options_.allow_unsigned ? "; unsigned requests allowed" : "") + ")");
  scan();

  bool gone = false;
  bool stopped = false;
  auto take = [&](const ChannelEvents& events) {
    if (options_.once) return;
    if (events.gone) gone = true;
    for (const auto& n : events.names) consider(n.name, n.created_only);
    if (events.overflow) scan();
  };
  // The stop signal and the session's end, looked at without waiting.
  const Waitable also[] = {stop, watch_ ? Waitable(watch_->fd()) : Waitable(-1)};
  auto stop_requested = [&] {
    if (stopped) return true;
    auto woke = channel->wait(std::span(also, 1), std::chrono::milliseconds(0));
    if (woke) {
      take(woke->events);
      stopped = woke->other == 0;
    }
    return stopped;
  };

  for (;;) {
    while (!queue_.empty() && !stop_requested()) {
      // What is left in the queue when the session has gone is never run: its requesters see
      // the lock free and fail at once.
      if (auto ended = session_ended()) {
        log_line(*ended + "; stopping");
        return 0;
      }
      auto node = queue_.extract(queue_.begin());
      queued_.erase(node.mapped().id);
      serve_one(std::move(node.mapped()));
      cleanup(false);
    }
    if (options_.once || stopped) break;
    if (gone) {
      log_line(layout_.requests + " was removed or moved; stopping");
      return 1;
    }
    if (auto ended = session_ended()) {
      log_line(*ended + "; stopping");
      return 0;
    }
    std::optional<std::chrono::milliseconds> limit;
    if (watch_ && watch_->timeout_ms() >= 0) limit = std::chrono::milliseconds(watch_->timeout_ms());
    auto woke = channel->wait(also, limit);
    if (!woke) {
      log_line(woke.error());
      return 1;
    }
    if (woke->other == 0) break;
    take(woke->events);
  }
  log_line("stopping");
  return 0;
}

}  // namespace kelto::keltod
