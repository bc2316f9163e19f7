#include "check.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>

#include "checks.hpp"
#include "daemon.hpp"
#include "exec/backend.hpp"
#include "exec/daemon_state.hpp"
#include "exec/drive_channel.hpp"
#include "exec/session_display.hpp"
#include "support/sys.hpp"
#include "support/text.hpp"

namespace kelto::keltod {

namespace {

constexpr std::chrono::milliseconds kBackendCheckTimeout{20'000};

class Report {
 public:
  void good(const std::string& what, const std::string& detail) { add("ok  ", what, detail); }
  // A line that informs without judging: the status stays as it is.
  void info(const std::string& what, const std::string& detail) { add("info", what, detail); }
  void bad(const std::string& what, const std::string& detail) {
    add("FAIL", what, detail);
    status_ = 4;
  }
  CheckReport done() { return {std::move(text_), status_}; }

 private:
  void add(const char* mark, const std::string& what, const std::string& detail) {
    std::string label = what + ":";
    if (label.size() < 18) label.resize(18, ' ');
    text_ += std::string(mark) + "  " + label + " " + detail + "\n";
  }
  std::string text_;
  int status_ = 0;
};

std::string owner_name(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

std::string describe_dir(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("mode ") + mode + ", owner " + owner_name(st.st_uid);
}

// The first line of a backend's answer, for a one-line report.
std::string first_line(const std::string& bytes) {
  const std::string text(support::trim_ws(support::decode_lossy(bytes)));
  const auto eol = text.find('\n');
  return eol == std::string::npos ? text : text.substr(0, eol) + " …";
}

// The graphical session line: the session this process runs in, or, outside any session (a
// shell over SSH), the one that the serving keltod recorded, judged by whether its display
// server answers.
void check_session(Report& r, const std::string& home) {
  namespace sd = exec::session_display;
  const auto who = [](const sd::Answer& answer) {
    return answer.server ? answer.server->label() : std::string("a server this shell cannot see");
  };
  const auto own = sd::display_of([](std::string_view name) { return support::env_var(std::string(name).c_str()); });
  if (!own) {
    r.bad("graphical session", own.error());
    return;
  }
  if (*own) {
    const auto link = sd::connect(**own);
    if (!link) {
      r.bad("graphical session", link.error());
    } else {
      r.good("graphical session", (*own)->label() + " (" + who(*link) + ")");
    }
    return;
  }
  const auto served = exec::daemon_state::served_session(home);
  if (!served) {
    r.bad("graphical session", "neither DISPLAY nor WAYLAND_DISPLAY is set, and " + served.error() +
                                   "; keltod must run inside the desktop session (`systemctl --user "
                                   "import-environment DISPLAY XAUTHORITY` for the unit)");
    return;
  }
  const std::string whose = "the session that keltod (pid " + std::to_string(served->pid) + ") serves";
  const auto recorded = sd::display_of([&](std::string_view name) { return served->record.get(name); });
  if (!recorded || !*recorded) {
    r.bad("graphical session", whose + " names no display of this machine" +
                                   (recorded ? std::string() : ": " + recorded.error()));
    return;
  }
  const auto link = sd::connect(**recorded);
  if (!link) {
    r.bad("graphical session", whose + ": " + link.error());
  } else {
    r.good("graphical session", (*recorded)->label() + " (" + who(*link) + "), " + whose +
                                    " (this shell is outside it)");
  }
}

}  // namespace

CheckReport check(const Options& options) {
  Report r;
  auto paths = resolve_paths(options);
  if (!paths) {
    r.bad("fleet home", paths.error());
    return r.done();
  }
  const Layout layout(paths->home);
  if (support::is_directory(paths->home)) {
    r.good("fleet home", paths->home);
  } else {
    r.bad("fleet home", paths->home + " is missing; `mkdir -m 700 " + support::sh_quote(paths->home) + "` makes it");
  }

  for (const auto* dir : {&layout.requests, &layout.responses}) {
    const std::string name = dir == &layout.requests ? "drive/requests" : "drive/responses";
    struct stat st{};
    if (::lstat(dir->c_str(), &st) != 0) {
      r.good(name, *dir + " missing; keltod makes it with mode 0700 when it starts");
    } else if (auto fault = exec::drive_channel::private_dir_fault(*dir)) {
      r.bad(name, *fault);
    } else {
      r.good(name, *dir + " (" + describe_dir(st) + ")");
    }
  }

  if (auto untrusted = signers_fault(*paths)) {
    r.bad("allowed signers", *untrusted);
  } else if (auto text = support::read_file(paths->allowed_signers, support::kSmallFileLimit); !text) {
    r.bad("allowed signers", "cannot read " + paths->allowed_signers + ": " + text.error().display() +
                                 "; add each requesting machine's public key there, one line `<node name> <key>`");
  } else if (const auto n = principal_count(*text); n == 0) {
    r.bad("allowed signers", paths->allowed_signers + " names no principal; add a line `<node name> <public key>`");
  } else {
    r.good("allowed signers", paths->allowed_signers + " (" + std::to_string(n) + " principal" + (n == 1 ? "" : "s") +
                                  ")" + (options.allow_unsigned ? "; unsigned requests are allowed too" : ""));
  }

  const auto backend = exec::backend::resolve(exec::backend::Os::current(), exec::backend::PathLocator(),
                                              support::env_var("KELTO_DRIVE_BACKEND"));
  if (!backend) {
    r.bad("backend", backend.error().display());
  } else {
    // Outside any session the backend checks the session that keltod serves: this home's.
    ::setenv("KELTO_HOME", paths->home.c_str(), 1);
    auto got = support::run_capture(backend->path, {"check"}, std::nullopt, kBackendCheckTimeout);
    if (!got) {
      r.bad("backend", backend->path + " check could not run: " +
                           (got.error().stage == support::CaptureFailure::Stage::Timeout
                                ? std::string("no answer within 20 s")
                                : support::os_error_text(got.error().errnum)));
    } else {
      const int code = support::exit_code_of(got->wait_status, -1);
      const std::string said = first_line(got->out.empty() ? got->err : got->out);
      const std::string detail = backend->path + " check: exit " + std::to_string(code) + (said.empty() ? "" : ", " + said);
      if (code == 0) {
        r.good("backend", detail);
      } else {
        r.bad("backend", detail);
      }
    }
  }

  check_session(r, paths->home);

  // A set-up can be right before keltod starts: whether one serves is only said.
  const auto serving = exec::daemon_state::serving_daemon(paths->home);
  using State = exec::daemon_state::Serving::State;
  r.info("serving", serving.state == State::Serving
                        ? "keltod" + (serving.pid ? " (pid " + std::to_string(*serving.pid) + ")" : std::string()) +
                              " serves this home"
                    : serving.state == State::Unknown ? "cannot tell whether a keltod serves this home: " + serving.why
                                                      : "no keltod serves this home now");

  if (auto refused = sleep_refusal(paths->home)) {
    r.bad("sleep policy", "remote_drive refused: " + *refused);
  } else {
    r.good("sleep policy", "remote_drive allowed");
  }
  return r.done();
}

}  // namespace kelto::keltod
