#include "gnome/keymap.hpp"

#include <cstdarg>
#include <utility>

namespace kelto::lin_quorl::gnome {

namespace {

// A keymap compiled in a context of its own, without the environment's defaults.
Result<std::shared_ptr<xkb_keymap>> compiled(xkb_keymap* (*make)(xkb_context*, const void*), const void* arg) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!ctx) return std::unexpected(Error{false, "cannot make an XKB context"});
  // A keymap that does not compile is an answer here, not something for the user's terminal.
  xkb_context_set_log_fn(ctx, [](xkb_context*, xkb_log_level, const char*, va_list) {});
  xkb_keymap* map = make(ctx, arg);
  xkb_context_unref(ctx);
  if (!map) return std::unexpected(Error{false, "the compositor's keymap does not compile"});
  return std::shared_ptr<xkb_keymap>(map, xkb_keymap_unref);
}

// The first key and level of `group` that has `sym`, as Mutter searches them; level -1 if none.
std::pair<xkb_keycode_t, int> first(xkb_keymap* map, xkb_layout_index_t group, xkb_keysym_t sym) {
  // Mutter's loop stops short of the highest keycode.
  for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code < xkb_keymap_max_keycode(map); ++code) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(map, code, group);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(map, code, group, level, &syms);
      for (int i = 0; i < n; ++i) {
        if (syms[i] == sym) return {code, static_cast<int>(level)};
      }
    }
  }
  return {0, -1};
}

}  // namespace

Result<Keymap> Keymap::from_text(const std::string& text) {
  auto map = compiled(
      [](xkb_context* ctx, const void* t) {
        const auto* s = static_cast<const std::string*>(t);
        return xkb_keymap_new_from_buffer(ctx, s->data(), s->size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
      },
      &text);
  if (!map) return std::unexpected(map.error());
  Keymap k;
  k.map_ = std::move(*map);
  return k;
}

Result<Keymap> Keymap::from_names(const std::string& layout, const std::string& variant) {
  const xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), ""};
  auto map = compiled(
      [](xkb_context* ctx, const void* n) {
        return xkb_keymap_new_from_names(ctx, static_cast<const xkb_rule_names*>(n), XKB_KEYMAP_COMPILE_NO_FLAGS);
      },
      &names);
  if (!map) return std::unexpected(map.error());
  Keymap k;
  k.map_ = std::move(*map);
  return k;
}

bool Keymap::types(xkb_keysym_t sym) const {
  xkb_keymap* map = map_.get();
  const xkb_layout_index_t groups = xkb_keymap_num_layouts(map);
  if (groups == 0) return false;
  for (xkb_layout_index_t g = 0; g < groups; ++g) {
    const int level = first(map, g, sym).second;
    if (level < 0 || level > 2) return false;
    if (level == 1 && first(map, g, XKB_KEY_Shift_L).second < 0) return false;
    if (level == 2 && first(map, g, XKB_KEY_ISO_Level3_Shift).second < 0) return false;
  }
  return true;
}

int Keymap::groups() const { return static_cast<int>(xkb_keymap_num_layouts(map_.get())); }

}  // namespace kelto::lin_quorl::gnome
