#!/usr/bin/env bash
# carwatch against the simulator, to try it without a car or a bot: a car's day and its chat in
# a few minutes, in this terminal (scripts/run starts this when it finds no settings).
#
#   tests/fakes/try.sh [--mqtt] [--stream] path/to/carwatch
#
# With --stream the car streams its signals to carwatch's receiver (on the Fleet API road, with
# throwaway certificates for the receiver and the car).
#
# Everything it makes (the throwaway CA with its private key, carwatch's working directory and
# log, the files the bot uploads) lives in one carwatch-try.* directory under $TMPDIR, removed
# when the run ends: Ctrl-D, Ctrl-C, the terminal closing (SIGHUP), or SIGTERM.
# CARWATCH_TIME_SCALE (default 30) sets how much faster than real time the car's clock and
# carwatch's run. With --mqtt, an MQTT broker (mosquitto) runs beside them and what carwatch
# publishes to it is shown too.
set -euo pipefail

mqtt=no
road=()
while [ $# -gt 1 ]; do
  case "$1" in
    --mqtt) mqtt=yes ;;
    --stream) road=(--fleet --stream) ;;
    *) break ;;
  esac
  shift
done
if [ $# -ne 1 ]; then
  echo "usage: $0 [--mqtt] [--stream] path/to/carwatch" >&2
  exit 2
fi
fakes="$(cd "$(dirname "$0")" && pwd)"
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

work=""
sim=""
trap '[ -z "$work" ] || rm -rf "$work"' EXIT
# The simulator stops carwatch, which has a session of its own out of reach of the terminal's
# signals, and then ends; this script waits for it and then removes the directory. Before the
# simulator runs there is nothing to stop.
on_signal() {
  if [ -n "$sim" ]; then
    kill -s "$1" "$sim" 2>/dev/null || true
  else
    exit $((128 + $2))
  fi
}
trap 'on_signal HUP 1' HUP
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM

# Debian's interpreter where there is one: the streaming car's WebSocket client is Debian's.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
work="$(mktemp -d "${TMPDIR:-/tmp}/carwatch-try.XXXXXX")"
sh "$fakes/gen-certs.sh" "$work/certs"
echo "Its files are in $work, removed when it ends."
broker=()
if [ "$mqtt" = yes ]; then
  mkdir "$work/mqtt"
  broker=(--mqtt "$work/mqtt")
fi
# In the background so that this shell's traps run while it goes on (a trap waits for a
# foreground command to end); its input is still the terminal.
"$python" "$fakes/simulator.py" --certs "$work/certs" --interactive --day \
  --time-scale "${CARWATCH_TIME_SCALE:-30}" --greet "안녕하세요" --notices all --living-car \
  --carwatch "$binary" --workdir "$work/carwatch" --log "$work/carwatch.log" \
  --uploads "$work/uploads" "${broker[@]}" "${road[@]}" <&0 &
sim=$!
# `wait` returns early when a trapped signal comes in; the simulator is waited for to its end.
status=0
while :; do
  wait "$sim" && status=0 || status=$?
  kill -0 "$sim" 2>/dev/null || break
done
exit "$status"
