#!/bin/sh
# Installs the Debian packages the build and the tests need. Idempotent:
# apt-get update runs only when something is missing.
#
#   scripts/install-deps.sh               host build
#   scripts/install-deps.sh --cross arm64 host build plus the aarch64 cross
#                                         build and qemu to run its tests
set -eu

# One package a line, so additions merge cleanly.
# Libraries the build links: installed for the host and, with --cross, also
# for the target architecture (the same names with ":<arch>").
LIBS="
libssl-dev
libcrypto++-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
libdbus-1-dev
libcurl4-openssl-dev
libjansson-dev
libjpeg62-turbo-dev
libjpeg-dev
libx264-dev
libyuv-dev
"
# Host tools of the build and the tests (also used natively under qemu), and
# architecture-independent packages (rapidjson-dev is headers only).
TOOLS="
g++
cmake
make
pkg-config
rapidjson-dev
openssl
dbus-daemon
dbus-bin
ffmpeg
iproute2
clang
libclang-rt-14-dev
binutils
sed
"

CROSS=""
case $# in
0) ;;
2)
    [ "$1" = "--cross" ] && [ "$2" = "arm64" ] || {
        echo "usage: $0 [--cross arm64]" >&2
        exit 2
    }
    CROSS=$2
    ;;
*)
    echo "usage: $0 [--cross arm64]" >&2
    exit 2
    ;;
esac

PACKAGES="$TOOLS $LIBS"
if [ -n "$CROSS" ]; then
    PACKAGES="$PACKAGES crossbuild-essential-$CROSS qemu-user-static"
    for lib in $LIBS; do
        PACKAGES="$PACKAGES $lib:$CROSS"
    done
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

add_arch=""
if [ -n "$CROSS" ] && ! dpkg --print-foreign-architectures | grep -qx "$CROSS"; then
    add_arch=$CROSS
fi

if [ -z "$missing" ] && [ -z "$add_arch" ]; then
    echo "install-deps: all packages present"
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

if [ -n "$add_arch" ]; then
    echo "install-deps: adding architecture $add_arch"
    $SUDO dpkg --add-architecture "$add_arch"
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
echo "install-deps: done"
