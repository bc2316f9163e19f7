#include "x11/keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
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

// The level that a key type gives for a modifier state, and the modifiers it uses up (those
// of the type that its matching entry does not preserve).
struct Level {
  int level = 0;
  unsigned consumed = 0;
};

Level level_of(const XkbKeyTypeRec& type, unsigned mods) {
  const unsigned m = mods & type.mods.mask;
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& e = type.map[i];
    if (e.active && e.mods.mask == m) {
      const unsigned preserve = type.preserve != nullptr ? type.preserve[i].mask : 0;
      return {e.level, type.mods.mask & ~preserve};
    }
  }
  return {0, type.mods.mask};
}

// Whether a client would read `sym` in upper case under Lock: Xlib and xkbcommon capitalize
// the keysym when Lock is in effect and the key's type does not use it up.
bool has_upper_case(KeySym sym) {
  if (sym == NoSymbol) return false;
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(sym, &lower, &upper);
  return upper != sym;
}

// The fewest of the `choosable` modifiers that, with the `locked` ones, select `level` of
// `type` so that a client reads `sym` as it is; none when no choice does.
std::optional<unsigned> mods_for_level(const XkbKeyTypeRec& type, int level, KeySym sym, unsigned locked,
                                       unsigned choosable) {
  std::optional<unsigned> best;
  for (unsigned s = choosable;; s = (s - 1) & choosable) {
    const unsigned state = s | locked;
    const Level got = level_of(type, state);
    const bool capitalized = (state & LockMask) != 0 && (got.consumed & LockMask) == 0 && has_upper_case(sym);
    if (got.level == level && !capitalized && (!best || std::popcount(s) < std::popcount(*best))) best = s;
    if (s == 0) break;
  }
  return best;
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

void Keymap::XkbFree::operator()(_XkbDesc* xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }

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
  Keymap km;
  km.xkb_.reset(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
  const auto& xkb = km.xkb_;
  if (!xkb || xkb->map == nullptr || xkb->map->num_types <= XkbAlphabeticIndex) {
    return std::unexpected(fail("cannot read the keyboard map"));
  }
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);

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

  // A spare keycode's levels under the locked modifiers (Caps Lock: the first one with Shift).
  for (int level = 0; level < 2; ++level) {
    const XkbKeyTypeRec& spare_type = xkb->map->types[XkbAlphabeticIndex];
    km.spare_mods_[level] = mods_for_level(spare_type, level, NoSymbol, locked, spare_type.mods.mask & pressable);
  }

  for (int kc = min; kc <= max; ++kc) {
    const int groups = XkbKeyNumGroups(xkb.get(), kc);
    const bool free_of_mods = modmap == nullptr || modmap[kc] == 0;
    if (groups == 0) {
      if (free_of_mods) km.spare_.push_back({static_cast<KeyCode>(kc), {NoSymbol, NoSymbol}, {0, 0}});
      continue;
    }
    // Still ours only while the keycode holds exactly what was put there (a new layout resets
    // it); one that holds it with another key type is rewritten before use.
    if (auto it = ours.find(kc); it != ours.end() && free_of_mods && it->second.sym[0] != NoSymbol &&
                                 XkbKeySymEntry(xkb.get(), kc, 0, 0) == it->second.sym[0] &&
                                 (it->second.sym[1] == NoSymbol ||
                                  (XkbKeyGroupWidth(xkb.get(), kc, 0) >= 2 &&
                                   XkbKeySymEntry(xkb.get(), kc, 1, 0) == it->second.sym[1]))) {
      SpareKey key = it->second;
      if (groups != 1 || XkbKeyKeyTypeIndex(xkb.get(), kc, 0) != XkbAlphabeticIndex) key.sym = {NoSymbol, NoSymbol};
      km.spare_.push_back(key);
      continue;
    }
    const int g = km.group_ < groups ? km.group_ : km.group_ % groups;
    const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb.get(), kc, g);
    const int width = XkbKeyGroupWidth(xkb.get(), kc, g);
    const unsigned choosable = type.mods.mask & pressable;
    for (int level = 0; level < width; ++level) {
      const KeySym sym = XkbKeySymEntry(xkb.get(), kc, level, g);
      if (sym == NoSymbol) continue;
      const std::optional<unsigned> best = mods_for_level(type, level, sym, locked, choosable);
      if (!best) continue;
      const Stroke stroke{static_cast<KeyCode>(kc), *best};
      offer(km.by_keysym_, sym, stroke);
      if (auto c = keysym_to_ucs(sym)) offer(km.by_char_, *c, stroke);
    }
    for (int level = 0; level < width; ++level) {
      const KeySym sym = XkbKeySymEntry(xkb.get(), kc, level, g);
      if (sym == NoSymbol) continue;
      // The level alone counts here, with Lock as if off: no case to keep.
      if (auto plain = mods_for_level(type, level, NoSymbol, locked & ~LockMask, choosable))
        offer(km.combo_keys_, sym, Stroke{static_cast<KeyCode>(kc), *plain});
    }
  }
  // One empty keycode stays free for other programs that borrow one the same way.
  auto last_empty = std::find_if(km.spare_.rbegin(), km.spare_.rend(), [](const SpareKey& k) {
    return k.sym[0] == NoSymbol && k.sym[1] == NoSymbol;
  });
  if (km.spare_.size() > 1 && last_empty != km.spare_.rend()) km.spare_.erase(std::next(last_empty).base());
  return km;
}

void Keymap::write_spares(Display* display, const std::vector<std::size_t>& which) {
  // One request per key: a request for the range from the first to the last would send the
  // keys between them back as they were read, undoing a layout switched meanwhile.
  for (std::size_t i : which) {
    const SpareKey& key = spare_[i];
    int type = XkbAlphabeticIndex;
    if (XkbChangeTypesOfKey(xkb_.get(), key.code, 1, XkbGroup1Mask, &type, nullptr) != Success) continue;
    KeySym* syms = XkbResizeKeySyms(xkb_.get(), key.code, 2);
    if (syms == nullptr) continue;
    syms[0] = key.sym[0];
    syms[1] = key.sym[1] != NoSymbol ? key.sym[1] : key.sym[0];
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = key.code;
    changes.num_key_syms = 1;
    XkbChangeMap(display, xkb_.get(), &changes);
  }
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

std::optional<Stroke> Keymap::find_combo_key(KeySym sym) const {
  if (auto it = combo_keys_.find(sym); it != combo_keys_.end()) return it->second;
  return std::nullopt;
}

}  // namespace kelto::lin_quorl::x11
