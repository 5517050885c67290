#!/usr/bin/env bash
# Mints a throwaway CA and server certificates into DIR:
#   ca.pem/ca.key            the test CA
#   localhost.pem/.key       server certificate for localhost, 127.0.0.1 and ::1 (and EXTRA_SAN,
#                            as "IP:198.18.0.1"), signed by the CA
#   other-host.pem/.key      signed by the CA, but for another host name
#   stranger.pem/.key        for localhost, signed by a CA nobody trusts
set -euo pipefail
dir=${1:?usage: mint-pki.sh DIR [EXTRA_SAN]}
extra=${2:+,$2}
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() { # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() { # name ca san
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=${3%%,*}" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 2 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "Quillmoth Test CA"
ca stranger-ca "Unknown Test CA"
leaf localhost ca "DNS:localhost,IP:127.0.0.1,IP:::1$extra"
leaf other-host ca "DNS:other.example"
leaf stranger stranger-ca "DNS:localhost,IP:127.0.0.1"
