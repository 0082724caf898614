#!/bin/sh
# Sourced by the benchmark scripts (bench/run.sh, bench/checker/run.sh): the
# build folder a benchmark builds in, and the build type of what it
# measured. Run alone, it prints this. POSIX sh, as bench/run.sh is.
#
# A folder with a CMake cache is someone's configured build (scripts/build.sh's
# build/, say): a benchmark builds its programs there as the folder is
# configured and never configures it anew, since a setting it gave would stay
# in the cache for every later build. A folder without a cache becomes the
# benchmark's own: a Release build with the benchmark's settings.
case "$(basename "$0")" in
  build-folder.sh)
    . "$(dirname "$0")/../../scripts/help.sh"
    [ $# -eq 0 ] || qh_refuse "takes no arguments"
    qh_usage
    exit 0
    ;;
esac

# qh_bench_cached FOLDER NAME: the value of cache entry NAME in FOLDER
# (empty when not set).
qh_bench_cached() {
  sed -n "s/^$2:[^=]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -n 1
}

# qh_bench_check FOLDER OWN [-DNAME=VALUE ...]: a configured FOLDER where one
# of the settings a benchmark cannot do without differs is refused (status 1)
# before anything is installed or built, naming OWN, the benchmark's own
# folder, to give instead.
qh_bench_check() {
  [ -f "$1/CMakeCache.txt" ] || return 0
  qh_folder=$1 qh_own=$2 qh_differs=
  shift 2
  for qh_setting in "$@"; do
    qh_name=${qh_setting#-D}
    qh_name=${qh_name%%=*}
    qh_want=${qh_setting#*=}
    qh_have=$(qh_bench_cached "$qh_folder" "$qh_name")
    [ "$qh_have" = "$qh_want" ] || qh_differs="$qh_differs, $qh_name '$qh_have' where it builds '$qh_want'"
  done
  [ -n "$qh_differs" ] || return 0
  echo "$0: $(cd "$qh_folder" && pwd) is configured otherwise than this benchmark builds (${qh_differs#, }); a benchmark leaves a folder it did not configure as it is: give a folder of its own, such as $qh_own (made when missing)" >&2
  exit 1
}

# qh_bench_configure SOURCE FOLDER [-DNAME=VALUE ...]: a FOLDER without a
# cache is configured, Release, with the settings given; a configured one is
# left as it is.
qh_bench_configure() {
  [ ! -f "$2/CMakeCache.txt" ] || return 0
  qh_source=$1 qh_folder=$2
  shift 2
  cmake -S "$qh_source" -B "$qh_folder" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
}

# qh_bench_build_type FOLDER: one line before the figures, so that they say
# which build they came from (scripts/build.sh builds RelWithDebInfo).
qh_bench_build_type() {
  echo "Build type: $(qh_bench_cached "$1" CMAKE_BUILD_TYPE || true) ($(cd "$1" && pwd))"
}
