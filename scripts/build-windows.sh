#!/usr/bin/env bash
# Cross-builds the Windows programs (the core library, kelto.exe, kelto-drive.exe, keltod.exe with keltodw.exe,
# win-quorl.exe and the tests) into build-windows/ (or
# $KELTO_WINDOWS_BUILD_DIR) with MinGW-w64; extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_WINDOWS_BUILD_DIR:-$root/build-windows}
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DKELTO_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "$@" >/dev/null
cmake --build "$build" --target kelto_core_win kelto-drive kelto win-quorl test_windows test_windows_core keltod keltodw test_keltod_windows

# The package (scripts/package-windows.sh), once the build has made every program it holds.
missing=$(KELTO_WINDOWS_BUILD_DIR=$build "$root/scripts/package-windows.sh" --missing)
if [ -n "$missing" ]; then
  echo "build-windows: no package yet: not built: $missing" >&2
else
  KELTO_WINDOWS_BUILD_DIR=$build "$root/scripts/package-windows.sh"
fi
