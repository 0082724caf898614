#!/bin/sh
# Builds and runs the router streaming benchmark (free, then pinned to two
# processors), with the server's page faults per packet.
# Usage: bench/router/run.sh [build dir]
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=router_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
