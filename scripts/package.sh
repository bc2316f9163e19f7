#!/usr/bin/env bash
# Builds the Debian package kelto_<version>_amd64.deb: a release build of every program for
# /usr in build-package/ (or $KELTO_PACKAGE_BUILD_DIR; reused when it is there), packed by
# CPack. Prints the package's path. Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_PACKAGE_BUILD_DIR:-$root/build-package}
# dpkg-shlibdeps (dpkg-dev) and file work out the package's dependencies.
"$root/scripts/deps.sh" dpkg-dev file >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_WERROR=ON -DKELTO_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
cmake --build "$build" >&2
rm -f "$build"/kelto_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/kelto_*_amd64.deb
