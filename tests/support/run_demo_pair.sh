#!/bin/sh
# Runs the session driver (the library) against the test receiver on
# loopback with fresh random settings, prints both sides and judges the run.
#
#   run_demo_pair.sh RECEIVER DRIVER PKI_DIR [SECONDS] [SCENARIO]
#
# RECEIVER, DRIVER: the vexaro-test-receiver and vexaro-session-driver
# programs; PKI_DIR: a directory made by make_test_pki.sh; SECONDS: how long
# the driver streams (default 3); SCENARIO: the receiver's scenario (default
# normal). DRIVER_ARGS, when set, adds arguments to the driver (split at
# spaces), e.g. "-f clip.264 -W 320 -H 240"; VIDEO_OUT, when set, keeps the
# video payload the receiver got in that file. Exits 0 when the run went as the
# scenario expects; the scenarios that stream need frames at the receiver.
set -eu

if [ $# -lt 3 ] || [ $# -gt 5 ]; then
    echo "usage: $0 RECEIVER DRIVER PKI_DIR [SECONDS] [SCENARIO]" >&2
    exit 2
fi
RECEIVER=$1
DRIVER=$2
PKI=$3
SECONDS_TO_STREAM=${4:-3}
SCENARIO=${5:-normal}
PIN=2468
# The receiver stops by itself once the device said ByeBye; this only bounds
# a run that goes wrong.
RECEIVER_LIMIT=$((SECONDS_TO_STREAM + 40))
PORT_WAIT_TENTHS=100
EXIT_WAIT_TENTHS=150

. "$(dirname "$0")/demo_settings.sh"
demo_check_pki "$PKI"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexaro-demo.XXXXXX")
RPID=""
cleanup() {
    if [ -n "$RPID" ] && kill -0 "$RPID" 2>/dev/null; then
        kill -TERM "$RPID" 2>/dev/null || true
        wait "$RPID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

demo_settings "$WORK" "$PKI"
SETTINGS="$WORK/protocol.json"

"$RECEIVER" -a 127.0.0.1 -p 0 --port-file "$WORK/port" -s "$SETTINGS" --pin "$PIN" \
    --scenario "$SCENARIO" -t "$RECEIVER_LIMIT" -o "${VIDEO_OUT:-$WORK/received.h264}" >"$WORK/receiver.log" 2>&1 &
RPID=$!

n=0
while [ ! -s "$WORK/port" ]; do
    if ! kill -0 "$RPID" 2>/dev/null || [ $n -ge $PORT_WAIT_TENTHS ]; then
        echo "== the receiver did not start"
        cat "$WORK/receiver.log"
        exit 1
    fi
    sleep 0.1
    n=$((n + 1))
done
PORT=$(cat "$WORK/port")

set +e
# shellcheck disable=SC2086
"$DRIVER" -s "$SETTINGS" -P "$PIN" -d "$SECONDS_TO_STREAM" ${DRIVER_ARGS:-} "127.0.0.1:$PORT" >"$WORK/driver.log" 2>&1
DRIVER_RC=$?
n=0
while kill -0 "$RPID" 2>/dev/null && [ $n -lt $EXIT_WAIT_TENTHS ]; do
    sleep 0.1
    n=$((n + 1))
done
if kill -0 "$RPID" 2>/dev/null; then
    kill -TERM "$RPID" 2>/dev/null
fi
wait "$RPID"
RECEIVER_RC=$?
RPID=""
set -e

echo "== session driver (library), exit $DRIVER_RC"
cat "$WORK/driver.log"
echo "== test receiver, exit $RECEIVER_RC"
cat "$WORK/receiver.log"

SUMMARY=$(grep -o 'SUMMARY .*' "$WORK/receiver.log" | tail -n 1 || true)
DRIVER_SUMMARY=$(grep -o 'DRIVER SUMMARY .*' "$WORK/driver.log" | tail -n 1 || true)
field() {
    printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}
FRAMES=$(field "$SUMMARY" frames)
echo "== summary"
echo "receiver: ${SUMMARY:-none}"
echo "driver:   ${DRIVER_SUMMARY:-none}"

fail() {
    echo "== FAILED: $*"
    exit 1
}
[ -n "$SUMMARY" ] || fail "the receiver printed no summary"
[ "$RECEIVER_RC" -eq 0 ] || fail "the receiver ended with $RECEIVER_RC"
[ "$(field "$SUMMARY" error)" = "none" ] || fail "the receiver saw a protocol fault"
case $SCENARIO in
normal | ack-video | touch)
    [ "$DRIVER_RC" -eq 0 ] || fail "the driver ended with $DRIVER_RC"
    [ "${FRAMES:-0}" -gt 0 ] || fail "no frames were received"
    [ "$(field "$SUMMARY" bye)" = "yes" ] || fail "the device did not say ByeBye"
    ;;
kickout | close)
    [ "${FRAMES:-0}" -gt 0 ] || fail "no frames were received"
    ;;
esac
case $SCENARIO in
ack-video) [ "$(field "$SUMMARY" acks)" -gt 0 ] || fail "no frame was acknowledged" ;;
touch) [ "$(field "$DRIVER_SUMMARY" touches)" -gt 0 ] || fail "no touch reached the driver" ;;
esac
echo "== ok: $SCENARIO, ${FRAMES:-0} frames"
