#!/bin/sh
# Builds and runs the scaling benchmark. Usage: bench/scale/run.sh [build dir [options]]
# e.g. bench/scale/run.sh build --clients 2,10 --in-flight 16 (taskset -c 0,1 in front mimics two cores)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target scale_bench
exec "$build/bin/scale_bench" "$@"
