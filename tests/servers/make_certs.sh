#!/bin/sh
# Issues the test certificates into directory $1: a CA, a server certificate
# from it for httpbin.org / localhost / 127.0.0.1, one from it for another
# name, a self-signed one nobody trusts, and a hashed CA directory.
set -eu
cd "$1"
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

openssl req -x509 $curve -keyout ca.key -out ca.pem -days 3 \
  -subj "/CN=linefunnel test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() {
  openssl req $curve -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
issue server "DNS:httpbin.org,DNS:localhost,IP:127.0.0.1"
issue wrongname "DNS:example.com"

openssl req -x509 $curve -keyout self.key -out self.pem -days 2 -subj "/CN=httpbin.org" \
  -addext "subjectAltName=DNS:httpbin.org,DNS:localhost,IP:127.0.0.1" 2>/dev/null

mkdir -p cadir
cp ca.pem cadir/
openssl rehash cadir 2>/dev/null || c_rehash cadir >/dev/null
