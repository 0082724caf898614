#!/bin/sh
# Builds and runs the router streaming benchmark (free, then pinned to two
# processors), with the server's page faults per packet; with --log, the
# routing with the binary data log on beside off and a seqpacket pair.
# Usage: bench/router/run.sh [build dir] [--log]
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=router_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
