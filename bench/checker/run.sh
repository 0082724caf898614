#!/usr/bin/env bash
# Builds and runs the checker benchmark. Installs the comparison tools first.
# Usage: bench/checker/run.sh [build-dir] [--before OLD-Integro] [--small N] [--skip-crc]
#   e.g. bench/checker/run.sh /tmp/cb --before /path/to/older/Integro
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
build=${build:-$root/build-checker-bench}
"$root/scripts/deps.sh" cksfv rhash
cmake -S "$root" -B "$build" -G Ninja "-DQH_ONLY=platform;contracts;checker" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target checker_bench Integro
exec "$build/bin/checker_bench" "${opts[@]}"
