#pragma once
// Keysyms and the characters they stand for, and key names as users write them.

#include <X11/X.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::lin_quorl::x11 {

// The character a keysym types: Latin-1 keysyms are their code points, 0x01000000 + U
// stands for U, and the older keysyms follow the X headers' table. None for keys that type
// no character (function keys, modifiers, the keypad).
std::optional<char32_t> keysym_to_ucs(KeySym keysym);

// The keysym to put on a spare keycode so that it types `c`: Latin-1 as itself, everything
// else as 0x01000000 + U, which every Xlib and XKB client understands. Newline is Return
// and tab is Tab.
KeySym ucs_to_keysym(char32_t c);

// A key name as written on the command line: an X keysym name ("Return", "F4", "plus",
// "eacute"), a common alias in any case ("enter", "esc", "pgup", "ctrl", "altgr", "super"),
// or a single character. None when nothing matches.
std::optional<KeySym> key_name_to_keysym(std::string_view name);

// True for the keysyms of modifier keys (Shift_L, Control_R, ISO_Level3_Shift, …).
bool is_modifier_keysym(KeySym keysym);

// Decodes UTF-8 strictly; the error names the offset of the first bad byte.
std::optional<std::u32string> decode_utf8(std::string_view text, std::size_t* bad_offset = nullptr);

}  // namespace kelto::lin_quorl::x11
