#!/bin/sh
# Builds and runs the scaling benchmark. Usage: bench/scale/run.sh [build dir [options]]
# e.g. bench/scale/run.sh build --clients 2,10 --in-flight 16 (taskset -c 0,1 in front mimics two cores)
. "$(dirname "$0")/../../scripts/help.sh"
exec "$(dirname "$0")/../run.sh" scale_bench "$@"
