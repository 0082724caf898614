#!/bin/sh
# Builds one benchmark (a Release build unless the build folder exists) and
# runs it. Usage: bench/run.sh TARGET [build dir [options for the benchmark]]
set -eu
. "$(dirname "$0")/../scripts/help.sh"
target=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target "$target"
exec "$build/bin/$target" "$@"
