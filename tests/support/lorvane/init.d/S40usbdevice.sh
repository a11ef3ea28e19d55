#!/bin/sh
# Stand-in for the device's init script of this name: only logs its arguments.
{
    printf '%s' "$(basename "$0")"
    for a in "$@"; do printf ' [%s]' "$a"; done
    printf '\n'
} >>"${KIVO_ROOT:?}/tools.log"
