#!/bin/sh
# Builds and runs the usb benchmark. Usage: bench/usb/run.sh [build dir]
. "$(dirname "$0")/../../scripts/help.sh"
exec "$(dirname "$0")/../run.sh" usb_bench "$@"
