#!/usr/bin/env bash
# The main job: builds everything, starts the port server Quayhold under the
# default server name with the loopback transport (no hardware needed), and
# lets two client programs exchange packets through it. The server shows
# its window when a display exists and runs headless otherwise.
#   scripts/run.sh          stop the server after the exchange
#   scripts/run.sh --keep   leave it running (stop it with Exit or SIGTERM)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
top=$(pwd)
run="$top/build/run"
mkdir -p "$run"
# Settings of this demonstration: loopback, so clients reach each other.
if [ ! -f "$run/Quayhold.ini" ]; then
  printf '[Server]\r\nname=Quayhold\r\n[TransportLayer]\r\nType=4\r\n' > "$run/Quayhold.ini"
fi
cd "$run"
"$top/build/bin/Quayhold" -nQuayhold &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
# Ready once a client can connect; give up after 15 s.
for _ in $(seq 150); do
  if "$top/build/bin/vorn_demo" --attach -nQuayhold >/dev/null 2>&1; then break; fi
  kill -0 "$server" 2>/dev/null || { echo "Quayhold did not start; see $run/Quayhold_msg.txt"; exit 1; }
  sleep 0.1
done
echo "Quayhold runs (pid $server, working directory $run)."
"$top/build/bin/vorn_demo" --attach -nQuayhold
echo "Server messages:"; cat "$run/Quayhold_msg.txt"
if [ "${1:-}" = "--keep" ]; then
  trap - EXIT
  echo "Quayhold keeps running; end it with its Exit menu or: kill $server"
fi
