#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and runs their tests under Wine: a
# private X server, a private Wine prefix with Wine's virtual desktop on, its wineserver started
# first, detached, and everything that was started ended by its pid (or, for the prefix's own
# wineserver, through the prefix) and removed afterwards. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_WINDOWS_BUILD_DIR:-$root/build-windows}
KELTO_WINDOWS_BUILD_DIR=$build "$root/scripts/build-windows.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelto-wine.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -d "$work/prefix" ]; then WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display number of the X server's own choosing, told through a pipe.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "test-windows: Xvfb did not start" >&2; exit 1; }

# Wine reads arguments in the locale's encoding: UTF-8, or "héllo" arrives mangled.
export DISPLAY=":$(tr -d '\n' <"$work/display")" WINEPREFIX=$work/prefix WINEDEBUG=-all \
       WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEARCH=win64
# The prefix's wineserver, started before anything runs in it and holding none of this
# script's streams (a server that inherits ctest's pipes keeps ctest waiting for ever).
mkdir -p "$WINEPREFIX"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
timeout 300 wineboot -i </dev/null >/dev/null 2>&1
# Wine's virtual desktop: one window that holds every window, so that focus also raises.
timeout 60 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >/dev/null 2>&1
timeout 60 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f </dev/null >/dev/null 2>&1
# The desktop wineboot started predates that setting: a new server, and the virtual desktop
# started here, holding none of this script's streams (one that a test started would hold
# ctest's pipes), and kept for the whole run (it closes with its last window otherwise).
start_desktop() {
  wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver -w >/dev/null 2>&1 || true
  setsid wineserver -p </dev/null >/dev/null 2>&1 &
  setsid wine explorer /desktop=Default,1024x768 </dev/null >/dev/null 2>&1 &
  for _ in $(seq 150); do
    wine "$build/backends/windows/win-quorl.exe" screen </dev/null >"$work/screen" 2>/dev/null || true
    [ "$(cat "$work/screen")" = 1024x768 ] && return 0
    sleep 0.2
  done
  echo "test-windows: Wine's virtual desktop did not start" >&2
  exit 1
}
start_desktop

cd "$build"
status=0
ctest --output-on-failure -L '^windows$' "$@" || status=$?
# A Windows peer driven from this machine through a loopback sshd: the Linux build's requester
# and sshd against keltod.exe and kelto-drive.exe in this prefix (when the Linux build is there).
linux_build=${KELTO_BUILD_DIR:-$root/build}
if [ -x "$linux_build/test_keltod" ]; then
  KELTO_WINDOWS_BUILD_DIR=$build "$linux_build/test_keltod" --gtest_color=no --gtest_filter='WindowsPeer.*' || status=$?
fi

# The road from this machine to the Windows programs under Wine, end to end: the Linux build's
# `kelto drive --node winpeer …` through a loopback sshd whose key runs `wine kelto-drive.exe
# --serve-ssh`, keltod.exe and win-quorl.exe in this prefix and desktop (tests/e2e/windows_peer_test.cpp).
# One at a time, whatever else ctest was told: they type into one window.
if [ ! -f "$linux_build/CMakeCache.txt" ]; then KELTO_BUILD_DIR=$linux_build "$root/scripts/build.sh"; fi
cmake --build "$linux_build" --target test_e2e kelto kelto-drive
cmake --build "$build" --target ssh-keygen-standin e2e-window
KELTO_WINDOWS_BUILD_DIR=$build ctest --test-dir "$linux_build" --output-on-failure -R '^e2e\.Wine' || status=$?
# The typing tests again on a German keyboard.
"$root/tests/windows/keyboard.sh" de
start_desktop
ctest --output-on-failure -L '^layout_de$' "$@" || status=$?

# The package of the Windows programs installed, upgraded and removed in this prefix.
KELTO_WINDOWS_BUILD_DIR=$build "$root/tests/windows/package.sh" || status=$?
exit "$status"
