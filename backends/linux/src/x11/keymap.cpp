#include "x11/keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <memory>

#include "x11/keysyms.hpp"

namespace kelto::lin_quorl::x11 {

namespace {

struct XkbFree {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }
};

// The level a key type gives for a modifier state.
int level_of(const XkbKeyTypeRec& type, unsigned mods) {
  const unsigned m = mods & type.mods.mask;
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& e = type.map[i];
    if (e.active && e.mods.mask == m) return e.level;
  }
  return 0;
}

bool is_lock_keysym(KeySym sym) {
  return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock;
}

// Keeps the stroke that needs the fewest modifiers (then the lowest keycode).
template <class K>
void offer(std::unordered_map<K, Stroke>& map, K key, Stroke s) {
  auto [it, inserted] = map.try_emplace(key, s);
  if (!inserted && std::popcount(s.mods) < std::popcount(it->second.mods)) it->second = s;
}

}  // namespace

std::uint32_t now_ms32() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Result<Keymap> Keymap::load(Display* display) {
  int major = XkbMajorVersion, minor = XkbMinorVersion, op = 0, ev = 0, err = 0;
  if (!XkbQueryExtension(display, &op, &ev, &err, &major, &minor)) {
    return std::unexpected(unavailable("the X server lacks the XKEYBOARD extension"));
  }
  std::unique_ptr<XkbDescRec, XkbFree> xkb(
      XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
  if (!xkb || xkb->map == nullptr) return std::unexpected(fail("cannot read the keyboard map"));
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);

  Keymap km;
  km.group_ = state.group;
  const unsigned locked = state.locked_mods;
  const int min = xkb->min_key_code, max = xkb->max_key_code;
  const unsigned char* modmap = xkb->map->modmap;

  // Which modifier bits a key can hold down (never a lock: pressing it would toggle it).
  unsigned pressable = 0;
  for (int kc = min; kc <= max; ++kc) {
    if (modmap == nullptr || modmap[kc] == 0 || XkbKeyNumGroups(xkb.get(), kc) == 0) continue;
    const KeySym sym = XkbKeySymEntry(xkb.get(), kc, 0, 0);
    if (is_lock_keysym(sym) || !is_modifier_keysym(sym)) continue;
    for (int bit = 0; bit < 8; ++bit) {
      if ((modmap[kc] & (1u << bit)) && km.modifier_keys_[bit] == 0 && bit != LockMapIndex) {
        km.modifier_keys_[bit] = static_cast<KeyCode>(kc);
        pressable |= 1u << bit;
      }
    }
  }

  // Characters an earlier run left on spare keycodes: keycode, two keysyms, two last uses.
  std::map<int, SpareKey> ours;
  {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom prop = XInternAtom(display, kSpareProperty, False);
    if (XGetWindowProperty(display, DefaultRootWindow(display), prop, 0, 5 * 256, False, XA_CARDINAL,
                           &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      if (type == XA_CARDINAL && format == 32) {
        const auto* v = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i + 4 < n; i += 5) {
          SpareKey k;
          k.code = static_cast<KeyCode>(v[i]);
          k.sym = {static_cast<KeySym>(v[i + 1]), static_cast<KeySym>(v[i + 2])};
          k.used_ms = {static_cast<std::uint32_t>(v[i + 3]), static_cast<std::uint32_t>(v[i + 4])};
          ours[static_cast<int>(v[i])] = k;
        }
      }
      XFree(data);
    }
  }

  for (int kc = min; kc <= max; ++kc) {
    const int groups = XkbKeyNumGroups(xkb.get(), kc);
    const bool free_of_mods = modmap == nullptr || modmap[kc] == 0;
    if (groups == 0) {
      if (free_of_mods) km.spare_.push_back({static_cast<KeyCode>(kc), {NoSymbol, NoSymbol}, {0, 0}});
      continue;
    }
    // Still ours only while the keycode holds exactly what was put there (a new layout resets it).
    if (auto it = ours.find(kc); it != ours.end() && free_of_mods && it->second.sym[0] != NoSymbol &&
                                 XkbKeySymEntry(xkb.get(), kc, 0, 0) == it->second.sym[0] &&
                                 (it->second.sym[1] == NoSymbol ||
                                  (XkbKeyGroupWidth(xkb.get(), kc, 0) >= 2 &&
                                   XkbKeySymEntry(xkb.get(), kc, 1, 0) == it->second.sym[1]))) {
      km.spare_.push_back(it->second);
      continue;
    }
    const int g = km.group_ < groups ? km.group_ : km.group_ % groups;
    const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb.get(), kc, g);
    const int width = XkbKeyGroupWidth(xkb.get(), kc, g);
    const unsigned choosable = type.mods.mask & pressable;
    for (int level = 0; level < width; ++level) {
      const KeySym sym = XkbKeySymEntry(xkb.get(), kc, level, g);
      if (sym == NoSymbol) continue;
      // The fewest modifiers that, with the locked ones, select this level.
      std::optional<unsigned> best;
      for (unsigned s = choosable;; s = (s - 1) & choosable) {
        if (level_of(type, s | locked) == level && (!best || std::popcount(s) < std::popcount(*best))) best = s;
        if (s == 0) break;
      }
      if (!best) continue;
      const Stroke stroke{static_cast<KeyCode>(kc), *best};
      offer(km.by_keysym_, sym, stroke);
      if (auto c = keysym_to_ucs(sym)) offer(km.by_char_, *c, stroke);
    }
  }
  // One empty keycode stays free for other programs that borrow one the same way.
  auto last_empty = std::find_if(km.spare_.rbegin(), km.spare_.rend(), [](const SpareKey& k) {
    return k.sym[0] == NoSymbol && k.sym[1] == NoSymbol;
  });
  if (km.spare_.size() > 1 && last_empty != km.spare_.rend()) km.spare_.erase(std::next(last_empty).base());
  return km;
}

std::optional<Stroke> Keymap::find_char(char32_t c) const {
  if (c == U'\r') c = U'\n';
  if (auto it = by_char_.find(c); it != by_char_.end()) return it->second;
  return std::nullopt;
}

std::optional<Stroke> Keymap::find_keysym(KeySym sym) const {
  if (auto it = by_keysym_.find(sym); it != by_keysym_.end()) return it->second;
  return std::nullopt;
}

}  // namespace kelto::lin_quorl::x11
