#!/usr/bin/env bash
# The main job: builds everything, starts the port server Quayhold under the
# default server name with the loopback transport (no hardware needed), lets
# two client programs exchange packets through it, then measures a frequency
# from the simulated instrument with counter_cli in PC simulation, and on a
# display opens Pellow on it until its window is closed. The server shows
# its window when a display exists and runs headless otherwise.
#   scripts/run.sh          stop the server after the exchange
#   scripts/run.sh --keep   leave it running, on the loopback again: the
#                           counter step switches it to PC simulation, so it
#                           is started anew from its settings (stop it with
#                           Exit or SIGTERM)
# While a server of the default name runs (one that --keep left, say), it
# names that server and how to end it and stops, before it builds or
# starts anything.
set -euo pipefail
. "$(dirname "$0")/help.sh"
keep=0
for a in "$@"; do
  case "$a" in
    --keep) keep=1 ;;
    *) qh_refuse "unknown argument '$a'" ;;
  esac
done
cd "$(dirname "$0")/.."
# The process id of the server that serves the name Quayhold, empty when
# none does. Such a server alone holds a shared flock on its memory's lock
# file in the named objects' folder ("Quayhold" needs no escaping there),
# and /proc/locks names the process that took it: a lock ends with its
# process, so the id is always one of a live server.
quayhold_pid() {
  local lock="${QUAYHOLD_NS_DIR:-/dev/shm/quayhold-$(id -u)}/Quayhold.lock" id dev key
  id=$(stat -c '%d %i' "$lock" 2>/dev/null) || return 0
  dev=${id% *}
  key=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "${id#* }")
  awk -v key="$key" '{ sub(/^[0-9]+: (-> )?/, "") } $1 == "FLOCK" && $5 == key { print $4; exit }' /proc/locks 2>/dev/null || true
}
# Another server of the name would refuse ours, and working with it would
# switch it to PC simulation: told before anything is built or started.
other=$(quayhold_pid)
if [ -n "$other" ]; then
  echo "Quayhold already runs under the server name Quayhold (pid $other); end it with its Exit menu or: kill $other" >&2
  exit 1
fi
scripts/build.sh
top=$(pwd)
run="$top/build/run"
mkdir -p "$run"
# Settings of this demonstration: loopback, so clients reach each other.
if [ ! -f "$run/Quayhold.ini" ]; then
  printf '[Server]\r\nname=Quayhold\r\n[TransportLayer]\r\nType=4\r\n' > "$run/Quayhold.ini"
fi
cd "$run"
# Starts the server from these settings; ready once a client can connect
# to it, not to another that took the name meanwhile (give up after 15 s).
start_server() {
  "$top/build/bin/Quayhold" -nQuayhold &
  server=$!
  for _ in $(seq 150); do
    if "$top/build/bin/vorn_demo" --attach -nQuayhold >/dev/null 2>&1; then
      other=$(quayhold_pid)
      [ -n "$other" ] && [ "$other" != "$server" ] || return 0
      echo "Quayhold did not start: another one runs under the server name Quayhold (pid $other); end it with its Exit menu or: kill $other" >&2
      exit 1
    fi
    kill -0 "$server" 2>/dev/null || { echo "Quayhold did not start; see $run/Quayhold_msg.txt"; exit 1; }
    sleep 0.1
  done
  echo "Quayhold did not answer within 15 s; see $run/Quayhold_msg.txt"
  exit 1
}
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
start_server
echo "Quayhold runs (pid $server, working directory $run)."
"$top/build/bin/vorn_demo" --attach -nQuayhold
# Then the frequency counter: counter_target plays the instrument as the
# server's PC-simulation target, and counter_cli measures one frequency
# through the counter library.
rm -f "$run/counter_target.in"
mkfifo "$run/counter_target.in"
"$top/build/bin/counter_target" -nQuayhold -p5 -claim < "$run/counter_target.in" > "$run/counter_target.out" &
target=$!
exec 4> "$run/counter_target.in"  # the simulator runs while this stays open
trap 'exec 4>&- 2>/dev/null || true; kill "$target" 2>/dev/null || true; kill "$server" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 150); do
  grep -q '^ready' "$run/counter_target.out" 2>/dev/null && break
  kill -0 "$target" 2>/dev/null || { echo "counter_target did not start"; exit 1; }
  sleep 0.1
done
echo "set fwuver 272" >&4  # the updater answers with the library's version
echo "counter_target plays the frequency counter; counter_cli measures:"
VORN="$top/build/bin/Quayhold" "$top/build/bin/counter_cli" -nQuayhold -c0 frequency
# On a display, the counter's control window on the same simulated counter.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Pellow controls the simulated counter; close its window to go on."
  VORN="$top/build/bin/Quayhold" "$top/build/bin/Pellow" -psn=Quayhold -com=0 || echo "Pellow ended with status $?"
fi
exec 4>&-
kill "$target" 2>/dev/null || true  # the simulator serves until it is signalled
wait "$target" 2>/dev/null || true
echo "Server messages:"; cat "$run/Quayhold_msg.txt"
if [ "$keep" -eq 1 ]; then
  # The counter step left the server in PC simulation, where no packet comes
  # back to its sender: the kept one is the loopback server of the settings.
  kill "$server" 2>/dev/null || true  # ended meanwhile: started anew all the same
  wait "$server" 2>/dev/null || true
  start_server
  trap - EXIT
  echo "Quayhold keeps running on the loopback (pid $server); end it with its Exit menu or: kill $server"
fi
