#!/bin/sh
# Builds and runs the socket transport benchmark. Usage: bench/socket/run.sh [build dir]
. "$(dirname "$0")/../../scripts/help.sh"
exec "$(dirname "$0")/../run.sh" socket_bench "$@"
