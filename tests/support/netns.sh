#!/bin/sh
# Two private network namespaces joined by a veth pair, so that interface,
# multicast and broadcast tests never touch the host's interfaces.
#
#   netns.sh up NAME     creates NAME-a and NAME-b
#   netns.sh down NAME   removes them (their interfaces go with them)
#
# NAME-a: va 10.201.0.1/24 and 10.201.1.1/24 with broadcast, MAC 02:ab:cd:00:00:01;
#         xa and xb (a pair, left down) without IPv4;
#         lobby and ipsec0 with IPv4 and broadcast (names that are never listed).
# NAME-b: vb 10.201.0.2/24 with broadcast, the peer of va.
# KIVO_NETNS_UNAVAILABLE set: fail as a host without namespace support would.
set -eu

usage() {
    echo "usage: $0 up|down NAME" >&2
    exit 2
}

[ $# -eq 2 ] || usage
name=$2
case $name in
    *[!A-Za-z0-9_-]* | "") usage ;;
esac
a="$name-a"
b="$name-b"

remove() {
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
}

case $1 in
up)
    if [ -n "${KIVO_NETNS_UNAVAILABLE:-}" ]; then
        echo "network namespaces disabled by KIVO_NETNS_UNAVAILABLE" >&2
        exit 1
    fi
    trap remove EXIT
    ip netns add "$a"
    ip netns add "$b"
    ip -n "$a" link set lo up
    ip -n "$b" link set lo up

    ip -n "$a" link add va type veth peer name vb netns "$b"
    ip -n "$a" link set va address 02:ab:cd:00:00:01
    ip -n "$a" addr add 10.201.0.1/24 brd + dev va
    ip -n "$a" addr add 10.201.1.1/24 brd + dev va
    ip -n "$b" addr add 10.201.0.2/24 brd + dev vb
    ip -n "$a" link set va up
    ip -n "$b" link set vb up

    ip -n "$a" link add xa type veth peer name xb
    ip -n "$a" link add lobby type veth peer name ipsec0
    ip -n "$a" addr add 10.203.0.1/24 brd + dev lobby
    ip -n "$a" addr add 10.204.0.1/24 brd + dev ipsec0
    trap - EXIT
    ;;
down)
    remove
    ;;
*)
    usage
    ;;
esac
