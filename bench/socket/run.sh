#!/bin/sh
# Builds and runs the socket transport benchmark.
# Usage: bench/socket/run.sh [build dir] [--flood]
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=socket_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
