#!/usr/bin/env bash
# Configures and builds everything into build/ (installing the Debian
# packages the build needs first). Usage: scripts/build.sh
set -euo pipefail
. "$(dirname "$0")/help.sh"
[ $# -eq 0 ] || qh_refuse "takes no arguments, not '$1'"
cd "$(dirname "$0")/.."
"$(dirname "$0")/deps.sh"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
