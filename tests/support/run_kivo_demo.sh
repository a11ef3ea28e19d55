#!/bin/sh
# Runs the device's program Kivo against the test receiver on loopback, on a
# private session bus, in a temporary device root, and judges the run.
#
#   run_kivo_demo.sh RECEIVER KIVO PKI_DIR [SECONDS]
#
# RECEIVER: the vexaro-test-receiver program; KIVO: the Kivo program; PKI_DIR:
# a directory made by make_test_pki.sh; SECONDS: how long Kivo presents
# (default 3). The device root gets the PKI and settings at
# $KIVO_ROOT/etc/vexaro/protocol.json with a fresh access token, which the
# receiver checks as the login's PIN. The receiver plays a moderator that
# grants presenting ("unlock"), so `Kivo -A 1` presents the media-kit
# stand-in's synthetic 1920x1080 screen. After SECONDS of presenting Kivo gets
# SIGINT and must end with status 0; then ffprobe must read H.264 at
# 1920x1080 with about 30 frames a second (FRAME_TOLERANCE_PERCENT, default
# 50, either way), and the bus must have carried the states 8 (InitialFinish)
# and 0 (Start). VIDEO_OUT, when set, keeps the received video in that file.
set -eu

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    echo "usage: $0 RECEIVER KIVO PKI_DIR [SECONDS]" >&2
    exit 2
fi
# Everything below runs on a bus of its own.
if [ -z "${KIVO_DEMO_PRIVATE_BUS:-}" ]; then
    KIVO_DEMO_PRIVATE_BUS=1 exec dbus-run-session -- sh "$0" "$@"
fi
RECEIVER=$1
KIVO=$2
PKI=$3
SECONDS_TO_PRESENT=${4:-3}
TOLERANCE=${FRAME_TOLERANCE_PERCENT:-50}
FPS=30
START_WAIT_TENTHS=600
EXIT_WAIT_TENTHS=150
RECEIVER_LIMIT=$((SECONDS_TO_PRESENT + 120))

. "$(dirname "$0")/demo_settings.sh"
demo_check_pki "$PKI"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivo-demo.XXXXXX")
RPID=""
KPID=""
MPID=""
stop_child() {
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}
cleanup() {
    stop_child "$KPID"
    stop_child "$RPID"
    stop_child "$MPID"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ROOT="$WORK/root"
mkdir -p "$ROOT/tmp" "$ROOT/userdata"
# 32 hex digits: letters and digits, as the token must be.
TOKEN=$(openssl rand -hex 16)
demo_settings "$ROOT/etc/vexaro" "$PKI" "$TOKEN"
SETTINGS="$ROOT/etc/vexaro/protocol.json"

dbus-monitor --session "type='signal',interface='com.quorvalen.tessivo.wps',member='state'" \
    >"$WORK/bus.log" 2>&1 &
MPID=$!

VIDEO="${VIDEO_OUT:-$WORK/received.h264}"
"$RECEIVER" -a 127.0.0.1 -p 0 --port-file "$WORK/port" -s "$SETTINGS" --pin "$TOKEN" --scenario unlock \
    -t "$RECEIVER_LIMIT" -o "$VIDEO" >"$WORK/receiver.log" 2>&1 &
RPID=$!

fail() {
    echo "== FAILED: $*"
    echo "== Kivo's output"
    cat "$WORK/kivo.log" 2>/dev/null || true
    echo "== test receiver"
    cat "$WORK/receiver.log" 2>/dev/null || true
    exit 1
}

n=0
while [ ! -s "$WORK/port" ]; do
    if ! kill -0 "$RPID" 2>/dev/null || [ $n -ge $START_WAIT_TENTHS ]; then fail "the receiver did not start"; fi
    sleep 0.1
    n=$((n + 1))
done
PORT=$(cat "$WORK/port")

# The bus's states so far, one number a line.
states() {
    sed -n 's/^ *int32 \([0-9-]*\).*/\1/p' "$WORK/bus.log"
}

KIVO_ROOT="$ROOT" "$KIVO" -L "127.0.0.1:$PORT" -A 1 >"$WORK/kivo.log" 2>&1 &
KPID=$!
echo "== Kivo -L 127.0.0.1:$PORT -A 1 (device root $ROOT)"

# Presenting has begun once the bus carried state 0, start-up has ended with
# state 8 (the receiver's unlock may come first).
seen() {
    states | grep -qx "$1"
}
n=0
until seen 8 && seen 0; do
    if ! kill -0 "$KPID" 2>/dev/null || [ $n -ge $START_WAIT_TENTHS ]; then
        wait "$KPID" 2>/dev/null && rc=0 || rc=$?
        KPID=""
        fail "Kivo did not start presenting (states: $(states | tr '\n' ' '), exit ${rc:-running})"
    fi
    sleep 0.1
    n=$((n + 1))
done
STARTED=$(date +%s.%N)
echo "== presenting; SIGINT in $SECONDS_TO_PRESENT s"
sleep "$SECONDS_TO_PRESENT"
kill -INT "$KPID"
STOPPED=$(date +%s.%N)
set +e
wait "$KPID"
KIVO_RC=$?
set -e
KPID=""

# The receiver ends by itself once the device's session closed.
n=0
while kill -0 "$RPID" 2>/dev/null && [ $n -lt $EXIT_WAIT_TENTHS ]; do
    sleep 0.1
    n=$((n + 1))
done
kill -TERM "$RPID" 2>/dev/null || true
wait "$RPID" 2>/dev/null || true
RPID=""
sleep 0.2
stop_child "$MPID"
MPID=""

SUMMARY=$(grep -o 'SUMMARY .*' "$WORK/receiver.log" | tail -n 1 || true)
STATES=$(states | tr '\n' ' ')
echo "== receiver: ${SUMMARY:-no summary}"
echo "== device states on the bus: $STATES"
echo "== Kivo ended with $KIVO_RC"

[ "$KIVO_RC" -eq 0 ] || fail "Kivo ended with $KIVO_RC after SIGINT"
[ -n "$SUMMARY" ] || fail "the receiver printed no summary"
case " $STATES" in *" 8 "*) ;; *) fail "no state 8 (InitialFinish) on the bus" ;; esac
case " $STATES" in *" 0 "*) ;; *) fail "no state 0 (Start) on the bus" ;; esac
[ -s "$VIDEO" ] || fail "no video was received"

PROBE=$(ffprobe -v error -f h264 -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 "$VIDEO" \
    2>"$WORK/ffprobe.log")
# The file holds the data packets only; the decoder's complaints about what
# comes before the first parameter sets are counted, not shown.
COMPLAINTS=$(grep -c . "$WORK/ffprobe.log" || true)
field() {
    printf '%s\n' "$PROBE" | sed -n "s/^$1=//p" | head -n 1
}
FRAMES=$(field nb_read_frames)
# Frames expected over the presenting time, and the band around them.
EXPECTED=$(awk -v a="$STARTED" -v b="$STOPPED" -v f="$FPS" 'BEGIN { printf "%d", (b - a) * f }')
LOW=$((EXPECTED * (100 - TOLERANCE) / 100))
HIGH=$((EXPECTED * (100 + TOLERANCE) / 100 + FPS))
echo "== ffprobe: $(printf '%s' "$PROBE" | tr '\n' ' ')(expected about $EXPECTED frames, $LOW to $HIGH;" \
    "$COMPLAINTS decoder lines)"
[ "$(field codec_name)" = "h264" ] || fail "the video is not H.264"
[ "$(field width)x$(field height)" = "1920x1080" ] || fail "the video is not 1920x1080"
[ "${FRAMES:-0}" -ge "$LOW" ] && [ "${FRAMES:-0}" -le "$HIGH" ] ||
    fail "$FRAMES frames, outside $LOW to $HIGH"
echo "== ok: Kivo presented $FRAMES frames at 1920x1080 and quit with 0"
