#!/bin/sh
# Builds and runs the client wait benchmark: without added load, then beside
# N busy loops (one per usable processor unless --load says; 0 leaves them out).
# Usage: bench/wait/run.sh [build dir] [--load N]
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=wait_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
