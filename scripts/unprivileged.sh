#!/usr/bin/env bash
# Runs the process-level tests of Integro, Quayhold and counter_cli, the file
# modes table and the tests that skip themselves as root once more, as a
# throwaway unprivileged user with a private temporary folder: a file its own
# user cannot read, a set-id bit or a folder only root could write then fails
# a test, which a run as root (as in CI) hides. Needs root or sudo; the user
# is made here and removed at the end, whatever happens. Without either it
# says so and passes. Uses the build in build/ (scripts/build.sh).
set -euo pipefail
. "$(dirname "$0")/help.sh"
self=$(cd "$(dirname "$0")" && pwd -P)/$(basename "$0")
cd "$(dirname "$self")/.."
[ $# -eq 0 ] || qh_refuse "takes no arguments, not '$1'"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then exec sudo -n "$self" "$@"; fi
  echo "unprivileged pass skipped: not root and no sudo to make a throwaway user" \
       "(the tests above ran as $(id -un), without root's rights)"
  exit 0
fi

repo=$(pwd -P)
build=$repo/build
tests='^(Integro(Generate|Check|Fifo|Help)Test|QuayholdTest|FlowControl/QuayholdUartTest|CliTest|FileModes)\.'
tests+='|^FileSearchTest\.UnlistableDirectoryIsReportedAndTheWalkGoesOn$'
user=qhunpriv$$
work=$(mktemp -d /tmp/qh-unpriv-XXXXXX)
saved=$(mktemp /tmp/qh-unpriv-acl-XXXXXX)  # root's alone: the user must not choose what is restored
granted=0

# The processes running as uid $1 (from /proc: procps may be missing).
pids_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(stat -c %u "$p" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}

cleanup() {
  set +e
  if [ "$granted" -eq 1 ]; then setfacl --restore="$saved"; fi
  # Whatever the tests left running as the user goes by its id, so the
  # user can be removed (one that ends meanwhile needs no word).
  if uid=$(id -u "$user" 2>/dev/null); then
    for pid in $(pids_of "$uid"); do kill -KILL "$pid" 2>/dev/null; done
    for _ in $(seq 50); do [ -z "$(pids_of "$uid")" ] && break; sleep 0.1; done
    userdel "$user"
  fi
  rm -rf "$work" "$saved"
}
trap cleanup EXIT

useradd --system --user-group --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
mkdir -p "$work/home" "$work/tmp" "$work/ctest"
# CTest writes its own files beside the test list it is given; a list that
# only names the build tree keeps them out of root's build tree.
printf 'subdirs("%s")\n' "$build" >"$work/ctest/CTestTestfile.cmake"
chown -R "$user:" "$work"
chmod 0700 "$work"

can_run() {
  runuser -u "$user" -- sh -c 'test -r "$1/CTestTestfile.cmake" && test -x "$1/bin/Integro" && test -r "$1/lib"' \
    sh "$build" 2>/dev/null
}
if ! can_run; then
  # The build tree or a folder above it is closed to other users (a umask
  # of 077, a clone under /root): the user alone may read the build tree and
  # pass through the folders above it, until the ACLs are restored at the end.
  command -v setfacl >/dev/null || scripts/deps.sh acl >/dev/null
  dirs=()
  d=$repo
  while :; do
    dirs+=("$d")
    [ "$d" = / ] && break
    d=$(dirname "$d")
  done
  { getfacl --absolute-names -R "$build"; getfacl --absolute-names "${dirs[@]}"; } >"$saved" 2>/dev/null
  granted=1
  setfacl -m "u:$user:x" "${dirs[@]}"
  setfacl -R -m "u:$user:rX" "$build"
  if ! can_run; then
    echo "unprivileged pass FAILED: user $user cannot reach $build even with access granted"
    exit 1
  fi
fi

echo "running as $(id -un "$user") (uid $(id -u "$user")), temporary folder $work/tmp"
runuser -u "$user" -- env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" LANG=C.UTF-8 USER="$user" \
  ctest --test-dir "$work/ctest" -R "$tests" --output-on-failure -j2 --timeout 600
