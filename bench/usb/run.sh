#!/bin/sh
# Builds and runs the USB benchmark. Usage: bench/usb/run.sh [build dir]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target usb_bench
exec "$build/bin/usb_bench"
