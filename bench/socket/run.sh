#!/bin/sh
# Builds and runs the socket transport benchmark. Usage: bench/socket/run.sh [build dir]
exec "$(dirname "$0")/../run.sh" socket_bench "$@"
