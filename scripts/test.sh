#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Then,
# each in a build folder of its own: the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan/), the threaded tests under
# ThreadSanitizer (build-tsan/), and every fuzz target for FUZZ_SECONDS
# (default 30) from its seed corpus (build-fuzz/). Any failure or sanitizer
# report fails the run; every stage runs regardless, so one run shows all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
passed=0
failed=0
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: passed ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
  fi
}
stage tests ctest --test-dir build --output-on-failure -j2 --timeout 600
stage address-sanitizer scripts/sanitize.sh address
stage thread-sanitizer scripts/sanitize.sh thread
stage fuzzing scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
