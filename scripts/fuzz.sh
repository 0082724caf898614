#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) into build-fuzz/ and runs each from its seed corpus in
# fuzz/corpus/<name>/ for SECONDS (default 30), two at a time. Any crash,
# sanitizer report or broken check fails the run; its input is kept in
# build-fuzz/crashes/ and shown.
#   scripts/fuzz.sh [SECONDS] [name ...]     e.g. scripts/fuzz.sh 3600 fuzz_ini
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
# Checked before the build: a whole number of seconds above 0 (libFuzzer
# takes 0 as no limit), and targets that have a seed corpus.
qh_count "$seconds" SECONDS
[ "$seconds" -gt 0 ] || qh_refuse "SECONDS must be above 0"
for name in "$@"; do
  [[ "$name" =~ ^[A-Za-z0-9_]+$ && -d "fuzz/corpus/$name" ]] || qh_refuse "no fuzz target '$name' (see fuzz/corpus/)"
done
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_SANITIZE=fuzz \
  "-DQH_ONLY=platform;contracts;vorn;portserver;client;checker;fuzz" >/dev/null
cmake --build build-fuzz --target fuzzers
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do names+=("$(basename "$d")"); done
fi
work=$(mktemp -d /tmp/qh-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/crashes
run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/tmp"
  # New inputs go to a scratch corpus: the committed seeds stay as they are.
  # The seeds and the crash folder are named relative to the top folder, as
  # a user types them: a target that changes its working folder resolves
  # them first.
  if TMPDIR="$dir/tmp" build-fuzz/bin/"$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$name-" \
       "$dir/corpus" "fuzz/corpus/$name" >"$dir/log" 2>&1; then
    echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $name FAILED"
    tail -n 60 "$dir/log"
    return 1
  fi
}
failed=0
pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=($!)
  # Two at a time: the machine this must fit has two cores.
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
