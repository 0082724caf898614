#!/bin/sh
# Builds one benchmark (a Release build in a folder not configured yet; a
# configured one as it is) and runs it, its build type before its figures.
# Usage: bench/run.sh TARGET [build dir] [options of the benchmark]
# The build folder and the options come in any order; an option the
# benchmark does not take, or a second folder, is refused before anything
# is built. Each bench/<name>/run.sh sources this with its target set.
set -eu
if [ -z "${qh_bench_target:-}" ]; then
  . "$(dirname "$0")/../scripts/help.sh"
  qh_bench_root=$(dirname "$0")/..
  qh_bench_target=${1:-}
  [ $# -eq 0 ] || shift
fi
# The options each benchmark takes: flags, options with a value, and
# options whose value (a whole number) may be left out.
counted=''
case "$qh_bench_target" in
  usb_bench) flags='' valued='' ;;
  router_bench) flags='--log' valued='' ;;
  channel_bench) flags='--round-trip' valued='' ;;
  socket_bench) flags='--flood' valued='' counted='--log-growth' ;;
  scale_bench) flags='' valued='--clients --in-flight --seconds' ;;
  wait_bench) flags='' valued='--load' ;;
  *) qh_refuse "unknown benchmark '$qh_bench_target'" ;;
esac
root=$(cd "$qh_bench_root" && pwd)
build=
# One pass over the arguments, each put back at the end unless it is the
# build folder, so that the benchmark gets its options in their order.
n=$#
value=0
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  n=$((n - 1))
  if [ "$value" -eq 1 ]; then
    value=0
  else
    case "$a" in
      -*)
        case " $flags " in
          *" $a "*) ;;
          *)
            case " $valued " in
              *" $a "*) [ "$n" -gt 0 ] || qh_refuse "$a wants a value"; value=1 ;;
              *)
                case " $counted " in
                  # A whole number after it is its value; anything else is
                  # the next argument (the build folder, say).
                  *" $a "*)
                    if [ "$n" -gt 0 ]; then
                      case "$1" in '' | *[!0-9]*) ;; *) value=1 ;; esac
                    fi
                    ;;
                  *) qh_refuse "unknown option '$a'" ;;
                esac
                ;;
            esac
            ;;
        esac
        ;;
      *)
        [ -z "$build" ] || qh_refuse "one build folder only, not also '$a'"
        build=$a
        continue
        ;;
    esac
  fi
  set -- "$@" "$a"
done
build=${build:-$root/build}
. "$root/bench/support/build-folder.sh"
qh_bench_configure "$root" "$build"
cmake --build "$build" --target "$qh_bench_target"
qh_bench_build_type "$build"
exec "$build/bin/$qh_bench_target" "$@"
