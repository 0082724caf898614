#!/usr/bin/env bash
# Builds and runs the checker benchmark. Installs the comparison tools first.
# Usage: bench/checker/run.sh [build-dir] [--before OLD-Integro] [--small N] [--skip-crc]
#   e.g. bench/checker/run.sh /tmp/cb --before /path/to/older/Integro
# Builds the checker alone, Release, in build-checker-bench or the folder
# given; a folder configured otherwise (build/, say) is refused.
set -euo pipefail
. "$(dirname "$0")/../../scripts/help.sh"
root="$(cd "$(dirname "$0")/../.." && pwd)"
# Checked before anything is installed or built; the build folder and the
# options come in any order.
build=
opts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --before | --small)
      [ $# -ge 2 ] || qh_refuse "$1 wants a value"
      [ "$1" = --before ] || qh_count "$2" --small
      opts+=("$1" "$2")
      shift 2
      ;;
    --skip-crc) opts+=("$1"); shift ;;
    -*) qh_refuse "unknown option '$1'" ;;
    *)
      [ -z "$build" ] || qh_refuse "one build folder only, not also '$1'"
      build=$1
      shift
      ;;
  esac
done
. "$root/bench/support/build-folder.sh"
# Its own folder holds the checker alone, a Release build; a folder
# configured otherwise is refused before anything is installed.
own=$root/build-checker-bench
build=${build:-$own}
qh_bench_check "$build" "$own" -DCMAKE_BUILD_TYPE=Release "-DQH_ONLY=platform;contracts;checker"
"$root/scripts/deps.sh" cksfv rhash
qh_bench_configure "$root" "$build" "-DQH_ONLY=platform;contracts;checker" >/dev/null
cmake --build "$build" --target checker_bench Integro
qh_bench_build_type "$build"
exec "$build/bin/checker_bench" "${opts[@]}"
