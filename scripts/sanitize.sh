#!/usr/bin/env bash
# Builds with sanitizers and runs the tests under them.
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, the suite but the desktops
#   scripts/sanitize.sh tsan   ThreadSanitizer, the runner, remote-exec, drive-channel and MCP server tests
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-asan}
"$root/scripts/deps.sh"
case "$kind" in
  asan)
    build=${KELTO_ASAN_BUILD_DIR:-$root/build-asan}
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_WERROR=ON \
      -DKELTO_SANITIZE=address,undefined -DKELTO_DESKTOP_TESTS=OFF >/dev/null
    cmake --build "$build"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The desktop suites (Xvfb, sway, Mutter, the accessibility bus) are neither built nor run
    # here but once, in the plain build: under the sanitizer they cost many minutes and test the
    # desktops more than the code.
    ctest --test-dir "$build" --output-on-failure -j2 -LE '^backends$'
    ;;
  tsan)
    build=${KELTO_TSAN_BUILD_DIR:-$root/build-tsan}
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_WERROR=ON \
      -DKELTO_SANITIZE=thread >/dev/null
    # Only what the threaded areas' tests need (their binary, the program and the stand-ins).
    cmake --build "$build" --target test_exec test_mcp kelto-mcp
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    # The areas with threads: the command runner, the remote executor, the drive channel, and
    # the MCP server's workers (its real-client test, which needs npm, runs once, in the suite).
    ctest --test-dir "$build" --output-on-failure -j2 -R '^(exec\.|mcp\.McpServer)'
    ;;
  *)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac
