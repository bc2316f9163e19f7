#!/usr/bin/env bash
# Builds kelto-drive and runs its main job against the bundled stand-in backend: the local
# pass-through, --print-command, and the doctor report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/bin"
cp "$root/testing/lin-quorl" "$root/testing/kelto" "$demo/bin/"
ln -s "$build/kelto-drive" "$demo/bin/kelto-drive"
export PATH="$demo/bin:$PATH" KELTO_HOME="$demo/home"
run() { printf '\n$ %s\n' "$*"; "$@" || printf '(exit %d)\n' "$?"; }
run kelto drive --describe
run kelto drive apps
run kelto drive click --app Safari
run kelto drive --print-command click --app Safari
run kelto drive doctor
