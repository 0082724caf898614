#!/usr/bin/env bash
# The repeat check for flaky tests: the `threads` tests under ThreadSanitizer
# N times in a row and the plain suite M times, optionally while a
# background load keeps every core busy, then the runs and failures of each
# (with the tests that failed and how often). Every run's log is kept; the
# folder is named at the end.
#
#   scripts/repeat-check.sh [-t N] [-p M] [-l cpu|none] [-c CPUS] [-- ctest arguments]
#     -t N     ThreadSanitizer runs (default 20; 0 skips them)
#     -p M     plain suite runs (default 3; 0 skips them)
#     -l LOAD  cpu (default): stress-ng --cpu 0 when installed, else one busy
#              loop per core; none: no load of our own (a machine that is
#              busy anyway)
#     -c CPUS  run the tests on these cores only (taskset list, e.g. 0,1: a
#              two-core machine); the load runs on all of them
# The exit status is 0 only when no run failed.
set -euo pipefail
. "$(dirname "$0")/help.sh"
cd "$(dirname "$0")/.."

tsan_runs=20
plain_runs=3
load=cpu
cpus=
while [ $# -gt 0 ]; do
  case "$1" in
    -t | -p | -l | -c) [ $# -ge 2 ] || qh_refuse "$1 wants a value" ;;
  esac
  case "$1" in
    -t) qh_count "$2" "-t"; tsan_runs=$2; shift 2 ;;
    -p) qh_count "$2" "-p"; plain_runs=$2; shift 2 ;;
    -l) load=$2; shift 2 ;;
    -c) [[ "$2" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || qh_refuse "-c wants a core list such as 0,1, not '$2'"
        cpus=$2; shift 2 ;;
    --) shift; break ;;
    *) qh_refuse "unknown argument '$1'" ;;
  esac
done
case "$load" in cpu|none) ;; *) qh_refuse "unknown load '$load'" ;; esac
pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi

logs=$(mktemp -d /tmp/qh-repeat-XXXXXX)
# The load runs in process groups of its own (setsid), each ended whole,
# a load program's workers too.
load_groups=()
running() { [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
stop_load() {
  local g i
  for g in "${load_groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for g in "${load_groups[@]}"; do
    for ((i = 0; i < 50 && $(running "$g" && echo 1 || echo 0); i++)); do sleep 0.1; done
    kill -KILL -- "-$g" 2>/dev/null || true
    wait "$g" 2>/dev/null || true
  done
  load_groups=()
}
# The group exists once the new process has called setsid; until then a
# stop would miss it.
load_group() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ "$(ps -o pgid= -p "$1" 2>/dev/null | tr -d ' ')" = "$1" ] && break
    sleep 0.1
  done
  load_groups+=("$1")
}
trap stop_load EXIT

# Built before the load starts: the check measures the tests, not a build
# racing the load.
scripts/build.sh >"$logs/build.log" 2>&1 || { echo "build failed: $logs/build.log" >&2; exit 1; }

start_load() {
  [ "$load" = cpu ] || return 0
  if command -v stress-ng >/dev/null; then
    setsid stress-ng --cpu 0 --quiet &
    load_group $!
  else
    local i
    for ((i = 0; i < $(nproc); i++)); do
      setsid bash -c 'while :; do :; done' &
      load_group $!
    done
  fi
}

# Runs "$@" `runs` times; counts the failed runs and the failed tests.
summary=()
status=0
repeat() {
  local name=$1 runs=$2 i failed=0 start=$SECONDS
  shift 2
  [ "$runs" -gt 0 ] || return 0
  : >"$logs/$name.failed-tests"
  for ((i = 1; i <= runs; i++)); do
    local log="$logs/$name-$i.log"
    if "$@" >"$log" 2>&1; then
      echo "$name run $i/$runs: passed"
    else
      failed=$((failed + 1))
      # CTest's list of failed tests; a run that failed outside any test
      # (a build error, a report from a program a test started) says so.
      local tests
      tests=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -Eo '^[[:space:]]*[0-9]+ - [^ ]+' |
        sed -E 's/^[[:space:]]*[0-9]+ - //' || true)
      if grep -q '^sanitizer (.*): [0-9]* report file' "$log"; then tests+=$'\n'"(sanitizer report, see log)"; fi
      [ -n "$tests" ] || tests="(no test named, see log)"
      echo "$tests" | sed '/^$/d' >>"$logs/$name.failed-tests"
      echo "$name run $i/$runs: FAILED ($log):"
      echo "$tests" | sed '/^$/d; s/^/    /'
    fi
  done
  summary+=("$name: $runs runs, $failed failed ($((SECONDS - start)) s)")
  if [ -s "$logs/$name.failed-tests" ]; then
    summary+=("$(sort "$logs/$name.failed-tests" | uniq -c | sort -rn | sed 's/^/    /')")
  fi
  [ "$failed" -eq 0 ] || status=1
}

# The sanitizer build is made once, before the load; every run then only
# checks it is current.
if [ "$tsan_runs" -gt 0 ]; then
  scripts/sanitize.sh thread -N >"$logs/tsan-build.log" 2>&1 || { echo "thread build failed: $logs/tsan-build.log" >&2; exit 1; }
fi
start_load
repeat thread-sanitizer "$tsan_runs" "${pin[@]}" scripts/sanitize.sh thread "$@"
repeat plain "$plain_runs" "${pin[@]}" ctest --test-dir build --output-on-failure -j2 --timeout 600 "$@"
stop_load

echo "=== repeat check (load: $load${cpus:+, tests on cores $cpus}; logs in $logs)"
printf '%s\n' "${summary[@]}"
exit $status
