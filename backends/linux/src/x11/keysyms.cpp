#include "x11/keysyms.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kelto::lin_quorl::x11 {

namespace {

struct Pair {
  std::uint32_t keysym;
  std::uint32_t ucs;
};

// Generated at build time from keysymdef.h (every keysym documented with an exact U+ value).
constexpr Pair kTable[] = {
#include "keysym_table.inc"
};

const std::array<Pair, std::size(kTable)>& sorted_table() {
  static const auto table = [] {
    std::array<Pair, std::size(kTable)> t;
    std::copy(std::begin(kTable), std::end(kTable), t.begin());
    std::sort(t.begin(), t.end(), [](Pair a, Pair b) { return a.keysym < b.keysym; });
    return t;
  }();
  return table;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<char32_t> keysym_to_ucs(KeySym keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
    return static_cast<char32_t>(keysym);
  }
  if (keysym >= 0x01000100 && keysym <= 0x0110ffff) return static_cast<char32_t>(keysym - 0x01000000);
  if (keysym == XK_Return) return U'\n';
  if (keysym == XK_Tab) return U'\t';
  if (keysym >= 0xfd00) return std::nullopt;  // function, keypad, modifier and 3270 keys
  const auto& t = sorted_table();
  auto it = std::lower_bound(t.begin(), t.end(), keysym,
                             [](Pair p, KeySym k) { return p.keysym < k; });
  if (it != t.end() && it->keysym == keysym) return static_cast<char32_t>(it->ucs);
  return std::nullopt;
}

KeySym ucs_to_keysym(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 + static_cast<KeySym>(c);
}

std::optional<KeySym> key_name_to_keysym(std::string_view name) {
  if (name.empty()) return std::nullopt;
  static const std::pair<const char*, KeySym> kAliases[] = {
      {"ctrl", XK_Control_L},   {"control", XK_Control_L}, {"shift", XK_Shift_L},
      {"alt", XK_Alt_L},        {"meta", XK_Meta_L},       {"super", XK_Super_L},
      {"win", XK_Super_L},      {"cmd", XK_Super_L},       {"altgr", XK_ISO_Level3_Shift},
      {"enter", XK_Return},     {"return", XK_Return},     {"esc", XK_Escape},
      {"escape", XK_Escape},    {"tab", XK_Tab},           {"space", XK_space},
      {"backspace", XK_BackSpace}, {"delete", XK_Delete},  {"del", XK_Delete},
      {"insert", XK_Insert},    {"ins", XK_Insert},        {"home", XK_Home},
      {"end", XK_End},          {"pageup", XK_Page_Up},    {"pgup", XK_Page_Up},
      {"pagedown", XK_Page_Down}, {"pgdn", XK_Page_Down},  {"up", XK_Up},
      {"down", XK_Down},        {"left", XK_Left},         {"right", XK_Right},
      {"menu", XK_Menu},        {"print", XK_Print},       {"capslock", XK_Caps_Lock},
      {"plus", XK_plus},        {"minus", XK_minus},
  };
  const std::string key(name);
  // A single character names itself ("a", "+", "é" as UTF-8).
  if (auto chars = decode_utf8(name); chars && chars->size() == 1 && (*chars)[0] > 0x20) {
    return ucs_to_keysym((*chars)[0]);
  }
  const std::string low = lower(name);
  for (const auto& [alias, sym] : kAliases) {
    if (low == alias) return sym;
  }
  if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' &&
      std::all_of(low.begin() + 1, low.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(low.substr(1));
    if (n >= 1 && n <= 35) return XK_F1 + static_cast<KeySym>(n - 1);
    return std::nullopt;
  }
  if (KeySym sym = XStringToKeysym(key.c_str()); sym != NoSymbol) return sym;
  return std::nullopt;
}

bool is_modifier_keysym(KeySym keysym) {
  return IsModifierKey(keysym) || keysym == XK_ISO_Level3_Shift || keysym == XK_ISO_Level5_Shift;
}

std::optional<std::u32string> decode_utf8(std::string_view text, std::size_t* bad_offset) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto bad = [&](std::size_t at) -> std::optional<std::u32string> {
    if (bad_offset != nullptr) *bad_offset = at;
    return std::nullopt;
  };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int len = 0;
    char32_t c = 0;
    if (b < 0x80) {
      len = 1, c = b;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2, c = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, c = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, c = b & 0x07;
    } else {
      return bad(i);
    }
    if (i + len > text.size()) return bad(i);
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xc0) != 0x80) return bad(i);
      c = (c << 6) | (cb & 0x3f);
    }
    const bool overlong = (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (overlong || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return bad(i);
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace kelto::lin_quorl::x11
