#!/bin/sh
# Throwaway certificates for the simulated car's stream, in the shape of the maker's product CAs
# (the subjects, key usages and policies of "Tesla Product Root CA" and "Tesla Motors Product
# Issuing CA", with keys of our own): the car's client certificate carries its VIN as the
# Subject CN and the production-vehicle extended key usage, as a real car's does.
#   car-ca.pem                 the root and the issuing CA: what the receiver is told to trust
#   car.pem/car.key            the car: CN = VIN, leaf then issuing CA
#   othervin.pem/othervin.key  another car of the same CA (CN = OTHER_VIN)
#   otherca.pem/otherca.key    the car's VIN, from a second CA of the same names nobody trusts
#   expired.pem/expired.key    the car's VIN, from the trusted CA, expired yesterday
# Usage: gen-car-certs.sh OUTDIR VIN OTHER_VIN. Does nothing when every file is already there.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 OUTDIR VIN OTHER_VIN" >&2
  exit 2
fi
out=$1
vin=$2
othervin=$3
mkdir -p "$out"

files="car-ca.pem car.pem car.key othervin.pem othervin.key otherca.pem otherca.key expired.pem
  expired.key"
complete=yes
for f in $files; do
  [ -s "$out/$f" ] || complete=no
done
[ "$complete" = yes ] && exit 0

# Built in a scratch directory and moved in at the end, as gen-certs.sh does.
work=$(mktemp -d "$out/.gen.XXXXXX")
trap 'rm -rf "$work"' EXIT

# newkey FILE CURVE
newkey() {
  openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:$2" -out "$1" 2>/dev/null
}

# sign NAME SUBJECT ISSUER DAYS EXTENSIONS: NAME.pem from a new key (P-521 for a root, as the
# maker's product root has, P-256 below it), signed by ISSUER (or by itself when ISSUER is -)
# with SHA-512, as the maker's product CAs sign.
sign() {
  case "$1" in *-root) curve=P-521 ;; *) curve=P-256 ;; esac
  newkey "$work/$1.key" "$curve"
  printf '%s\n' "$5" >"$work/$1.ext"
  openssl req -new -key "$work/$1.key" -subj "$2" -out "$work/$1.csr"
  if [ "$3" = - ]; then
    openssl x509 -req -in "$work/$1.csr" -signkey "$work/$1.key" -days "$4" -sha512 \
      -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" \
      -set_serial "0x$(openssl rand -hex 8)" -days "$4" -sha512 \
      -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
  fi
}

root_ext="basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign, cRLSign
subjectKeyIdentifier = hash"
issuing_ext="basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign, cRLSign
certificatePolicies = 1.3.6.1.4.1.49279.2.3.2, 1.3.6.1.4.1.49279.2.3.3, 1.3.6.1.4.1.49279.2.3.4
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid"
car_ext="basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth, 1.3.6.1.4.1.49279.2.5.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid"
root_subject="/C=US/O=Tesla/OU=PKI/CN=Tesla Product Root CA"
issuing_subject="/C=US/O=Tesla Inc./OU=PKI/OU=Motors/CN=Tesla Motors Product Issuing CA"

for ca in trusted other; do
  sign "$ca-root" "$root_subject" - 3650 "$root_ext"
  sign "$ca-issuing" "$issuing_subject" "$ca-root" 3650 "$issuing_ext"
done
sign car "/CN=$vin" trusted-issuing 825 "$car_ext"
sign othervin "/CN=$othervin" trusted-issuing 825 "$car_ext"
sign otherca "/CN=$vin" other-issuing 825 "$car_ext"
# -days -1: valid until a day before it was made.
sign expired "/CN=$vin" trusted-issuing -1 "$car_ext"

cat "$work/trusted-root.pem" "$work/trusted-issuing.pem" >"$work/car-ca.pem"
for leaf in car othervin expired; do
  cat "$work/trusted-issuing.pem" >>"$work/$leaf.pem"
done
cat "$work/other-issuing.pem" >>"$work/otherca.pem"
for f in car othervin otherca expired; do chmod 600 "$work/$f.key"; done
for f in $files; do
  mv -f "$work/$f" "$out/$f"
done
