#!/bin/sh
# Builds and runs the scaling benchmark.
# Usage: bench/scale/run.sh [build dir] [--clients 1,2,4,8,10] [--in-flight 1,16] [--seconds 2]
# e.g. bench/scale/run.sh build --clients 2,10 --in-flight 16 (taskset -c 0,1 in front mimics two cores)
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=scale_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
