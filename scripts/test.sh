#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; the tests
# of the programs that create files once more as an unprivileged user
# (scripts/unprivileged.sh). Then, each in a build folder of its own: the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan/), the threaded tests under
# ThreadSanitizer (build-tsan/), and every fuzz target for FUZZ_SECONDS
# (default 30) from its seed corpus (build-fuzz/). Any failure or sanitizer
# report fails the run; every stage runs regardless, so one run shows all.
set -euo pipefail
. "$(dirname "$0")/help.sh"
[ $# -eq 0 ] || qh_refuse "takes no arguments, not '$1'"
cd "$(dirname "$0")/.."
scripts/build.sh
echo "=== build: $SECONDS s"
passed=0
failed=0
log=$(mktemp /tmp/qh-test-log-XXXXXX)
trap 'rm -f "$log"' EXIT
stage() {
  local name=$1 start=$SECONDS ok=1
  shift
  echo "=== $name"
  "$@" 2>&1 | tee "$log" || ok=0
  # Counts for the closing line: CTest's summary, or one per fuzz target.
  local p=0 f=0 summary
  summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$summary" ]; then
    f=${summary%% *}
    p=$((${summary##* } - f))
  else
    p=$(grep -c '^fuzz: .* ok' "$log" || true)
    f=$(grep -c '^fuzz: .* FAILED' "$log" || true)
  fi
  # A stage that failed with nothing counted (a build error, a report
  # outside any test) counts as one failure.
  if [ "$ok" -eq 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p))
  failed=$((failed + f))
  echo "=== $name: $([ "$ok" -eq 1 ] && echo passed || echo FAILED) ($((SECONDS - start)) s)"
}
stage tests ctest --test-dir build --output-on-failure -j2 --timeout 600
stage unprivileged scripts/unprivileged.sh
stage address-sanitizer scripts/sanitize.sh address
stage thread-sanitizer scripts/sanitize.sh thread
stage fuzzing scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
echo "all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
