#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for SECONDS (default 60) from its seed corpus in tests/fuzz/corpus/<target>.
# Any crash, leak or sanitizer report fails the run. Usage: scripts/fuzz.sh [SECONDS] [TARGET…]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
"$root/scripts/deps.sh" clang-16 libclang-rt-16-dev
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_TESTS=OFF -DKELTO_FUZZ=ON -DKELTO_SANITIZE=address,undefined >/dev/null
cmake --build "$build"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  seeds="$root/tests/fuzz/corpus/$t"
  mkdir -p "$work/$t" "$seeds"
  echo "== $t for ${seconds}s"
  # New inputs go to a scratch corpus; the seeds in the repository are only read.
  status=0
  (cd "$work" && "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work/$t" "$seeds" >"$work/$t.log" 2>&1) || status=$?
  grep -E 'stat::number_of_executed_units' "$work/$t.log" | sed "s/^/$t: /" || true
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|==[0-9]+==' "$work/$t.log" | head -20 >&2 || true
    mkdir -p "$root/fuzz-findings"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work/$t.log" "$root/fuzz-findings/" 2>/dev/null || true
    echo "$t: finding (exit $status) saved in fuzz-findings/; reproduce with $build/fuzz/$t <file>" >&2
    exit 1
  fi
done
echo "fuzzing: no findings"
