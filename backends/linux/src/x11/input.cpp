#include "x11/input.hpp"

#include <X11/extensions/XTest.h>

#include <X11/Xatom.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "x11/keysyms.hpp"

namespace kelto::lin_quorl::x11 {

namespace {

// While alive, SIGINT, SIGTERM, SIGHUP and SIGQUIT wait instead of ending the process.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Key events queued for the server without a round trip each, while signals wait. When it
// ends it releases every key it still holds, in reverse order, and waits until the server has
// taken every event before the signals come through: the process can end only between whole
// keys, never with a key half sent or left pressed. Flushing is not enough, because the server
// drops what it has not yet read from a client that is gone.
class KeyBurst {
 public:
  explicit KeyBurst(Display* d) : display_(d) {}
  ~KeyBurst() {
    release_all();
    XSync(display_, False);
  }
  KeyBurst(const KeyBurst&) = delete;
  KeyBurst& operator=(const KeyBurst&) = delete;
  // Presses `code` until release_all (once, however often asked).
  void press(KeyCode code) {
    if (code == 0 || std::find(held_.begin(), held_.end(), code) != held_.end()) return;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    held_.push_back(code);
  }
  void tap(KeyCode code) {
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
  }
  void release_all() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    held_.clear();
  }

 private:
  SignalsHeld signals_;  // first in, last out: the keys are released and taken before it lets go
  Display* display_;
  std::vector<KeyCode> held_;
};

// Holds the stroke's modifiers around the key and lets them go after it.
void tap(KeyBurst& burst, const Keymap& keymap, Stroke s) {
  for (int bit = 0; bit < 8; ++bit) {
    if (s.mods & (1u << bit)) burst.press(keymap.modifier_key(bit));
  }
  burst.tap(s.code);
  burst.release_all();
}

// How many characters a burst sends before it lets waiting signals through: one round trip
// for so many keys, and a stop waits only as long as the server takes to handle them.
constexpr std::size_t kBurstChars = 256;

std::string describe(char32_t c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

Result<void> require_xtest(Display* display) {
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &ev, &err, &major, &minor)) {
    return std::unexpected(unavailable("the X server lacks the XTEST extension, so input cannot be synthesised"));
  }
  return {};
}

// Pointer events are only flushed: closing the display waits for the server anyway, and a
// round trip fewer is what a click costs on a busy machine.
void move_pointer(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void click(Display* display, Button button, int count) {
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
  }
  XFlush(display);
}

void button(Display* display, Button button, bool down) {
  XTestFakeButtonEvent(display, static_cast<unsigned>(button), down ? True : False, CurrentTime);
  XSync(display, False);
}

void drag(Display* display, int x1, int y1, int x2, int y2) {
  XTestFakeMotionEvent(display, -1, x1, y1, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  // Intermediate motion, so that clients that start a drag only after movement see one.
  constexpr int kSteps = 10;
  for (int i = 1; i <= kSteps; ++i) {
    XTestFakeMotionEvent(display, -1, x1 + (x2 - x1) * i / kSteps, y1 + (y2 - y1) * i / kSteps, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

std::size_t Keyboard::spare_places() const {
  std::size_t levels = 0;
  for (int level = 0; level < 2; ++level) levels += keymap_.spare_level_mods(level).has_value() ? 1 : 0;
  return keymap_.spare().size() * levels;
}

Result<void> Keyboard::type(std::u32string_view text, std::chrono::milliseconds delay) {
  const std::size_t capacity = spare_places();
  std::size_t i = 0;
  while (i < text.size()) {
    // The longest stretch whose characters missing from the layout fit on the spare keys.
    std::vector<KeySym> missing;
    std::size_t j = i;
    for (; j < text.size(); ++j) {
      const char32_t c = text[j];
      if (keymap_.find_char(c)) continue;
      const KeySym sym = ucs_to_keysym(c);
      if (std::find(missing.begin(), missing.end(), sym) != missing.end()) continue;
      if (missing.size() == capacity) {
        if (capacity == 0) {
          return std::unexpected(fail("the layout has no key for " + describe(c) +
                                      " and there is no spare keycode to put it on"));
        }
        break;
      }
      missing.push_back(sym);
    }
    auto placed = place_on_spares(missing);
    if (!placed) return std::unexpected(placed.error());
    // The keys go out without waiting for the server: a round trip per key would wait for
    // whatever the server draws for other clients (a terminal echoing every character).
    std::optional<KeyBurst> burst;
    std::size_t in_burst = 0;
    for (std::size_t k = i; k < j; ++k) {
      std::optional<Stroke> s = keymap_.find_char(text[k]);
      if (!s) {
        const auto at = std::find(missing.begin(), missing.end(), ucs_to_keysym(text[k])) - missing.begin();
        s = (*placed)[static_cast<std::size_t>(at)];
      }
      if (!burst) burst.emplace(display_);
      tap(*burst, keymap_, *s);
      if (delay.count() > 0 && k + 1 < text.size()) {
        burst.reset();
        std::this_thread::sleep_for(delay);
      } else if (++in_burst == kBurstChars) {
        burst.reset();
        in_burst = 0;
      }
    }
    burst.reset();  // the server has handled the keys: their time of last use is now
    mark_used(missing);
    i = j;
  }
  return {};
}

Result<std::vector<Stroke>> Keyboard::place_on_spares(const std::vector<KeySym>& syms) {
  auto& spare = keymap_.spare();
  std::vector<Stroke> out(syms.size());
  // A place is one level of one spare keycode: 2 * keycode index + level. Levels that cannot
  // be reached (without a Shift key, or under Shift Lock) count as taken.
  std::vector<bool> taken(spare.size() * 2, false);
  for (std::size_t p = 0; p < taken.size(); ++p) taken[p] = !keymap_.spare_level_mods(static_cast<int>(p % 2));
  auto mods = [&](std::size_t p) { return *keymap_.spare_level_mods(static_cast<int>(p % 2)); };
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < syms.size(); ++i) {
    bool found = false;
    for (std::size_t p = 0; p < taken.size() && !found; ++p) {
      if (!taken[p] && spare[p / 2].sym[p % 2] == syms[i]) {
        taken[p] = found = true;
        out[i] = {spare[p / 2].code, mods(p)};
      }
    }
    if (!found) todo.push_back(i);
  }
  if (todo.empty()) return out;
  // Empty places first, then the ones used longest ago.
  std::vector<std::size_t> order;
  for (std::size_t p = 0; p < taken.size(); ++p) {
    if (!taken[p]) order.push_back(p);
  }
  if (order.size() < todo.size()) return std::unexpected(fail("not enough spare keycodes"));
  const std::uint32_t now = now_ms32();
  auto age = [&](std::size_t p) {
    return spare[p / 2].sym[p % 2] == NoSymbol ? UINT32_MAX : now - spare[p / 2].used_ms[p % 2];
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return age(a) > age(b); });
  std::uint32_t wait = 0;
  const auto settle = static_cast<std::uint32_t>(kSpareSettle.count());
  for (std::size_t n = 0; n < todo.size(); ++n) {
    if (age(order[n]) < settle) wait = std::max(wait, settle - age(order[n]));
  }
  // Never take a character away before the keys typed with it can have been read.
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  std::vector<std::size_t> changed;
  for (std::size_t n = 0; n < todo.size(); ++n) {
    const std::size_t p = order[n];
    SpareKey& key = spare[p / 2];
    key.sym[p % 2] = syms[todo[n]];
    key.used_ms[p % 2] = now_ms32();
    out[todo[n]] = {key.code, mods(p)};
    if (std::find(changed.begin(), changed.end(), p / 2) == changed.end()) changed.push_back(p / 2);
  }
  // Queued before the keys that use them, which the server handles in order.
  keymap_.write_spares(display_, changed);
  save_spares();
  return out;
}

void Keyboard::mark_used(const std::vector<KeySym>& syms) {
  if (syms.empty()) return;
  const std::uint32_t now = now_ms32();
  for (auto& key : keymap_.spare()) {
    for (int level = 0; level < 2; ++level) {
      if (std::find(syms.begin(), syms.end(), key.sym[level]) != syms.end()) key.used_ms[level] = now;
    }
  }
  save_spares();
}

void Keyboard::save_spares() {
  std::vector<long> data;
  for (const auto& key : keymap_.spare()) {
    if (key.sym[0] == NoSymbol && key.sym[1] == NoSymbol) continue;
    data.insert(data.end(), {static_cast<long>(key.code), static_cast<long>(key.sym[0]), static_cast<long>(key.sym[1]),
                             static_cast<long>(key.used_ms[0]), static_cast<long>(key.used_ms[1])});
  }
  const Atom prop = XInternAtom(display_, kSpareProperty, False);
  XChangeProperty(display_, DefaultRootWindow(display_), prop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

Result<std::vector<KeyCode>> Keyboard::combo_codes(const std::vector<KeySym>& keys, std::vector<KeySym>& missing) {
  std::vector<Stroke> strokes;
  for (KeySym sym : keys) {
    // Looked up as a hand would press it: ctrl+l under Caps Lock is not ctrl+shift+l.
    if (auto s = keymap_.find_combo_key(sym)) {
      strokes.push_back(*s);
    } else if (is_modifier_keysym(sym)) {
      return std::unexpected(fail(std::string("the layout has no key for the modifier ") + XKeysymToString(sym)));
    } else {
      strokes.push_back({});  // placed below
      missing.push_back(sym);
    }
  }
  auto placed = place_on_spares(missing);
  if (!placed) return std::unexpected(placed.error());
  for (std::size_t i = 0, m = 0; i < strokes.size(); ++i) {
    if (strokes[i].code == 0) strokes[i] = (*placed)[m++];
  }
  std::vector<KeyCode> codes;
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    // Modifier keys are pressed as themselves; the key itself with any level it needs.
    if (i + 1 == strokes.size()) {
      for (int bit = 0; bit < 8; ++bit) {
        if (strokes[i].mods & (1u << bit)) codes.push_back(keymap_.modifier_key(bit));
      }
    }
    codes.push_back(strokes[i].code);
  }
  return codes;
}

Result<void> Keyboard::press_combo(const std::vector<KeySym>& keys) {
  std::vector<KeySym> missing;
  auto codes = combo_codes(keys, missing);
  if (!codes) return std::unexpected(codes.error());
  {
    KeyBurst burst(display_);
    for (const KeyCode c : *codes) burst.press(c);
  }
  mark_used(missing);
  return {};
}

Result<void> Keyboard::click_holding(const std::vector<KeySym>& held, const std::optional<std::pair<int, int>>& at,
                                     Button button, int count) {
  std::vector<KeySym> missing;
  auto codes = combo_codes(held, missing);
  if (!codes) return std::unexpected(codes.error());
  {
    // The keys go down, the clicks happen and the keys come up in one burst: no signal ends
    // the run between them.
    KeyBurst burst(display_);
    for (const KeyCode c : *codes) burst.press(c);
    if (at) XTestFakeMotionEvent(display_, -1, at->first, at->second, CurrentTime);
    for (int i = 0; i < count; ++i) {
      XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, CurrentTime);
      XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
    }
  }
  mark_used(missing);
  return {};
}

namespace {

// Releases keys through a connection of its own once this process has ended without saying
// that it released them. It leaves this process's group, so that a run killed with its group
// leaves it to do its work.
class ReleaseGuard {
 public:
  static Result<ReleaseGuard> start(Display* display, const std::vector<KeyCode>& codes) {
    int told[2], ready[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return std::unexpected(fail("cannot make a pipe: " + std::string(strerror(errno))));
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(told[0]);
      ::close(told[1]);
      return std::unexpected(fail("cannot make a pipe: " + std::string(strerror(e))));
    }
    const std::string name = DisplayString(display);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      for (int fd : {told[0], told[1], ready[0], ready[1]}) ::close(fd);
      return std::unexpected(fail("cannot start the process that guards the held keys: " + std::string(strerror(e))));
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
      ::close(ConnectionNumber(display));
      // Nothing of the run's output stays open in it: whoever reads the run sees its end.
      if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
      }
      ::close(told[1]);
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      ::close(ready[1]);
      char c = 0;
      ssize_t n;
      while ((n = ::read(told[0], &c, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1) ::_exit(0);  // released by the run itself
      if (Display* own = XOpenDisplay(name.c_str())) {
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(own, *it, False, CurrentTime);
        XSync(own, False);
        XCloseDisplay(own);
      }
      ::_exit(0);
    }
    ::close(told[0]);
    ::close(ready[1]);
    char c = 0;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return ReleaseGuard(pid, told[1]);
  }
  ReleaseGuard(ReleaseGuard&& o) noexcept : pid_(std::exchange(o.pid_, -1)), told_(std::exchange(o.told_, -1)) {}
  ReleaseGuard& operator=(ReleaseGuard&&) = delete;
  // Tells the guard that the keys were released, and reaps it.
  ~ReleaseGuard() {
    if (told_ >= 0) {
      (void)!::write(told_, "d", 1);
      ::close(told_);
    }
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  ReleaseGuard(pid_t pid, int told) : pid_(pid), told_(told) {}
  pid_t pid_;
  int told_;
};

}  // namespace

Result<void> Keyboard::hold(const std::vector<KeySym>& keys, std::chrono::milliseconds duration) {
  std::vector<KeySym> missing;
  auto codes = combo_codes(keys, missing);
  if (!codes) return std::unexpected(codes.error());
  auto guard = ReleaseGuard::start(display_, *codes);
  if (!guard) return std::unexpected(guard.error());
  for (const KeyCode c : *codes) XTestFakeKeyEvent(display_, c, True, CurrentTime);
  XSync(display_, False);
  std::this_thread::sleep_for(duration);
  {
    // Released whole, and taken by the server before a signal can end the run.
    SignalsHeld signals;
    for (auto it = codes->rbegin(); it != codes->rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
  }
  mark_used(missing);
  return {};
}

}  // namespace kelto::lin_quorl::x11
