#!/bin/sh
# Builds and runs the channel benchmark.
# Usage: bench/channel/run.sh [build dir] [--round-trip]
# --round-trip: the round trip alone, without the packets/s.
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=channel_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
