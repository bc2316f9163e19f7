#!/usr/bin/env bash
# Configures and builds into build/ (or $KELTO_BUILD_DIR); extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DKELTO_WERROR=ON "$@" >/dev/null
cmake --build "$build"
