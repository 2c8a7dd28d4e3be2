#!/bin/bash
# Makes the certificates, PKCS#12 files and SoftHSM2 tokens the component tests sign with.
# Usage: make_fixtures.sh <empty folder>
set -euo pipefail
cd "$1"
MODULE=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=IVY Test CA/O=IVY" 2>/dev/null

# leaf <name> <key algorithm options> <subject> <serial> <key usage>
leaf() {
  openssl genpkey $2 -out "$1.key" 2>/dev/null
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  printf "keyUsage=critical,%s\n" "$5" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days 365 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  openssl pkey -in "$1.key" -pubout -out "$1.pub"
}
leaf tokrsa "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" "/CN=Token RSA/O=Acme" 0x0A11 "digitalSignature,nonRepudiation"
leaf tokec "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" "/CN=Token EC/O=Acme" 0x0E22 "digitalSignature"
leaf nokey "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" "/CN=No Key/O=Acme" 0x0F00 "digitalSignature"
leaf change "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" "/CN=Change Me/O=Acme" 0x0C33 "digitalSignature"
leaf alice "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" "/CN=Alice File/O=Files" 0x00B44 "digitalSignature"
leaf bob "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" "/CN=Bob File/O=Files" 0x0B55 "keyEncipherment"
leaf carol "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" "/CN=Carol File/O=Files" 0x0B66 "digitalSignature"
leaf kept "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" "/CN=Kept Login/O=Acme" 0x0D77 "digitalSignature"
leaf added "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" "/CN=Added Later/O=Acme" 0x0D88 "digitalSignature"

# SoftHSM2 with its own configuration and token folder.
mkdir -p tokens
printf "directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n" "$PWD" > softhsm2.conf
export SOFTHSM2_CONF=$PWD/softhsm2.conf
token() { softhsm2-util --init-token --free --label "$1" --pin "$2" --so-pin "$3" >/dev/null; }
# put <token uri> <pin> <name> <id> [nokey]
put() {
  local args=(--provider "$MODULE" --login --set-pin "$2")
  if [ "${5:-}" != nokey ]; then
    p11tool "${args[@]}" --write --load-privkey "$3.key" --label "$3" --id "$4" "$1" >/dev/null
    p11tool "${args[@]}" --write --load-pubkey "$3.pub" --label "$3" --id "$4" "$1" >/dev/null
  fi
  p11tool "${args[@]}" --write --load-certificate "$3.pem" --label "$3" --id "$4" "$1" >/dev/null
}
token "IVY Test" 1234 5678
put "pkcs11:token=IVY%20Test" 1234 tokrsa 01
put "pkcs11:token=IVY%20Test" 1234 tokec 02
put "pkcs11:token=IVY%20Test" 1234 nokey 03 nokey
token "IVY Change" 1111 2222
put "pkcs11:token=IVY%20Change" 1111 change 01
# Signed with while its login is kept; "added" is written to it by a test.
token "IVY Kept" 2468 1357
put "pkcs11:token=IVY%20Kept" 2468 kept 01

# PKCS#12 files, one folder per case.
mkdir -p p12 p12enc p12bad p12legacy p12two empty
# Certificates readable without the password, the key under it.
openssl pkcs12 -export -inkey alice.key -in alice.pem -certfile ca.pem -name alice -certpbe NONE \
  -passout pass:alicepass -out p12/alice.p12
cp p12/alice.p12 p12two/alice.p12
openssl pkcs12 -export -inkey carol.key -in carol.pem -name carol -certpbe NONE \
  -passout pass:carolpass -out p12two/carol.pfx
# Everything under the password (the usual export).
openssl pkcs12 -export -inkey bob.key -in bob.pem -name bob -passout pass:bobpass -out p12enc/bob.p12
# A damaged file and one protected with algorithms this system does not open.
head -c 300 p12/alice.p12 > p12bad/damaged.p12
openssl pkcs12 -export -legacy -inkey carol.key -in carol.pem -name carol -passout pass:carolpass \
  -out p12legacy/legacy.p12 2>/dev/null
