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
#   arm64    cross-building for 64-bit ARM and testing it by emulation: Debian's cross toolchain,
#            the libraries' arm64 builds beside this machine's own (the arm64 architecture is
#            added to dpkg first), qemu-user-static (scripts/package --arch arm64, scripts/test)
#
# apt-get's own output goes to a temporary log, shown only when it fails. Runs as root or
# through sudo.
set -euo pipefail

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }

run=(g++ cmake ninja-build pkg-config
     libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libcairo2-dev
     # the stream's receiver (TLS and WebSocket, its envelope and payload) and the MQTT client
     libboost1.81-dev libflatbuffers-dev flatbuffers-compiler libprotobuf-dev protobuf-compiler
     libmosquitto-dev
     ca-certificates
     # the try: the simulator, its throwaway CAs and the streaming car's WebSocket client. No
     # font: without a Korean one the picture's labels are English (the package only recommends
     # fonts-nanum), and the try runs the same.
     python3 openssl python3-websockets)
# The libraries a cross build links against, as their arm64 builds (multiarch); the headers-only
# ones (Asio, nlohmann/json) and the code generators are the machine's own.
arm64_libs=(libcurl4-openssl-dev libssl-dev libsqlite3-dev libcairo2-dev libgtest-dev libgmock-dev
            libboost1.81-dev libflatbuffers-dev libprotobuf-dev libmosquitto-dev)
declare -A sets=(
  [run]="${run[*]}"
  [package]="${run[*]} dpkg-dev"
  # fonts-nanum: the tests draw the pictures' Korean labels as the package's recommended font does.
  [test]="${run[*]} libgtest-dev libgmock-dev dpkg-dev lintian systemd strace mosquitto mosquitto-clients fonts-nanum"
  [mqtt]="mosquitto mosquitto-clients"
  [fuzz]="${run[*]} clang-14 libclang-rt-14-dev"
  [bench]="valgrind"
  [arm64]="${run[*]} dpkg-dev crossbuild-essential-arm64 qemu-user-static ${arm64_libs[*]/%/:arm64}"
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
# A package of another architecture (name:arch) needs that architecture known to dpkg before
# apt-get reads the archive's lists.
foreign=()
for p in "${missing[@]}"; do
  case "$p" in
    *:*) [[ " ${foreign[*]} " == *" ${p##*:} "* ]] || foreign+=("${p##*:}") ;;
  esac
done
for arch in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
done
if ! { "${sudo[@]}" apt-get update &&
       "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 </dev/null
then
  cat "$log" >&2
  echo "install-deps.sh: apt-get failed (its output is above)" >&2
  exit 1
fi
