#!/bin/sh
# Builds and runs the socket transport benchmark. Usage: bench/socket/run.sh [build dir]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target socket_bench
exec "$build/bin/socket_bench"
