#!/bin/sh
# Installs the Debian packages the build and the tests need. Idempotent:
# apt-get update runs only when something is missing.
set -eu

PACKAGES="g++ cmake make pkg-config libssl-dev libcrypto++-dev rapidjson-dev \
libgtest-dev libgmock-dev libbenchmark-dev openssl"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "install-deps: all packages present"
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
echo "install-deps: done"
