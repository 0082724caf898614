#!/usr/bin/env bash
# Builds everything with a sanitizer in a build folder of its own and runs
# the tests there:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                 leak checking on: the whole suite (build-asan/)
#   scripts/sanitize.sh thread    ThreadSanitizer: the tests labelled `threads`
#                                 (build-tsan/; see tests/CMakeLists.txt)
# Every process the tests start writes its reports to files; any report, in
# a test or in a server or peer it started, fails the run.
# Extra arguments go to ctest (e.g. -R Channel).
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."
top=$(pwd)
mode=${1:-}
case "$mode" in
  address | thread) shift ;;
  '') qh_refuse "address or thread?" ;;
  *) qh_refuse "unknown sanitizer '$mode'" ;;
esac
# The thread build builds only the folders its tests need (the libraries,
# the port server, the simulators and the counter's window, not the file
# checker or the benchmarks): on two cores that is minutes of compiling.
threaded="platform;contracts;vorn;usb;portserver;portserver-net;ui-common;portserver-ui;client;wrapper;counter;counter-ui"
threaded+=";channel;channel-system;requests;uart;socket;hid;sims"
# The address build runs the whole suite, so it builds every folder (the
# benchmarks and the demonstration program stay out of sanitizer builds).
# It compiles with clang, which instruments in about half the time gcc
# takes, at -O1, the sanitizer's own advice. Both builds keep line tables
# only (-g1): all a report's stack needs, and a sixth less compile time.
case "$mode" in
  address) dir=build-asan; label=(); cxx=clang++; opt="-O1 -g1 -DNDEBUG"; extra=(-DCMAKE_C_COMPILER=clang) ;;
  thread) dir=build-tsan; label=(-L threads); cxx=g++; opt="-O2 -g1 -DNDEBUG"; extra=(-DCMAKE_C_COMPILER=gcc "-DQH_ONLY=$threaded") ;;
esac
# A folder configured with another compiler is made afresh: CMake keeps the
# compiler of a folder's first configuration.
if [ -f "$dir/CMakeCache.txt" ]; then
  was=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  [ "$(basename "$was")" = "$cxx" ] || rm -rf "$dir"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQH_SANITIZE="$mode" "-DCMAKE_CXX_COMPILER=$cxx" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt" "${extra[@]}" >/dev/null
built=$SECONDS
cmake --build "$dir"
echo "sanitizer ($mode): built in $((SECONDS - built)) s"

reports="$top/$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$top/tests/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:log_path=$reports/tsan:${TSAN_OPTIONS:-}"

status=0
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 900 "${label[@]}" "$@" || status=1
shopt -s nullglob
# A file that holds nothing but LeakSanitizer's word that it could not read
# the registers of a thread (one ending while its process exits) is no
# finding: the leak check then takes that thread's whole stack as live.
found=()
for f in "$reports"/*; do
  if [ -s "$f" ] && ! grep -Eqv '^==[0-9]+==Unable to get registers from thread [0-9]+\.$' "$f"; then
    echo "sanitizer ($mode): not a finding: $(basename "$f"): $(head -n 1 "$f")"
  else
    found+=("$f")
  fi
done
if [ ${#found[@]} -gt 0 ]; then
  echo "sanitizer ($mode): ${#found[@]} report file(s):"
  for f in "${found[@]}"; do
    echo "=== $f"
    head -n 80 "$f"
  done
  status=1
fi
exit $status
