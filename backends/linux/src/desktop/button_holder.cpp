#include "desktop/button_holder.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "support/sys.hpp"

extern char** environ;

namespace kelto::lin_quorl::desktop {

namespace {

using namespace std::chrono_literals;
using support::UniqueFd;
using Clock = std::chrono::steady_clock;

// A request or an answer is one short line; more is not read.
constexpr std::size_t kLineLimit = 4096;
// How long a run waits for the holder's answer (its device's calls have deadlines of 5 s), and
// how long the holder waits for a run's request once it has connected.
constexpr auto kAnswerTimeout = 15s;
constexpr auto kRequestTimeout = 2s;

std::string os_text(int e) { return support::os_error_text(e); }

int button_number(Button b) { return b == Button::Right ? 3 : b == Button::Middle ? 2 : 1; }

std::optional<Button> button_of(long n) {
  if (n == 1) return Button::Left;
  if (n == 2) return Button::Middle;
  if (n == 3) return Button::Right;
  return std::nullopt;
}

// A folder of this user's alone, never a link.
bool private_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The socket (or mark) at `path` is this user's, of `type`.
bool ours(const std::string& path, mode_t type, ino_t* ino = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid()) return false;
  if (ino) *ino = st.st_ino;
  return true;
}

std::optional<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// The uid of the process at the other end of `fd`.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Reads one line (without its newline) from `fd` (non-blocking or not) by `deadline`: none on
// an end, an error, the deadline or a line longer than the limit.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(got));
    if (const auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kLineLimit) return std::nullopt;
  }
}

// An outcome as one line: "0", or the exit status and the message.
std::string outcome_line(const Result<void>& r) {
  if (r) return "0\n";
  std::string text = r.error().text;
  std::ranges::replace(text, '\n', ' ');
  if (text.size() > kLineLimit - 16) text.resize(kLineLimit - 16);
  return std::to_string(static_cast<int>(r.error().status)) + " " + text + "\n";
}

Result<void> outcome_of(std::string_view line) {
  if (line == "0") return {};
  int status = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), status);
  if (ec != std::errc() || end == line.data() + line.size() || *end != ' ' ||
      (status != 1 && status != 2 && status != 4)) {
    return std::unexpected(fail("the button's holder answered something else than an outcome"));
  }
  return std::unexpected(Failure{static_cast<Exit>(status), std::string(end + 1, line.data() + line.size())});
}

std::string mark_of(const std::string& socket) { return socket + ".released"; }

}  // namespace

std::string request_line(const HolderRequest& r) {
  std::string out = r.kind == HolderRequest::Kind::Down ? "down" : r.kind == HolderRequest::Kind::Up ? "up" : "move";
  out += " " + std::to_string(button_number(r.button)) + " " + std::to_string(r.hold.count());
  if (r.at) out += " " + std::to_string(r.at->x) + " " + std::to_string(r.at->y);
  return out + "\n";
}

Result<HolderRequest> parse_request(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    const auto end = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  const auto bad = [&] { return std::unexpected(usage("not a request of the button's holder")); };
  if (words.size() != 3 && words.size() != 5) return bad();
  HolderRequest r;
  if (words[0] == "down") r.kind = HolderRequest::Kind::Down;
  else if (words[0] == "up") r.kind = HolderRequest::Kind::Up;
  else if (words[0] == "move") r.kind = HolderRequest::Kind::Move;
  else return bad();
  long n[4] = {};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto w = words[i];
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n[i - 1]);
    if (ec != std::errc() || end != w.data() + w.size() || w.empty() || n[i - 1] < 0 || n[i - 1] > 65535) return bad();
  }
  const auto b = button_of(n[0]);
  if (!b || n[1] < 1 || n[1] > kHoldLongest.count()) return bad();
  r.button = *b;
  r.hold = std::chrono::seconds(n[1]);
  if (words.size() == 5) r.at = Point{static_cast<int>(n[2]), static_cast<int>(n[3])};
  if (r.kind == HolderRequest::Kind::Move && !r.at) return bad();
  return r;
}

Result<std::string> holder_socket(const std::string& display, bool make) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  const auto why = [](const std::string& what) {
    return std::unexpected(unavailable("a button cannot stay down after the run: " + what +
                                       ", where the process that would hold it is found; nothing was pressed"));
  };
  if (!run || run[0] != '/') return why("XDG_RUNTIME_DIR is not set");
  if (!private_folder(run)) return why("XDG_RUNTIME_DIR is not a folder of this user's alone");
  const std::string folder = std::string(run) + "/lin-quorl";
  if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return why("cannot make " + folder + ": " + os_text(errno));
  }
  struct stat st {};
  const bool missing = !make && ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
  if (!missing && !private_folder(folder)) return why(folder + " is not a folder of this user's alone");
  // The display's name, of the characters a file name takes plainly (a path's slashes go).
  std::string name;
  for (char c : display.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    name += plain ? c : '_';
  }
  const std::string path = folder + "/button-held-" + name;
  if (!address(mark_of(path))) return why("the runtime folder's path is too long for a socket");
  return path;
}

std::optional<Result<void>> ask_holder(const std::string& socket, const HolderRequest& r) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fail(socket + " is not the socket of a button's holder of this user"));
  }
  const auto a = address(socket);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !a) return std::unexpected(fail("cannot reach the button's holder: " + os_text(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) {
    if (errno == ECONNREFUSED) {
      // Its holder died without removing it (SIGKILL): nothing holds the button.
      if (ours(socket, S_IFSOCK)) (void)::unlink(socket.c_str());
      return std::nullopt;
    }
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(fail("cannot reach the button's holder at " + socket + ": " + os_text(errno)));
  }
  const auto uid = peer_uid(fd.get());
  if (!uid || *uid != ::geteuid()) {
    return std::unexpected(fail("the socket " + socket + " is served by another user: nothing was asked of it"));
  }
  if (auto w = support::write_all(fd.get(), request_line(r)); !w) {
    return std::unexpected(fail("cannot ask the button's holder: " + os_text(w.error())));
  }
  const auto line = read_line(fd.get(), Clock::now() + kAnswerTimeout);
  if (!line) return std::unexpected(fail("the button's holder gave no answer within 15 s"));
  return outcome_of(*line);
}

bool released_at_deadline(const std::string& socket) {
  const std::string mark = mark_of(socket);
  if (!ours(mark, S_IFREG)) return false;
  (void)::unlink(mark.c_str());
  return true;
}

Result<pid_t> start_holder(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  char self[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return std::unexpected(fail("cannot tell this program's own path: " + os_text(errno)));
  const std::string exe(self, static_cast<std::size_t>(len));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(fail("cannot make a pipe: " + os_text(errno)));
  UniqueFd from(ends[0]), to(ends[1]);
  // The child's descriptor 3 is a copy of the write end, which must not be 3 itself (a dup2 onto
  // itself would keep its close-on-exec).
  if (to.get() == kHolderReportFd) to = UniqueFd(::fcntl(to.get(), F_DUPFD_CLOEXEC, 10));
  if (!to) return std::unexpected(fail("cannot make a pipe: " + os_text(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Nothing of the run's output stays open in it: whoever reads the run sees its end.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, to.get(), kHolderReportFd);
  // A session of its own: a run killed with its process group, or its terminal's hang-up, leaves
  // the holder to release the button itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  to.reset();
  if (spawned != 0) return std::unexpected(fail("cannot start the process that holds the button: " + os_text(spawned)));

  const auto reap = [pid](bool end) {
    if (end) ::kill(pid, SIGTERM);
    // It ends by itself once it has said why it cannot hold; bounded all the same.
    const auto until = Clock::now() + 5s;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  const auto line = read_line(from.get(), Clock::now() + timeout);
  if (!line) {
    reap(true);
    return std::unexpected(fail("the process that holds the button did not say that it pressed it within " +
                                std::to_string(timeout.count() / 1000) + " s; nothing is held"));
  }
  auto r = outcome_of(*line);
  if (!r) {
    reap(false);
    return std::unexpected(r.error());
  }
  return pid;
}

bool started_as_holder() {
  struct stat st {};
  return ::fstat(kHolderReportFd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void report_to_starter(const Result<void>& r) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  (void)support::write_all(kHolderReportFd, outcome_line(r));
  ::close(kHolderReportFd);
}

namespace {

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void block_end_signals() {
  const sigset_t set = end_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// The holder's socket, removed when it goes if it is still the one it bound.
class Listener {
 public:
  static Result<Listener> bind(const std::string& path) {
    const auto a = address(path);
    if (!a) return std::unexpected(fail("the socket's path is too long: " + path));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(fail("cannot make a socket: " + os_text(errno)));
    // Private to its owner from its making (the folder is already).
    const mode_t old = ::umask(077);
    int r = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
    const int e = errno;
    ::umask(old);
    if (r != 0) return std::unexpected(fail("cannot bind " + path + ": " + os_text(e)));
    if (::listen(fd.get(), 8) != 0) return std::unexpected(fail("cannot listen on " + path + ": " + os_text(errno)));
    Listener l;
    l.path_ = path;
    l.fd_ = std::move(fd);
    if (!ours(path, S_IFSOCK, &l.ino_)) return std::unexpected(fail(path + " is not the socket bound"));
    return l;
  }
  Listener() = default;
  Listener(Listener&&) = default;
  ~Listener() { remove(); }
  int fd() const { return fd_.get(); }
  // Runs no longer find it.
  void remove() {
    ino_t now = 0;
    if (fd_ && ours(path_, S_IFSOCK, &now) && now == ino_) (void)::unlink(path_.c_str());
    fd_.reset();
  }

 private:
  std::string path_;
  UniqueFd fd_;
  ino_t ino_ = 0;
};

// The signals that end a process, taken as events so that the buttons go up first. (Blocked
// here for this thread only: block_end_signals() has blocked them for the others before they
// started, so that none of them takes one.)
class EndSignals {
 public:
  EndSignals() : set_(end_signals()) {
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = UniqueFd(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  int fd() const { return fd_.get(); }

 private:
  sigset_t set_{};
  UniqueFd fd_;
};

class Holder {
 public:
  Holder(HeldPointer& p, const std::function<Result<void>(Point)>& check) : p_(p), check_(check) {}
  ~Holder() { release_all(); }

  Result<void> carry_out(const HolderRequest& r) {
    if (r.at) {
      if (auto c = check_(*r.at); !c) return c;
      if (auto m = p_.move(*r.at); !m) return m;
    }
    const int b = button_number(r.button);
    switch (r.kind) {
      case HolderRequest::Kind::Down:
        // A button down already stays so: as a second press of it under X11, nothing happens.
        if (!down_.contains(b)) {
          if (auto x = p_.button(r.button, true); !x) return x;
          down_.insert(b);
        }
        deadline_ = Clock::now() + r.hold;
        return {};
      case HolderRequest::Kind::Up:
        if (down_.contains(b)) {
          down_.erase(b);
          return p_.button(r.button, false);
        }
        return {};
      case HolderRequest::Kind::Move:
        return {};
    }
    return {};
  }
  bool holding() const { return !down_.empty(); }
  Clock::time_point deadline() const { return deadline_; }
  void release_all() {
    for (int b : std::set<int>(down_)) (void)p_.button(*button_of(b), false);
    down_.clear();
  }

 private:
  HeldPointer& p_;
  const std::function<Result<void>(Point)>& check_;
  std::set<int> down_;
  Clock::time_point deadline_ = Clock::now();
};

}  // namespace

Result<void> serve_as_holder(HeldPointer& pointer, const std::string& socket, const HolderRequest& first,
                             const std::function<Result<void>(Point)>& check) {
  EndSignals signals;
  // One holder per display: a live one answers at the socket; one that died left it behind.
  if (ours(socket, S_IFSOCK)) {
    if (const auto a = address(socket)) {
      UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0) {
        return std::unexpected(fail("another run's process holds a button on this display already"));
      }
    }
    (void)::unlink(socket.c_str());
  }
  (void)::unlink(mark_of(socket).c_str());
  auto listener = Listener::bind(socket);
  if (!listener) return std::unexpected(listener.error());
  Holder holder(pointer, check);
  if (auto r = holder.carry_out(first); !r) return r;
  report_to_starter({});

  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(holder.deadline() - Clock::now()).count();
    if (left <= 0) {
      // Let go with no run asking: the next mouse up is told (see released_at_deadline()).
      holder.release_all();
      listener->remove();
      const int mark = ::open(mark_of(socket).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (mark >= 0) ::close(mark);
      return {};
    }
    pollfd fds[3] = {{listener->fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}, {pointer.session_fd(), 0, 0}};
    const int n = ::poll(fds, pointer.session_fd() >= 0 ? 3 : 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0 && errno != EINTR) return std::unexpected(fail("poll: " + os_text(errno)));
    if (n <= 0) continue;
    if (fds[1].revents) return {};  // the holder's destructor lets go first
    if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) return {};  // the session has ended
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd run(::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!run) continue;
    const auto uid = peer_uid(run.get());
    if (!uid || *uid != ::geteuid()) continue;
    const auto line = read_line(run.get(), Clock::now() + kRequestTimeout);
    if (!line) continue;
    auto request = parse_request(*line);
    auto outcome = request ? holder.carry_out(*request) : Result<void>(std::unexpected(request.error()));
    // Once nothing is down, later runs find no holder: gone before the run is answered.
    if (!holder.holding()) listener->remove();
    (void)support::write_all(run.get(), outcome_line(outcome));
    if (!holder.holding()) return {};
  }
}

}  // namespace kelto::lin_quorl::desktop
