#!/bin/sh
# Builds and runs the channel benchmark. Usage: bench/channel/run.sh [build dir]
. "$(dirname "$0")/../../scripts/help.sh"
exec "$(dirname "$0")/../run.sh" channel_bench "$@"
