#!/bin/sh
# Builds and runs the usb benchmark.
# Usage: bench/usb/run.sh [build dir]
. "$(dirname "$0")/../../scripts/help.sh"
qh_bench_target=usb_bench qh_bench_root=$(dirname "$0")/../..
. "$(dirname "$0")/../run.sh"
