#!/bin/sh
# Installs what is missing, cross-builds the tree for aarch64 (build/aarch64)
# and runs its tests under qemu user-mode emulation. Tools the tests start
# (openssl at build time, ip, sh) are the host's; only the test binaries are
# emulated.
# Usage: scripts/run-cross-tests.sh
#
# The aarch64 test preset selects the labels unit, net and netns (netns needs
# root, as on the host) and leaves to the host builds:
# - tests that set IP_MULTICAST_IF (multicast sockets, SSDP discovery):
#   qemu-user 7.2 answers that option with ENOPROTOOPT, the device's kernel
#   does not;
# - the demo pair, whose script starts the built programs itself and so
#   cannot run aarch64 ones.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh --cross arm64

jobs="$(nproc 2>/dev/null || echo 4)"

echo "== aarch64: configure and build"
cmake --preset aarch64 -DKIVO_WERROR=ON >/dev/null
cmake --build --preset aarch64 -j "$jobs" >/dev/null
echo "== aarch64: tests under qemu"
ctest --preset aarch64 -j "$jobs" --no-tests=error
echo "== aarch64 tests passed"
