#!/bin/sh
# Builds and runs the channel benchmark. Usage: bench/channel/run.sh [build dir]
exec "$(dirname "$0")/../run.sh" channel_bench "$@"
