/*
 * Turns text and key names into keysyms, and keysyms into strokes on an XKB keymap written out
 * here as text. Text passes through decode_utf8 and plan_runs, which cuts it into runs whose
 * unusual keysyms fit one keymap; Keymap::build makes that keymap, and stroke() then finds the key
 * for each character. A combination goes through parse_combo, which yields the modifiers and one
 * keysym for the same build and lookup. Planner, builder and lookup all ask usual_stroke first, so
 * they agree on which keysyms need a spare key.
 */
#include "wlr/keymap.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace kelto::lin_quorl::wlr {
namespace {

// A key of the US layout: its evdev code and its keysyms without and with Shift.
struct UsualKey {
  std::uint32_t key;
  xkb_keysym_t base;
  xkb_keysym_t shifted;  // NoSymbol for one-level keys
};

// Codes absent here, such as 84 to 86, get no keycode in the keymap. An entry at 128 or above
// would collide with the spare keys, and a keysym listed twice resolves to the earlier entry.
constexpr std::array kUsualKeys = std::to_array<UsualKey>({
    {1, XKB_KEY_Escape, 0},
    {2, XKB_KEY_1, XKB_KEY_exclam}, {3, XKB_KEY_2, XKB_KEY_at}, {4, XKB_KEY_3, XKB_KEY_numbersign},
    {5, XKB_KEY_4, XKB_KEY_dollar}, {6, XKB_KEY_5, XKB_KEY_percent}, {7, XKB_KEY_6, XKB_KEY_asciicircum},
    {8, XKB_KEY_7, XKB_KEY_ampersand}, {9, XKB_KEY_8, XKB_KEY_asterisk}, {10, XKB_KEY_9, XKB_KEY_parenleft},
    {11, XKB_KEY_0, XKB_KEY_parenright}, {12, XKB_KEY_minus, XKB_KEY_underscore}, {13, XKB_KEY_equal, XKB_KEY_plus},
    {14, XKB_KEY_BackSpace, 0}, {15, XKB_KEY_Tab, XKB_KEY_ISO_Left_Tab},
    {16, XKB_KEY_q, XKB_KEY_Q}, {17, XKB_KEY_w, XKB_KEY_W}, {18, XKB_KEY_e, XKB_KEY_E}, {19, XKB_KEY_r, XKB_KEY_R},
    {20, XKB_KEY_t, XKB_KEY_T}, {21, XKB_KEY_y, XKB_KEY_Y}, {22, XKB_KEY_u, XKB_KEY_U}, {23, XKB_KEY_i, XKB_KEY_I},
    {24, XKB_KEY_o, XKB_KEY_O}, {25, XKB_KEY_p, XKB_KEY_P}, {26, XKB_KEY_bracketleft, XKB_KEY_braceleft},
    {27, XKB_KEY_bracketright, XKB_KEY_braceright}, {28, XKB_KEY_Return, 0}, {29, XKB_KEY_Control_L, 0},
    {30, XKB_KEY_a, XKB_KEY_A}, {31, XKB_KEY_s, XKB_KEY_S}, {32, XKB_KEY_d, XKB_KEY_D}, {33, XKB_KEY_f, XKB_KEY_F},
    {34, XKB_KEY_g, XKB_KEY_G}, {35, XKB_KEY_h, XKB_KEY_H}, {36, XKB_KEY_j, XKB_KEY_J}, {37, XKB_KEY_k, XKB_KEY_K},
    {38, XKB_KEY_l, XKB_KEY_L}, {39, XKB_KEY_semicolon, XKB_KEY_colon}, {40, XKB_KEY_apostrophe, XKB_KEY_quotedbl},
    {41, XKB_KEY_grave, XKB_KEY_asciitilde}, {42, XKB_KEY_Shift_L, 0}, {43, XKB_KEY_backslash, XKB_KEY_bar},
    {44, XKB_KEY_z, XKB_KEY_Z}, {45, XKB_KEY_x, XKB_KEY_X}, {46, XKB_KEY_c, XKB_KEY_C}, {47, XKB_KEY_v, XKB_KEY_V},
    {48, XKB_KEY_b, XKB_KEY_B}, {49, XKB_KEY_n, XKB_KEY_N}, {50, XKB_KEY_m, XKB_KEY_M},
    {51, XKB_KEY_comma, XKB_KEY_less}, {52, XKB_KEY_period, XKB_KEY_greater}, {53, XKB_KEY_slash, XKB_KEY_question},
    {54, XKB_KEY_Shift_R, 0}, {55, XKB_KEY_KP_Multiply, 0}, {56, XKB_KEY_Alt_L, 0}, {57, XKB_KEY_space, 0},
    {58, XKB_KEY_Caps_Lock, 0},
    {59, XKB_KEY_F1, 0}, {60, XKB_KEY_F2, 0}, {61, XKB_KEY_F3, 0}, {62, XKB_KEY_F4, 0}, {63, XKB_KEY_F5, 0},
    {64, XKB_KEY_F6, 0}, {65, XKB_KEY_F7, 0}, {66, XKB_KEY_F8, 0}, {67, XKB_KEY_F9, 0}, {68, XKB_KEY_F10, 0},
    {69, XKB_KEY_Num_Lock, 0}, {70, XKB_KEY_Scroll_Lock, 0},
    {71, XKB_KEY_KP_Home, XKB_KEY_KP_7}, {72, XKB_KEY_KP_Up, XKB_KEY_KP_8}, {73, XKB_KEY_KP_Prior, XKB_KEY_KP_9},
    {74, XKB_KEY_KP_Subtract, 0}, {75, XKB_KEY_KP_Left, XKB_KEY_KP_4}, {76, XKB_KEY_KP_Begin, XKB_KEY_KP_5},
    {77, XKB_KEY_KP_Right, XKB_KEY_KP_6}, {78, XKB_KEY_KP_Add, 0}, {79, XKB_KEY_KP_End, XKB_KEY_KP_1},
    {80, XKB_KEY_KP_Down, XKB_KEY_KP_2}, {81, XKB_KEY_KP_Next, XKB_KEY_KP_3}, {82, XKB_KEY_KP_Insert, XKB_KEY_KP_0},
    {83, XKB_KEY_KP_Delete, XKB_KEY_KP_Decimal},
    {87, XKB_KEY_F11, 0}, {88, XKB_KEY_F12, 0}, {96, XKB_KEY_KP_Enter, 0}, {97, XKB_KEY_Control_R, 0},
    {98, XKB_KEY_KP_Divide, 0}, {99, XKB_KEY_Print, 0}, {100, XKB_KEY_ISO_Level3_Shift, 0},
    {102, XKB_KEY_Home, 0}, {103, XKB_KEY_Up, 0}, {104, XKB_KEY_Prior, 0}, {105, XKB_KEY_Left, 0},
    {106, XKB_KEY_Right, 0}, {107, XKB_KEY_End, 0}, {108, XKB_KEY_Down, 0}, {109, XKB_KEY_Next, 0},
    {110, XKB_KEY_Insert, 0}, {111, XKB_KEY_Delete, 0}, {113, XKB_KEY_XF86AudioMute, 0},
    {114, XKB_KEY_XF86AudioLowerVolume, 0}, {115, XKB_KEY_XF86AudioRaiseVolume, 0}, {119, XKB_KEY_Pause, 0},
    {125, XKB_KEY_Super_L, 0}, {126, XKB_KEY_Super_R, 0}, {127, XKB_KEY_Menu, 0},
});

// Spare keys: evdev 128 up to 247, the last the X keycode range (255 = 247 + 8) holds, so that
// every client, old or new, can read the keymap.
constexpr std::uint32_t kFirstSpare = 128, kLastSpare = 247;

// Takes the unshifted keysym. Only these keys get the ALPHABETIC type, so Caps Lock leaves digits
// and punctuation alone.
bool is_letter(xkb_keysym_t base) { return base >= XKB_KEY_a && base <= XKB_KEY_z; }

std::string keysym_text(xkb_keysym_t sym) {
  // Numeric keysyms (0x...) avoid depending on the compositor's name table.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", sym);
  return buf;
}

// XKB keycodes are evdev codes plus 8, and the name carries the XKB number: evdev 30 is <K38>. The
// highest, K255, just fits the four characters that X allows a key name.
std::string key_name(std::uint32_t evdev) { return "<K" + std::to_string(evdev + 8) + ">"; }

}  // namespace

// Both ends count: 247 - 128 + 1 = 120 keys.
std::size_t spare_capacity() { return kLastSpare - kFirstSpare + 1; }

std::optional<xkb_keysym_t> keysym_for(char32_t c) {
  // Each of the two presses Return by itself, so "\r\n" gives two.
  if (c == U'\n' || c == U'\r') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  // The remaining control characters must be refused before the lookup: xkbcommon maps some of
  // them to function keys, U+001B to Escape for instance, and text would then press keys instead
  // of typing.
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || (c >= 0xd800 && c < 0xe000) || c > 0x10ffff)
    return std::nullopt;
  xkb_keysym_t sym = xkb_utf32_to_keysym(c);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  return sym;
}

// 'a' gives key 30 without Shift, 'A' the same key with it; 'é' gives nothing and needs a spare
// key.
std::optional<Stroke> usual_stroke(xkb_keysym_t sym) {
  for (const auto& k : kUsualKeys) {
    if (k.base == sym) return Stroke{k.key, false};
    // Zero marks a one-level key; without this check a search for NoSymbol, which is also 0, would
    // match the first such key.
    if (k.shifted != 0 && k.shifted == sym) return Stroke{k.key, true};
  }
  return std::nullopt;
}

// The result depends only on `extra` and its order. The same list gives the same text, which lets
// VirtualKeyboard::use skip a keymap it has already sent; an empty list gives just the usual keys.
Result<Keymap> Keymap::build(const std::vector<xkb_keysym_t>& extra) {
  std::vector<xkb_keysym_t> wanted;
  for (auto sym : extra) {
    if (!usual_stroke(sym) && std::find(wanted.begin(), wanted.end(), sym) == wanted.end()) wanted.push_back(sym);
  }
  // Counted after usual keysyms and duplicates are dropped: 120 distinct extras fit, 121 fail.
  if (wanted.size() > spare_capacity())
    return std::unexpected(fail("a keymap holds " + std::to_string(spare_capacity()) +
                                " characters beyond the usual keys, not " + std::to_string(wanted.size())));
  Keymap m;
  std::string keycodes = "  xkb_keycodes \"kelto\" {\n    minimum = 8;\n    maximum = 255;\n";
  std::string symbols = "  xkb_symbols \"kelto\" {\n";
  for (const auto& k : kUsualKeys) {
    keycodes += "    " + key_name(k.key) + " = " + std::to_string(k.key + 8) + ";\n";
    // The type has to agree with the number of symbols listed: one, or two with the second reached
    // by Shift.
    if (k.shifted == 0) {
      symbols += "    key " + key_name(k.key) + " { type = \"ONE_LEVEL\", [ " + keysym_text(k.base) + " ] };\n";
    } else {
      symbols += "    key " + key_name(k.key) + " { type = \"" + (is_letter(k.base) ? "ALPHABETIC" : "TWO_LEVEL") +
                 "\", [ " + keysym_text(k.base) + ", " + keysym_text(k.shifted) + " ] };\n";
    }
  }
  // Handed out in order of first appearance: the first extra gets evdev 128, keycode 136. The
  // capacity check above keeps `next` from passing the last spare.
  std::uint32_t next = kFirstSpare;
  for (auto sym : wanted) {
    std::uint32_t key = next++;
    // One level, so the stroke needs no Shift, even for a capital such as 'É'.
    m.spare_[sym] = Stroke{key, false};
    keycodes += "    " + key_name(key) + " = " + std::to_string(key + 8) + ";\n";
    symbols += "    key " + key_name(key) + " { type = \"ONE_LEVEL\", [ " + keysym_text(sym) + " ] };\n";
  }
  // Appends to `symbols`, so it must run before that section is closed. For Shift it writes
  // "modifier_map Shift { <K50>, <K62> };", from evdev 42 and 54.
  auto modmap = [&](const char* mod, std::initializer_list<std::uint32_t> keys) {
    symbols += std::string("    modifier_map ") + mod + " {";
    const char* sep = " ";
    for (auto k : keys) {
      symbols += sep + key_name(k);
      sep = ", ";
    }
    symbols += " };\n";
  };
  // Each modifier here must match the one its key's interpretation sets in the compat section
  // below: key 100 carries ISO_Level3_Shift, which sets Mod5.
  modmap("Shift", {42, 54});
  modmap("Lock", {58});
  modmap("Control", {29, 97});
  modmap("Mod1", {56});
  modmap("Mod2", {69});
  modmap("Mod4", {125, 126});
  modmap("Mod5", {100});
  keycodes += "  };\n";
  symbols += "  };\n";
  // Types and interpretations of our own, so that nothing depends on the compositor's files.
  const char* types =
      "  xkb_types \"kelto\" {\n"
      "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
      "    type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2;\n"
      "      level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\"; };\n"
      "    type \"ALPHABETIC\" { modifiers = Shift + Lock; map[Shift] = Level2; map[Lock] = Level2;\n"
      "      level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n"
      "  };\n";
  // SetMods lasts while the key is down; LockMods stays until the key is pressed again. These
  // actions make xkb_state_update_key report a change in VirtualKeyboard::send, which then sends
  // the modifiers.
  const char* compat =
      "  xkb_compat \"kelto\" {\n"
      "    interpret Shift_L { action = SetMods(modifiers = Shift); };\n"
      "    interpret Shift_R { action = SetMods(modifiers = Shift); };\n"
      "    interpret Control_L { action = SetMods(modifiers = Control); };\n"
      "    interpret Control_R { action = SetMods(modifiers = Control); };\n"
      "    interpret Alt_L { action = SetMods(modifiers = Mod1); };\n"
      "    interpret Super_L { action = SetMods(modifiers = Mod4); };\n"
      "    interpret Super_R { action = SetMods(modifiers = Mod4); };\n"
      "    interpret ISO_Level3_Shift { action = SetMods(modifiers = Mod5); };\n"
      "    interpret Caps_Lock { action = LockMods(modifiers = Lock); };\n"
      "    interpret Num_Lock { action = LockMods(modifiers = Mod2); };\n"
      "  };\n";
  m.text_ = "xkb_keymap {\n" + keycodes + types + compat + symbols + "};\n";
  return m;
}

// Empty for a keysym that is neither usual nor among the extras given to build. VirtualKeyboard
// dereferences the result unchecked, so it must pass the keysym to build first.
std::optional<Stroke> Keymap::stroke(xkb_keysym_t sym) const {
  if (auto s = usual_stroke(sym)) return s;
  if (auto it = spare_.find(sym); it != spare_.end()) return it->second;
  return std::nullopt;
}

// Fills each run greedily. With a capacity of 2, "éüéñ" becomes "éüé" and "ñ": the second 'é'
// costs nothing, while 'ñ' needs a third key. A capacity above spare_capacity() could plan runs
// that build refuses.
Result<std::vector<Run>> plan_runs(std::u32string_view text, std::size_t capacity) {
  std::vector<Run> runs(1);
  std::set<xkb_keysym_t> in_run;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    auto sym = keysym_for(c);
    // One untypable character fails the whole plan, so type() stops before pressing anything. The
    // reported position counts characters from 0, not bytes.
    if (!sym) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      return std::unexpected(usage(std::string("no key types the character ") + buf + " (at " +
                                   std::to_string(i) + ")"));
    }
    if (!usual_stroke(*sym) && !in_run.contains(*sym)) {
      // Reached only for a new unusual keysym; usual characters and repeats still join a full run.
      if (in_run.size() == capacity) {
        runs.emplace_back();
        in_run.clear();
      }
      in_run.insert(*sym);
      // The set answers lookups; the vector keeps the order of appearance, which decides each
      // keysym's spare key.
      runs.back().extra.push_back(*sym);
    }
    runs.back().text.push_back(c);
  }
  // Only the initial run can be empty, when the text is; a later one gets its character at once.
  if (runs.back().text.empty()) runs.pop_back();
  return runs;
}

// The last part is the key, and whatever precedes it must be a modifier, kept in the order given.
Result<Combo> parse_combo(std::string_view text) {
  Combo combo;
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    // A '+' separates only when something stands before it, so "+" alone is the plus key.
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);  // a trailing '+' stays part of the key: "ctrl++" is ctrl and plus
  // Catches empty text and a single trailing '+', as in "ctrl+".
  if (parts.back().empty()) return std::unexpected(usage("empty key in '" + std::string(text) + "'"));
  auto lower = [](std::string s) {
    // The cast matters: UTF-8 bytes can be negative as char, which tolower doesn't accept.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    std::uint32_t key = 0;
    if (m == "ctrl" || m == "control") key = kKeyControl;
    else if (m == "shift") key = kKeyShift;
    else if (m == "alt") key = kKeyAlt;
    else if (m == "super" || m == "logo" || m == "win" || m == "meta") key = kKeySuper;
    else if (m == "altgr") key = kKeyAltGr;
    else return std::unexpected(usage("unknown modifier '" + parts[i] + "' in '" + std::string(text) + "'"));
    // "ctrl+control+c" holds Control once, so it goes down and up a single time.
    if (std::find(combo.modifiers.begin(), combo.modifiers.end(), key) == combo.modifiers.end())
      combo.modifiers.push_back(key);
  }
  const std::string& name = parts.back();
  static const std::map<std::string, xkb_keysym_t> kAliases = {
      {"enter", XKB_KEY_Return}, {"esc", XKB_KEY_Escape}, {"del", XKB_KEY_Delete},
      {"pageup", XKB_KEY_Prior}, {"pgup", XKB_KEY_Prior}, {"pagedown", XKB_KEY_Next}, {"pgdn", XKB_KEY_Next},
      {"backspace", XKB_KEY_BackSpace}, {"ins", XKB_KEY_Insert}, {"printscreen", XKB_KEY_Print},
  };
  // Aliases come first, in any case, then single characters, then xkb names. Case counts for a
  // character: "ctrl+A" finds the keysym A, whose stroke adds Shift, while "ctrl+a" doesn't.
  if (auto it = kAliases.find(lower(name)); it != kAliases.end()) {
    combo.key = it->second;
  } else if (auto one = decode_utf8(name); one && one->size() == 1 && keysym_for((*one)[0])) {
    // A single character names itself ("a", "é", "+").
    combo.key = *keysym_for((*one)[0]);
  } else {
    // The exact spelling goes first because some keysym names differ only in case, such as
    // Greek_alpha and Greek_ALPHA. The second try accepts "f5" or "home".
    combo.key = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (combo.key == XKB_KEY_NoSymbol) combo.key = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (combo.key == XKB_KEY_NoSymbol) return std::unexpected(usage("unknown key '" + name + "'"));
  }
  return combo;
}

Result<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xc3 >> 5 is 6, so two bytes. A stray
    // continuation byte gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Also refuses a sequence cut off by the end of the text, which keeps the reads below in
    // range.
    if (len == 0 || i + len > text.size())
      return std::unexpected(usage("the text is not valid UTF-8 (at byte " + std::to_string(i) + ")"));
    // The mask strips the length bits from the lead byte. For 'é' (c3 a9), 0xc3 & 0x1f is 3, and
    // (3 << 6) | 0x29 is 0xe9.
    char32_t c = len == 1 ? b : b & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
      auto n = static_cast<unsigned char>(text[i + k]);
      if ((n >> 6) != 2) return std::unexpected(usage("the text is not valid UTF-8 (at byte " + std::to_string(i) + ")"));
      c = (c << 6) | (n & 0x3f);
    }
    // Smallest code point for each length, to refuse overlong forms: c0 80 decodes to 0, below
    // 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c < 0xe000))
      return std::unexpected(usage("the text is not valid UTF-8 (at byte " + std::to_string(i) + ")"));
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace kelto::lin_quorl::wlr
