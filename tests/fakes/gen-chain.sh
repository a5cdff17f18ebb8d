#!/bin/sh
# A certificate chain the size of the car maker's and the Bot API's, for measuring what a full
# TLS handshake costs on the wire (scripts/bench-wire); the tests use gen-certs.sh's small one.
#   chain-root.pem           the root the client trusts (RSA 4096, as public roots are)
#   chain.pem / chain.key    the leaf (RSA 2048: 127.0.0.1, localhost and the hosts' names as
#                            SANs, the extensions a public CA writes) followed by its issuing
#                            intermediate (RSA 2048, signed by the root), as a server sends them
# An embedded certificate-transparency list (3 SCTs, about 360 bytes in a public leaf) is stood
# in for by an opaque extension of the same size. Usage: gen-chain.sh OUTDIR; does nothing when
# the files are there.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
files="chain-root.pem chain.pem chain.key"
complete=yes
for f in $files; do
  [ -s "$out/$f" ] || complete=no
done
[ "$complete" = yes ] && exit 0

work=$(mktemp -d "$out/.chain.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

rsa() { openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$1" 2>/dev/null; }

rsa root.key 4096
openssl req -new -x509 -key root.key -days 3650 -sha256 -out chain-root.pem \
  -subj "/C=US/O=carwatch measurement Trust Services/OU=www.example.com/CN=carwatch measurement Global Root G2" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash"

rsa inter.key 2048
openssl req -new -key inter.key -out inter.csr \
  -subj "/C=US/O=carwatch measurement Inc/CN=carwatch measurement Global G2 TLS RSA SHA256 2020 CA1"
cat >inter.ext <<EXT
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, digitalSignature, keyCertSign, cRLSign
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://ocsp.measurement.example.com
crlDistributionPoints = URI:http://crl3.measurement.example.com/carwatchGlobalRootG2.crl
certificatePolicies = 2.23.140.1.1, 2.23.140.1.2.1, 2.23.140.1.2.2, 2.23.140.1.2.3
EXT
openssl x509 -req -in inter.csr -CA chain-root.pem -CAkey root.key -days 3650 -sha256 \
  -set_serial "0x$(openssl rand -hex 16)" -extfile inter.ext -out inter.pem 2>/dev/null

rsa chain.key 2048
openssl req -new -key chain.key -out leaf.csr \
  -subj "/C=US/ST=California/L=Palo Alto/O=carwatch measurement, Inc./CN=owner-api.measurement.example.com"
sct=$(openssl rand -hex 360 | sed 's/../&:/g; s/:$//')
cat >leaf.ext <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1, DNS:localhost, DNS:owner-api.measurement.example.com, DNS:*.owner-api.measurement.example.com, DNS:fleet-api.prd.na.measurement.example.com, DNS:fleet-api.prd.eu.measurement.example.com, DNS:auth.measurement.example.com, DNS:api.measurement.example.org
certificatePolicies = 2.23.140.1.2.2, 1.3.6.1.4.1.99999.1.1
crlDistributionPoints = URI:http://crl3.measurement.example.com/carwatchGlobalG2TLSRSASHA2562020CA1-1.crl, URI:http://crl4.measurement.example.com/carwatchGlobalG2TLSRSASHA2562020CA1-1.crl
authorityInfoAccess = OCSP;URI:http://ocsp.measurement.example.com, caIssuers;URI:http://cacerts.measurement.example.com/carwatchGlobalG2TLSRSASHA2562020CA1-1.crt
1.3.6.1.4.1.11129.2.4.2 = DER:04:82:01:68:$sct
EXT
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -days 395 -sha256 \
  -set_serial "0x$(openssl rand -hex 16)" -extfile leaf.ext -out leaf.pem 2>/dev/null

cat leaf.pem inter.pem >chain.pem
chmod 600 chain.key
for f in $files; do
  mv -f "$f" "../$f"
done
