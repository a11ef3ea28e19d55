#!/bin/sh
# Installs the dependencies, builds everything in the normal build, then runs
# the demo: the session driver (the protocol library) presents synthetic
# video and audio to the test receiver on loopback for a few seconds.
#
#   DEMO_SECONDS   how long the driver streams (default 3)
#   DEMO_SCENARIO  the receiver's scenario (default normal; see
#                  build/default/tests/support/vexaro-test-receiver -h)
#   DEMO_DRIVER_ARGS  more arguments for the driver, e.g. "-f clip.264"
#
# Exits non-zero when the build fails or the receiver got no frames.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 4)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" >/dev/null
echo "== built into build/default"

BIN=build/default/tests/support
PKI=build/default/demo-pki
if [ ! -x "$BIN/vexaro-test-receiver" ] || [ ! -x "$BIN/vexaro-session-driver" ]; then
    echo "== the demo programs were not built (KIVO_BUILD_TESTS is off?)" >&2
    exit 1
fi
sh tests/support/make_test_pki.sh "$PKI"
echo "== demo: session driver -> test receiver on 127.0.0.1 (scenario ${DEMO_SCENARIO:-normal})"
DRIVER_ARGS="${DEMO_DRIVER_ARGS:-}" sh tests/support/run_demo_pair.sh "$BIN/vexaro-test-receiver" "$BIN/vexaro-session-driver" "$PKI" \
    "${DEMO_SECONDS:-3}" "${DEMO_SCENARIO:-normal}"
