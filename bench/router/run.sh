#!/bin/sh
# Builds and runs the router streaming benchmark (free, then pinned to two
# processors). Usage: bench/router/run.sh [build dir]
. "$(dirname "$0")/../../scripts/help.sh"
exec "$(dirname "$0")/../run.sh" router_bench "$@"
