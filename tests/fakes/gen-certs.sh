#!/bin/sh
# Throwaway certificates for the HTTPS test servers:
#   ca.pem/ca.key                 the test CA the clients under test trust
#   server.pem/server.key         127.0.0.1 and localhost, signed by that CA
#   wronghost.pem/wronghost.key   signed by that CA, but only for wrong.example
#   untrusted.pem/untrusted.key   127.0.0.1, signed by a second CA nobody trusts
#   untrusted-ca.pem              that second CA, for a client that chooses to trust it
# Usage: gen-certs.sh OUTDIR. Does nothing when every file is already there.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"

files="ca.pem ca.key server.pem server.key wronghost.pem wronghost.key untrusted.pem untrusted.key
  untrusted-ca.pem"
complete=yes
for f in $files; do
  [ -s "$out/$f" ] || complete=no
done
[ "$complete" = yes ] && exit 0

# Build in a scratch directory and move the files in at the end, so an interrupted run leaves no
# half-made set behind for the check above to accept.
work=$(mktemp -d "$out/.gen.XXXXXX")
trap 'rm -rf "$work"' EXIT

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

# ca NAME SUBJECT
ca() {
  newkey "$work/$1.key"
  cat >"$work/$1.ext" <<EXT
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EXT
  openssl req -new -key "$work/$1.key" -subj "$2" -out "$work/$1.csr"
  openssl x509 -req -in "$work/$1.csr" -signkey "$work/$1.key" -days 3650 -sha256 \
    -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}

# leaf NAME SAN ISSUER
leaf() {
  newkey "$work/$1.key"
  cat >"$work/$1.ext" <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $2
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT
  openssl req -new -key "$work/$1.key" -subj "/CN=carwatch test $1" -out "$work/$1.csr"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 825 -sha256 \
    -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}

ca ca "/CN=carwatch test CA"
ca otherca "/CN=carwatch untrusted test CA"
leaf server "IP:127.0.0.1, DNS:localhost" ca
leaf wronghost "DNS:wrong.example" ca
leaf untrusted "IP:127.0.0.1, DNS:localhost" otherca

for f in ca.key server.key wronghost.key untrusted.key; do chmod 600 "$work/$f"; done
cp "$work/otherca.pem" "$work/untrusted-ca.pem"
for f in $files; do
  mv -f "$work/$f" "$out/$f"
done
