#!/bin/sh
# Builds and runs the channel benchmark.
# Usage: bench/channel/run.sh [build dir]
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=channel_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
