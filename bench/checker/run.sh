#!/usr/bin/env bash
# Builds and runs the checker benchmark. Installs the comparison tools first.
# Usage: bench/checker/run.sh [build-dir [checker_bench options]]
#   e.g. bench/checker/run.sh /tmp/cb --before /path/to/older/Integro
set -euo pipefail
. "$(dirname "$0")/../../scripts/help.sh"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-checker-bench}"
shift || true
"$root/scripts/deps.sh" cksfv rhash
cmake -S "$root" -B "$build" -G Ninja "-DQH_ONLY=platform;contracts;checker" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target checker_bench Integro
exec "$build/bin/checker_bench" "$@"
