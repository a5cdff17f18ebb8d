#!/usr/bin/env bash
# Installs the Debian packages that a task needs; packages already present are left alone.
#
#   scripts/install-deps.sh [SET...]
#
#   run      building carwatch and running it, the simulator's try included (scripts/run; the
#            streaming car's WebSocket client, python3-websockets, for scripts/run --stream)
#   package  building the Debian package (scripts/package)
#   test     the tests: run's, GoogleTest, and the package and unit checks' tools: dpkg-dev,
#            lintian, systemd-analyze (systemd), strace, a real MQTT broker and its clients
#            (mosquitto, mosquitto-clients) (scripts/test; the default)
#   mqtt     the broker and its clients for the try's --mqtt (scripts/run --mqtt)
#   fuzz     clang and libFuzzer (scripts/fuzz)
#   bench    valgrind (scripts/bench, scripts/bench-wire --instructions)
#
# apt-get's own output goes to a temporary log, shown only when it fails. Runs as root or
# through sudo.
set -euo pipefail

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; }

run=(g++ cmake ninja-build pkg-config
     libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libcairo2-dev
     # the stream's receiver (TLS and WebSocket, its envelope and payload) and the MQTT client
     libboost1.81-dev libflatbuffers-dev flatbuffers-compiler libprotobuf-dev protobuf-compiler
     libmosquitto-dev
     ca-certificates fonts-nanum
     # the try: the simulator, its throwaway CAs and the streaming car's WebSocket client
     python3 openssl python3-websockets)
declare -A sets=(
  [run]="${run[*]}"
  [package]="${run[*]} dpkg-dev"
  [test]="${run[*]} libgtest-dev libgmock-dev dpkg-dev lintian systemd strace mosquitto mosquitto-clients"
  [mqtt]="mosquitto mosquitto-clients"
  [fuzz]="${run[*]} clang-14 libclang-rt-14-dev"
  [bench]="valgrind"
)

[ $# -gt 0 ] || set -- test
wanted=()
for set in "$@"; do
  case "$set" in
    -h|--help) usage; exit 0 ;;
  esac
  if [ -z "${sets[$set]+known}" ]; then
    echo "install-deps.sh: no set '$set'" >&2
    usage >&2
    exit 2
  fi
  read -r -a packages <<<"${sets[$set]}"
  wanted+=("${packages[@]}")
done

missing=()
for p in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
log="$(mktemp "${TMPDIR:-/tmp}/carwatch-apt.XXXXXX")"
trap 'rm -f "$log"' EXIT
echo "Installing: ${missing[*]}" >&2
if ! { "${sudo[@]}" apt-get update &&
       "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 </dev/null
then
  cat "$log" >&2
  echo "install-deps.sh: apt-get failed (its output is above)" >&2
  exit 1
fi
