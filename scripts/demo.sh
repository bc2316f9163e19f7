#!/usr/bin/env bash
# Builds kelto-drive and runs its main job against the bundled stand-ins: the local
# pass-through, --print-command and the doctor report on this machine, then a signed remote
# drive to a peer reached through the stand-in relay (the peer being this machine), served
# by the desktop daemon keltod, which verifies the signature.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
demo=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$demo"; }
trap cleanup EXIT
mkdir -p "$demo/bin"
cp "$root/testing/lin-quorl" "$demo/bin/"
ln -s "$build/kelto" "$demo/bin/kelto"  # runs the kelto-drive beside its own file
export PATH="$demo/bin:$PATH" KELTO_HOME="$demo/home"
run() { printf '\n$ %s\n' "$*"; "$@" || printf '(exit %d)\n' "$?"; }
run kelto drive --describe
run kelto drive apps
run kelto drive click --app Safari
run kelto drive --print-command click --app Safari
run kelto drive doctor

# The remote road: sign with a throw-away key, POST to the relay, serve through the daemon.
ssh-keygen -q -t ed25519 -N '' -C demo -f "$demo/id_ed25519"
printf 'demo %s\n' "$(cat "$demo/id_ed25519.pub")" > "$demo/allowed_signers"
printf '{"peers":{"lab":{"transport":"mirevox","mirevox_code":"demo"}}}\n' > "$demo/peers.json"
export KELTO_PEERS="$demo/peers.json" KELTO_NODE=demo KELTO_DRIVE_SIGNING_KEY="$demo/id_ed25519"
"$build/keltod" --home "$KELTO_HOME" --allowed-signers "$demo/allowed_signers" 2> "$demo/keltod.log" &
pids+=($!)
if python3 - <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 9877))
except OSError:
    sys.exit(1)
PY
then
  "$root/testing/mirevox" > "$demo/mirevox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q listening "$demo/mirevox.log" 2>/dev/null && break; sleep 0.1; done
  run kelto drive --node lab click --app Safari
  run kelto drive --node lab doctor
  printf '\n$ cat keltod.log\n'
  cat "$demo/keltod.log"
else
  echo "(127.0.0.1:9877 is taken, so the relay demo is skipped)"
fi
