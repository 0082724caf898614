#!/usr/bin/env bash
# Builds and runs the checker benchmark. Installs the comparison tools first.
# Usage: bench/checker/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-checker-bench}"
"$root/scripts/deps.sh" cksfv rhash
cmake -S "$root" -B "$build" -G Ninja -DQH_ONLY=checker -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target checker_bench Integro
exec "$build/bin/checker_bench"
