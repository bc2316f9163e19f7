#!/usr/bin/env bash
# Gives the tests' desktop the keyboard layout $1 between two passes of ctest: set on the X
# server, then the prefix's Wine restarted (its desktop reads the layout when it starts),
# detached, holding none of this script's streams.
set -euo pipefail
setxkbmap -layout "$1"
# The X server's keymap is the layout's, or the run on it would prove nothing.
keymap=$(xkbcomp -w 0 "$DISPLAY" - 2>/dev/null)
grep -q "xkb_symbols \"[^\"]*+$1[+(\"]" <<<"$keymap" ||
  { echo "keyboard.sh: the X server did not take the layout $1" >&2; exit 1; }
timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
setsid wineserver -p </dev/null >/dev/null 2>&1 &
timeout 120 setsid wineboot </dev/null >/dev/null 2>&1
