#!/bin/sh
# Builds and runs the socket transport benchmark.
# Usage: bench/socket/run.sh [build dir] [--flood | --log-growth [seconds]]
# --flood: the round trip beside a peer sending garbage; --log-growth: the
# message log's growth under garbage for 60 s or the seconds given.
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=socket_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
