# Sourced by the demo scripts (run_demo_pair.sh, run_kivo_demo.sh).
#
#   demo_settings DIR PKI_DIR [TOKEN]
#
# Copies the test PKI into DIR/pki and writes DIR/protocol.json with fresh
# handshake secrets for both ends (the device's members and the receiver's
# certificate and key), its paths relative to the file, so KIVO_ROOT never
# applies to them; with TOKEN also the device's "access_token". Everything is
# readable by its owner only.
DEMO_PKI_FILES="root-ca.pem device.pem device.key receiver.pem receiver.key dh2048.pem"

demo_check_pki() {
    for f in $DEMO_PKI_FILES; do
        [ -r "$1/$f" ] || { echo "$0: $1/$f is missing (run make_test_pki.sh)" >&2; exit 2; }
    done
}

demo_settings() {
    mkdir -p "$1/pki"
    for f in $DEMO_PKI_FILES; do
        cp "$2/$f" "$1/pki/$f"
    done
    chmod 600 "$1"/pki/*
    token_line=""
    [ -z "${3:-}" ] || token_line=",
  \"access_token\": \"$3\""
    (
        umask 077
        cat >"$1/protocol.json" <<SETTINGS
{
  "handshake_key": "$(openssl rand -hex 32)",
  "handshake_iv": "$(openssl rand -hex 16)",
  "checksum_salt": "$(openssl rand -hex 18)",
  "root_ca": "pki/root-ca.pem",
  "client_cert": "pki/device.pem",
  "client_key": "pki/device.key",
  "client_key_passphrase": "",
  "dh_params": "pki/dh2048.pem",
  "receiver_cert": "pki/receiver.pem",
  "receiver_key": "pki/receiver.key"$token_line
}
SETTINGS
    )
}
