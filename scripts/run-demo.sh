#!/bin/sh
# Installs the dependencies, builds everything in the normal build, then runs
# the demo: the device's program Kivo presents the media-kit stand-in's
# synthetic screen to the test receiver on loopback, on a private session bus,
# for a few seconds, and quits on SIGINT; the received video is checked with
# ffprobe and the device states on the bus.
#
#   DEMO_SECONDS   how long Kivo presents (default 3)
#   DEMO_MODE      kivo (default) or driver: the older demo, the protocol
#                  library's session driver against the receiver
#   DEMO_SCENARIO  driver mode: the receiver's scenario (default normal; see
#                  build/default/tests/support/vexaro-test-receiver -h)
#   DEMO_DRIVER_ARGS  driver mode: more arguments for the driver, e.g. "-f clip.264"
#
# Exits non-zero when the build fails or the run's checks fail.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 4)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" >/dev/null
echo "== built into build/default"

BIN=build/default/tests/support
KIVO=build/default/app/control/Kivo
PKI=build/default/demo-pki
if [ ! -x "$BIN/vexaro-test-receiver" ] || [ ! -x "$BIN/vexaro-session-driver" ]; then
    echo "== the demo programs were not built (KIVO_BUILD_TESTS is off?)" >&2
    exit 1
fi
sh tests/support/make_test_pki.sh "$PKI"
case ${DEMO_MODE:-kivo} in
kivo)
    echo "== demo: Kivo -> test receiver on 127.0.0.1"
    sh tests/support/run_kivo_demo.sh "$BIN/vexaro-test-receiver" "$KIVO" "$PKI" "${DEMO_SECONDS:-3}"
    ;;
driver)
    echo "== demo: session driver -> test receiver on 127.0.0.1 (scenario ${DEMO_SCENARIO:-normal})"
    DRIVER_ARGS="${DEMO_DRIVER_ARGS:-}" sh tests/support/run_demo_pair.sh "$BIN/vexaro-test-receiver" \
        "$BIN/vexaro-session-driver" "$PKI" "${DEMO_SECONDS:-3}" "${DEMO_SCENARIO:-normal}"
    ;;
*)
    echo "DEMO_MODE must be kivo or driver" >&2
    exit 2
    ;;
esac
