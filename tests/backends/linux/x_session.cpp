/*
 * Runs a private Xvfb, with openbox if wanted, starts programs on it, and opens windows that
 * record the key and button events they receive. A session is usable once its constructor returns,
 * because that waits for the server's display number and for the window manager to announce
 * itself. Each probe sets up its window on the caller's thread, then hands its X connection to a
 * thread of its own, which appends events to a list guarded by a mutex. Readers work on copies of
 * that list.
 */
#include "backends/linux/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace kelto::testing {

namespace {

// Xlib is used from the probes' threads and the tests' own: it must know before any other call.
[[maybe_unused]] const bool kThreads = [] {
  XInitThreads();
  // The UTF-8 locale is what lets the input context compose non-ASCII text. "@im=none" keeps Xlib
  // to its built-in input method, whatever XMODIFIERS names, and has to come after setlocale
  // because it applies to the current locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  return true;
}();

// Returns as soon as the fork is done. A failed chdir or exec shows only as the child exiting with
// 127.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int keep_fd = -1,
            const std::string& cwd = "") {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setpgid(0, 0);
    // putenv keeps the pointer instead of copying, which holds here because extra_env lives until
    // the exec.
    for (const auto& kv : extra_env) ::putenv(const_cast<char*>(kv.c_str()));
    ::unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The pipes here are opened close-on-exec, so the one the program needs has the flag cleared.
    // This happens after the fork and leaves the parent's descriptor as it was.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Asks with SIGTERM, looks every 10 ms for about two seconds (200 times), then kills. The child is
// reaped either way and pid becomes -1, so a second call does nothing. The guard matters too: kill
// with -1 would signal every process it may reach.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A window manager that follows EWMH puts this property on the root window, holding one window id,
// so exactly one item is expected.
bool wm_running(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                     &after, &data) == Success &&
                  data != nullptr && n == 1;
  if (data != nullptr) XFree(data);
  return ok;
}

// Whether the window manager lists `w` in _NET_CLIENT_LIST.
bool in_client_list(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 65536, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands out format 32 items as an array of long, even where long has 64 bits, so the ids
    // can't be read as 32-bit integers.
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < n && !found; ++i) found = ids[i] == w;
  }
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

std::string lin_quorl_bin() { return LIN_QUORL_BIN; }

// The helper programs are looked for in the directory of the main binary, so LIN_QUORL_BIN has to
// be a path with a slash in it.
std::vector<std::string> lin_quorl_programs() {
  const std::string bin = LIN_QUORL_BIN;
  const std::string dir = bin.substr(0, bin.rfind('/'));
  return {bin, dir + "/lin-quorl-display", dir + "/lin-quorl-bus"};
}

XSession::XSession(int width, int height, bool window_manager, const std::string& auth_file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd: Xvfb takes the first free display number and writes it once it is ready.
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                "-nolisten", "tcp", "-noreset"};
  if (!auth_file.empty()) {
    argv.push_back("-auth");
    argv.push_back(auth_file);
  }
  // Once the parent's copy of the write end is closed below, Xvfb holds the last one. If it exits
  // early, the read returns 0 and the loop ends without waiting for the deadline.
  xvfb_ = spawn(argv, {}, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number can come in pieces, such as "1" and then "2\n", so only the newline shows that it
  // is whole. Polling in slices of 200 ms lets the deadline be checked between them.
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) > 0) {
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    stop(xvfb_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  if (window_manager) {
    wm_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display_});
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) throw std::runtime_error("cannot open " + display_);
    // Clients that ask the manager for something before it runs would get no answer, so the
    // constructor holds them back until then.
    while (!wm_running(d)) {
      if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(30)) {
        XCloseDisplay(d);
        throw std::runtime_error("openbox did not start");
      }
      ::usleep(20000);
    }
    XCloseDisplay(d);
  }
}

// The server goes last, so that clients and the window manager can end while their display still
// exists.
XSession::~XSession() {
  for (pid_t& pid : clients_) stop(pid);
  stop(wm_);
  stop(xvfb_);
}

// WAYLAND_DISPLAY is removed because lin-quorl would otherwise take the session for a Wayland one
// and not use this display.
Env XSession::env() const { return Env::inherit().set("DISPLAY", display_).unset("WAYLAND_DISPLAY"); }

RunResult XSession::lin_quorl(const std::vector<std::string>& args, int timeout_s) const {
  std::vector<std::string> argv{lin_quorl_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = env();
  o.timeout_s = timeout_s;
  return run(argv, o);
}

// For set-up commands such as setxkbmap: a failure throws with the program's name and its error
// output, so a test can't go on with the wrong state.
void XSession::must_run(const std::vector<std::string>& argv) const {
  RunOptions o;
  o.env = env();
  const RunResult r = run(argv, o);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// Doesn't wait for the program to be ready; callers wait for its window or file themselves. The
// destructor stops it.
void XSession::launch(const std::vector<std::string>& argv, const std::string& cwd) {
  clients_.push_back(spawn(argv, {"DISPLAY=" + display_}, -1, cwd));
}

ProbeWindow::ProbeWindow(const std::string& display, const std::string& title, const std::string& klass, int width,
                         int height, unsigned long background)
    : display_name_(display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("probe: cannot open " + display);
  const int screen = DefaultScreen(display_);
  id_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, 0, background);
  XStoreName(display_, id_, title.c_str());
  XChangeProperty(display_, id_, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // A property of format 32 is passed as an array of long, hence long and not pid_t.
  const long pid = ::getpid();
  XChangeProperty(display_, id_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // The instance name is the class in lower case: "LockProbe" gives "lockprobe".
  std::string instance = klass;
  for (char& c : instance) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  XClassHint hint{instance.data(), const_cast<char*>(klass.c_str())};
  XSetClassHint(display_, id_, &hint);
  XWMHints wm{};
  wm.flags = InputHint;
  wm.input = True;
  XSetWMHints(display_, id_, &wm);
  // Selected before the window is mapped, or the MapNotify awaited below could be missed.
  XSelectInput(display_, id_,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                   FocusChangeMask);
  XMapWindow(display_, id_);
  XSync(display_, False);
  // Wait until the window manager has mapped it and lists it among its clients, which is what
  // lin-quorl reads: MapNotify alone can come before the manager has taken the window in. A
  // manager still starting up can drop the request, so it is repeated now and then.
  const auto start = std::chrono::steady_clock::now();
  auto asked = start;
  for (bool mapped = false;;) {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      mapped |= ev.type == MapNotify;
    }
    if (mapped && in_client_list(display_, id_)) break;
    const auto now = std::chrono::steady_clock::now();
    // This is also where a probe ends up in a session without a window manager, since nothing
    // keeps a client list there.
    if (now - start > std::chrono::seconds(60)) {
      throw std::runtime_error("probe: the window manager never took the window in");
    }
    if (now - asked > std::chrono::seconds(3)) {
      XMapWindow(display_, id_);
      XFlush(display_);
      asked = now;
    }
    // The client list changes on the root window, whose events aren't selected here, so the wait
    // is cut to 100 ms and the list read again.
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last: from here until the join, the connection is used by that thread alone.
  thread_ = std::thread([this] { serve(); });
}

ProbeWindow::~ProbeWindow() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  XDestroyWindow(display_, id_);
  XCloseDisplay(display_);
}

void ProbeWindow::serve() {
  // The input context decodes keys the way a real application does, through Xlib's own
  // keysym tables and the client-side copy of the keyboard map.
  XIM im = XOpenIM(display_, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, id_,
                          XNFocusWindow, id_, nullptr)
              : nullptr;
  const int fd = ConnectionNumber(display_);
  for (;;) {
    // Xlib may already have read events into its own queue, where poll on the socket can't see
    // them, so the queue is emptied before each wait.
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      // lin-quorl puts characters the layout lacks on spare keys, which changes the map. Without
      // the refresh, the keys that follow would be decoded with the old one.
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      ProbeEvent pe;
      pe.type = ev.type;
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        pe.state = ev.xkey.state;
        KeySym sym = NoSymbol;
        // Xutf8LookupString is defined for presses only. Releases, and presses when there is no
        // input context, get a keysym but no text, so a character isn't counted twice in typed().
        if (ev.type == KeyPress && ic != nullptr) {
          char buf[64];
          Status status = 0;
          const int n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &sym, &status);
          // The status says which results are valid: text for XLookupChars, a keysym for
          // XLookupKeySym, both for XLookupBoth. The one that isn't valid is left empty.
          if (status == XLookupChars || status == XLookupBoth) pe.text.assign(buf, static_cast<std::size_t>(n));
          if (status != XLookupKeySym && status != XLookupBoth) sym = NoSymbol;
        } else {
          char buf[64];
          XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        }
        pe.keysym = sym;
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        pe.state = ev.xbutton.state;
        pe.button = ev.xbutton.button;
        pe.x = ev.xbutton.x;
        pe.y = ev.xbutton.y;
        pe.x_root = ev.xbutton.x_root;
        pe.y_root = ev.xbutton.y_root;
      } else {
        continue;
      }
      // Locked only for the append, so decoding never holds up a reader.
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(pe));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (fds[1].revents != 0) break;
  }
  if (ic != nullptr) XDestroyIC(ic);
  if (im != nullptr) XCloseIM(im);
}

// Joins the text of all events since the last clear(), in order of arrival; releases and buttons
// add nothing.
std::string ProbeWindow::typed() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& e : events_) out += e.text;
  return out;
}

// Returns a copy, so a caller can go through it while the thread goes on appending.
std::vector<ProbeEvent> ProbeWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Events still on their way from the server are recorded after this and count as new.
void ProbeWindow::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// The condition is tested before the deadline, so it gets one look even with a timeout of zero. It
// runs on a copy with the mutex released, which is why it may call typed() itself.
bool ProbeWindow::wait_until(const std::function<bool(const std::vector<ProbeEvent>&)>& done,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(events())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ProbeWindow::geometry(int& x, int& y, int& width, int& height) const {
  // A connection of its own: the probe's belongs to its thread.
  Display* d = XOpenDisplay(display_name_.c_str());
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, id_, &attrs);
  Window child = None;
  // The position in attrs is relative to the parent, which may be a frame of the window manager.
  // Translating the window's own 0,0 gives root coordinates instead.
  XTranslateCoordinates(d, id_, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  width = attrs.width;
  height = attrs.height;
  XCloseDisplay(d);
}

}  // namespace kelto::testing
