#include "x11/input.hpp"

#include <X11/extensions/XTest.h>

#include <X11/Xatom.h>

#include <algorithm>
#include <thread>

#include "x11/keysyms.hpp"

namespace kelto::lin_quorl::x11 {

namespace {

// Keys held down by this scope, released in reverse order when it ends, whatever happens.
class Held {
 public:
  explicit Held(Display* d) : display_(d) {}
  ~Held() {
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void press(KeyCode code) {
    if (std::find(keys_.begin(), keys_.end(), code) != keys_.end()) return;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    keys_.push_back(code);
  }

 private:
  Display* display_;
  std::vector<KeyCode> keys_;
};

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

void Keyboard::tap(Stroke s) {
  Held held(display_);
  for (int bit = 0; bit < 8; ++bit) {
    if (s.mods & (1u << bit)) held.press(keymap_.modifier_key(bit));
  }
  XTestFakeKeyEvent(display_, s.code, True, CurrentTime);
  XTestFakeKeyEvent(display_, s.code, False, CurrentTime);
}

Result<void> Keyboard::type(std::u32string_view text, std::chrono::milliseconds delay) {
  const auto& spare = keymap_.spare();
  const std::size_t capacity = spare.size() * (keymap_.modifier_key(ShiftMapIndex) != 0 ? 2 : 1);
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
      if (missing.size() == capacity) break;
      missing.push_back(sym);
    }
    if (!missing.empty() && spare.empty()) {
      return std::unexpected(fail("the layout has no key for " + describe(text[i]) +
                                  " and there is no spare keycode to put it on"));
    }
    auto placed = place_on_spares(missing);
    if (!placed) return std::unexpected(placed.error());
    for (std::size_t k = i; k < j; ++k) {
      std::optional<Stroke> s = keymap_.find_char(text[k]);
      if (!s) {
        const auto at = std::find(missing.begin(), missing.end(), ucs_to_keysym(text[k])) - missing.begin();
        s = (*placed)[static_cast<std::size_t>(at)];
      }
      tap(*s);
      if (delay.count() > 0 && k + 1 < text.size()) {
        XFlush(display_);
        std::this_thread::sleep_for(delay);
      }
    }
    XSync(display_, False);
    mark_used(missing);
    i = j;
  }
  return {};
}

Result<std::vector<Stroke>> Keyboard::place_on_spares(const std::vector<KeySym>& syms) {
  auto& spare = keymap_.spare();
  const unsigned shift = ShiftMask;
  std::vector<Stroke> out(syms.size());
  // A place is one level of one spare keycode: 2 * keycode index + level.
  std::vector<bool> taken(spare.size() * 2, false);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < syms.size(); ++i) {
    bool found = false;
    for (std::size_t p = 0; p < taken.size() && !found; ++p) {
      if (spare[p / 2].sym[p % 2] == syms[i]) {
        taken[p] = found = true;
        out[i] = {spare[p / 2].code, p % 2 == 0 ? 0u : shift};
      }
    }
    if (!found) todo.push_back(i);
  }
  if (todo.empty()) return out;
  if (keymap_.modifier_key(ShiftMapIndex) == 0) {
    // Without a Shift key only the first level of each spare keycode can be typed.
    for (std::size_t p = 1; p < taken.size(); p += 2) taken[p] = true;
  }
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
    out[todo[n]] = {key.code, p % 2 == 0 ? 0u : shift};
    if (std::find(changed.begin(), changed.end(), p / 2) == changed.end()) changed.push_back(p / 2);
  }
  for (std::size_t k : changed) {
    KeySym pair[2] = {spare[k].sym[0], spare[k].sym[1]};
    // A lone first level: one keysym, so that the server gives the key a single level.
    XChangeKeyboardMapping(display_, spare[k].code, pair[1] == NoSymbol ? 1 : 2, pair, 1);
  }
  save_spares();
  XSync(display_, False);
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
  XSync(display_, False);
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

Result<void> Keyboard::press_combo(const std::vector<KeySym>& keys) {
  std::vector<Stroke> strokes;
  std::vector<KeySym> missing;
  for (KeySym sym : keys) {
    if (auto s = keymap_.find_keysym(sym)) {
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
  {
    Held held(display_);
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      // Modifier keys are pressed as themselves; the key itself with any level it needs.
      if (i + 1 == strokes.size()) {
        for (int bit = 0; bit < 8; ++bit) {
          if (strokes[i].mods & (1u << bit)) held.press(keymap_.modifier_key(bit));
        }
      }
      held.press(strokes[i].code);
    }
  }
  mark_used(missing);
  return {};
}

}  // namespace kelto::lin_quorl::x11
