#!/bin/sh
# Sourced first by the project's scripts (scripts/*.sh, bench/*/run.sh):
# "-h" or "--help" among a script's arguments (before a "--") prints the
# script's opening comment (its usage) and ends it, before anything is
# built, installed or started. qh_refuse ends a script whose arguments it
# does not know: the reason and the usage on standard error, status 64,
# nothing done. Run alone, it prints this.
# POSIX sh: the benchmark scripts source it from /bin/sh.

# The script's own path, taken before it changes folder.
qh_self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

qh_usage() {
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p;}' "$qh_self"
}

# qh_refuse REASON: the reason, the usage, status 64 (EX_USAGE).
qh_refuse() {
  echo "$0: $1" >&2
  qh_usage >&2
  exit 64
}

# qh_count VALUE WHAT: refuses anything but a whole number.
qh_count() {
  case "$1" in
    '' | *[!0-9]*) qh_refuse "$2 must be a whole number, not '$1'" ;;
  esac
}

for qh_arg in "$@"; do
  case "$qh_arg" in
    --) break ;;
    -h | --help) qh_usage; exit 0 ;;
  esac
done
unset qh_arg

case "$(basename "$0")" in
  help.sh)
    [ $# -eq 0 ] || qh_refuse "takes no arguments"
    qh_usage
    exit 0
    ;;
esac
