#!/usr/bin/env bash
# Installs the Debian packages that carwatch needs to build, test and run.
# Idempotent: packages already present are left alone. Runs as root or through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev
  libcairo2-dev
  libgtest-dev libgmock-dev
  python3 openssl ca-certificates
  # the Debian package: dpkg-shlibdeps and dpkg-buildflags, lintian, systemd-analyze
  dpkg-dev lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
