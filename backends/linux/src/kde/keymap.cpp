#include "kde/keymap.hpp"

namespace kelto::lin_quorl::kde {

namespace {

std::shared_ptr<xkb_context> context() {
  return std::shared_ptr<xkb_context>(xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref);
}

// The modifiers a key sets while it is held, on a fresh state in layout group `group`.
xkb_mod_mask_t mods_of(xkb_keymap* map, xkb_keycode_t key, xkb_layout_index_t group) {
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(map), xkb_state_unref);
  if (!state) return 0;
  xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
  xkb_state_update_key(state.get(), key, XKB_KEY_DOWN);
  return xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
}

}  // namespace

Result<Keymap> Keymap::from_text(const std::string& text, std::uint32_t group) {
  auto ctx = context();
  if (!ctx) return std::unexpected(fail("cannot make an XKB context"));
  xkb_keymap* map = xkb_keymap_new_from_buffer(ctx.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!map) return std::unexpected(fail("KWin's keymap does not compile"));
  Keymap k;
  k.map_.reset(map, xkb_keymap_unref);
  k.index(group);
  return k;
}

Result<Keymap> Keymap::from_names(const std::string& layout, const std::string& variant) {
  auto ctx = context();
  if (!ctx) return std::unexpected(fail("cannot make an XKB context"));
  const xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), ""};
  xkb_keymap* map = xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!map) return std::unexpected(fail("no keymap for layout " + layout));
  Keymap k;
  k.map_.reset(map, xkb_keymap_unref);
  k.index(0);
  return k;
}

void Keymap::index(std::uint32_t group) {
  xkb_keymap* map = map_.get();
  if (group >= xkb_keymap_num_layouts(map)) group = 0;
  const xkb_keycode_t lo = xkb_keymap_min_keycode(map), hi = xkb_keymap_max_keycode(map);
  // The keys that reach the second and third levels: the first that gives Shift_L (else
  // Shift_R), and the first that gives ISO_Level3_Shift; with the modifiers each sets.
  struct Modifier {
    xkb_keycode_t key = 0;
    xkb_mod_mask_t mask = 0;
  };
  // The key of a keyboard's own is taken first (left Shift, right Alt), then the lowest code
  // that gives the keysym (XKB's keymaps also put ISO_Level3_Shift on a key no keyboard has).
  auto find_key = [&](xkb_keycode_t usual, std::initializer_list<xkb_keysym_t> wanted) {
    auto gives = [&](xkb_keycode_t key, xkb_keysym_t want) {
      const xkb_keysym_t* syms = nullptr;
      return xkb_keymap_key_get_syms_by_level(map, key, group, 0, &syms) == 1 && syms[0] == want;
    };
    for (xkb_keysym_t want : wanted) {
      if (gives(usual, want)) return Modifier{usual, mods_of(map, usual, group)};
      for (xkb_keycode_t key = lo; key <= hi; ++key) {
        if (gives(key, want)) return Modifier{key, mods_of(map, key, group)};
      }
    }
    return Modifier{};
  };
  const Modifier shift = find_key(42 + 8, {XKB_KEY_Shift_L, XKB_KEY_Shift_R});
  const Modifier level3 = find_key(100 + 8, {XKB_KEY_ISO_Level3_Shift});
  for (xkb_keycode_t key = lo; key <= hi && key >= 8; ++key) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(map, key, group);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(map, key, group, level, &syms) != 1) continue;
      if (strokes_.contains(syms[0])) continue;
      xkb_mod_mask_t masks[16];
      const std::size_t n = xkb_keymap_key_get_mods_for_level(map, key, group, level, masks, 16);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint32_t> held;
        xkb_mod_mask_t rest = masks[i];
        if (shift.key && shift.mask && (rest & shift.mask) == shift.mask) {
          held.push_back(shift.key - 8);
          rest &= ~shift.mask;
        }
        if (level3.key && level3.mask && (rest & level3.mask) == level3.mask) {
          held.push_back(level3.key - 8);
          rest &= ~level3.mask;
        }
        if (rest != 0) continue;  // needs a modifier that neither key sets
        strokes_.emplace(syms[0], Stroke{key - 8, std::move(held)});
        break;
      }
    }
  }
}

std::optional<Stroke> Keymap::stroke(xkb_keysym_t sym) const {
  const auto it = strokes_.find(sym);
  if (it == strokes_.end()) return std::nullopt;
  return it->second;
}

std::optional<xkb_keysym_t> Keymap::keysym_for(char32_t c) {
  if (c == U'\n' || c == U'\r') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
  const xkb_keysym_t sym = xkb_utf32_to_keysym(c);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  return sym;
}

}  // namespace kelto::lin_quorl::kde
