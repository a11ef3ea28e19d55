#!/bin/sh
# Builds the certificates and keys the TLS tests run against, into the
# directory given as $1. Idempotent: an existing complete set is kept.
#
#   root-ca.pem                  trusted test root (RSA 2048)
#   receiver.pem / .key          receiver leaf under the root (127.0.0.1, localhost)
#   device.pem / .key            device client certificate under the root
#   device-enc.key, device-enc.pass   the same key under a pass phrase
#   foreign-ca.pem, foreign-receiver-chain.pem / .key   receiver under an untrusted root
#   selfsigned-receiver.pem / .key     self-signed receiver
#   deep-receiver-chain.pem / .key     root -> int -> int -> leaf, served with its chain
#   dh2048.pem                   DH parameters accepted at security level 2
#   dh1024.pem                   DH parameters refused at security level 2
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTPUT_DIR" >&2
    exit 2
fi

OUT=$1
VERSION=3
STAMP="$OUT/.complete"

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$VERSION" ]; then
    touch "$STAMP"
    exit 0
fi

mkdir -p "$OUT"
WORK=$(mktemp -d "$OUT/.work-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

# Own config so the system's openssl.cnf defaults never leak into the set.
CNF="$WORK/pki.cnf"
cat >"$CNF" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
[v3_server_self]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
[v3_client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
EOF

ossl() {
    openssl "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
}

serial() {
    openssl rand -hex 8
}

key() {
    ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/$1.key"
}

# root NAME CN
root() {
    key "$1"
    ossl req -config "$CNF" -new -x509 -key "$WORK/$1.key" -out "$WORK/$1.pem" \
        -days 3650 -sha256 -subj "/O=Kivo Test/CN=$2" -extensions v3_ca -set_serial "0x$(serial)"
}

# signed NAME CN ISSUER EXTENSIONS
signed() {
    key "$1"
    ossl req -config "$CNF" -new -key "$WORK/$1.key" -out "$WORK/$1.csr" -subj "/O=Kivo Test/CN=$2"
    ossl x509 -req -in "$WORK/$1.csr" -CA "$WORK/$3.pem" -CAkey "$WORK/$3.key" \
        -set_serial "0x$(serial)" -days 3650 -sha256 -extfile "$CNF" -extensions "$4" \
        -out "$WORK/$1.pem"
}

root root-ca "Kivo Test Root CA"
signed receiver 127.0.0.1 root-ca v3_server
signed device kivo-test-device root-ca v3_client

printf '%s' "kivo-test-pass-phrase" >"$WORK/device-enc.pass"
ossl pkey -in "$WORK/device.key" -aes256 -passout "file:$WORK/device-enc.pass" -out "$WORK/device-enc.key"

root foreign-ca "Kivo Foreign CA"
signed foreign-receiver 127.0.0.1 foreign-ca v3_server
cat "$WORK/foreign-receiver.pem" "$WORK/foreign-ca.pem" >"$WORK/foreign-receiver-chain.pem"

key selfsigned-receiver
ossl req -config "$CNF" -new -x509 -key "$WORK/selfsigned-receiver.key" -out "$WORK/selfsigned-receiver.pem" \
    -days 3650 -sha256 -subj "/O=Kivo Test/CN=127.0.0.1" -extensions v3_server_self -set_serial "0x$(serial)"

signed deep-int1 "Kivo Test Intermediate 1" root-ca v3_ca
signed deep-int2 "Kivo Test Intermediate 2" deep-int1 v3_ca
signed deep-receiver 127.0.0.1 deep-int2 v3_server
cat "$WORK/deep-receiver.pem" "$WORK/deep-int2.pem" "$WORK/deep-int1.pem" >"$WORK/deep-receiver-chain.pem"

# The named 2048-bit group is instant; the 1024-bit set is small enough to make.
if [ -f "$OUT/dh2048.pem" ]; then cp "$OUT/dh2048.pem" "$WORK/dh2048.pem"; else
    ossl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$WORK/dh2048.pem"
fi
if [ -f "$OUT/dh1024.pem" ]; then cp "$OUT/dh1024.pem" "$WORK/dh1024.pem"; else
    ossl dhparam -out "$WORK/dh1024.pem" 1024
fi

for f in root-ca.pem receiver.pem receiver.key device.pem device.key device-enc.key device-enc.pass \
    foreign-ca.pem foreign-receiver-chain.pem foreign-receiver.key \
    selfsigned-receiver.pem selfsigned-receiver.key \
    deep-receiver-chain.pem deep-receiver.key dh2048.pem dh1024.pem; do
    mv -f "$WORK/$f" "$OUT/$f"
done
chmod 600 "$OUT"/*.key "$OUT/device-enc.pass"
echo "$VERSION" >"$STAMP"
