#!/usr/bin/env bash
# Drives a real window. Builds only the programs it runs (kelto, kelto-drive, keltod and
# lin-quorl), starts a private X session (Xvfb with openbox) that holds an xterm, and serves it
# with keltod. Then, as another machine would (through the stand-in relay, the peer being this
# machine), it signs and sends drive requests: wait for the terminal, focus it, type a command,
# press Return, and bring the screen back as Base64, saved as kelto-demo.png in the current
# directory (or $KELTO_DEMO_SHOT).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_BUILD_DIR:-$root/build}
shot=${KELTO_DEMO_SHOT:-$PWD/kelto-demo.png}
"$root/scripts/deps.sh"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DKELTO_WERROR=ON >/dev/null
cmake --build "$build" --target kelto kelto-drive keltod lin-quorl
lq="$build/backends/linux/lin-quorl"

if ! python3 - <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 9877))
except OSError:
    sys.exit(1)
PY
then
  echo "127.0.0.1:9877 is taken (a relay is running?): stop it and run the demo again" >&2
  exit 1
fi

demo=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT
run() { printf '\n$ %s\n' "$*"; "$@" || printf '(exit %d)\n' "$?"; }
wait_for() { for _ in $(seq 200); do if eval "$1"; then return 0; fi; sleep 0.1; done; echo "timed out: $1" >&2; return 1; }

# The desktop: Xvfb on a free display number (it writes the number once it is ready), openbox,
# and a terminal with a shell in a scratch directory.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.log" &
pids+=($!)
wait_for '[ -s "$demo/display" ]'
export DISPLAY=":$(head -1 "$demo/display")"
unset WAYLAND_DISPLAY
openbox --sm-disable >"$demo/openbox.log" 2>&1 &
pids+=($!)
wait_for '"$lq" windows >/dev/null 2>&1'
mkdir -p "$demo/work" "$demo/bin"
(cd "$demo/work" && LANG=C.UTF-8 exec xterm -class DemoTerm -T "kelto demo" -geometry 100x30+80+60 -e /bin/sh) \
  >/dev/null 2>&1 &
pids+=($!)

# Both sides find the same backend; `kelto` runs the kelto-drive beside its own file.
ln -s "$build/kelto" "$demo/bin/kelto"
export PATH="$demo/bin:$PATH" KELTO_HOME="$demo/home" KELTO_DRIVE_BACKEND="$lq"
ssh-keygen -q -t ed25519 -N '' -C demo -f "$demo/id_ed25519"
printf 'demo %s\n' "$(cat "$demo/id_ed25519.pub")" > "$demo/allowed_signers"
printf '{"peers":{"lab":{"transport":"mirevox","mirevox_code":"demo"}}}\n' > "$demo/peers.json"
export KELTO_PEERS="$demo/peers.json" KELTO_NODE=demo KELTO_DRIVE_SIGNING_KEY="$demo/id_ed25519"

"$build/keltod" --home "$KELTO_HOME" --allowed-signers "$demo/allowed_signers" 2> "$demo/keltod.log" &
pids+=($!)
wait_for 'grep -q "keltod: serving" "$demo/keltod.log"'
"$root/testing/mirevox" > "$demo/mirevox.log" 2>&1 &
pids+=($!)
wait_for 'grep -q listening "$demo/mirevox.log"'

run kelto drive --node lab check
run kelto drive --node lab wait --class DemoTerm
run kelto drive --node lab focus --class DemoTerm
run kelto drive --node lab type "echo 'héllo from kelto drive ✓' > hello.txt; ls -l; cat hello.txt"
run kelto drive --node lab key Return
wait_for '[ -s "$demo/work/hello.txt" ]'
printf '\n$ cat hello.txt   # left behind by the typed command\n'
cat "$demo/work/hello.txt"
sleep 0.5  # let the terminal draw the command's output before the picture is taken
printf '\n$ kelto drive --node lab screenshot --base64 | base64 -d > %s\n' "$shot"
kelto drive --node lab screenshot --base64 | base64 -d > "$shot"
file "$shot" 2>/dev/null || ls -l "$shot"
run kelto drive --node lab windows
printf '\n$ cat keltod.log\n'
cat "$demo/keltod.log"
