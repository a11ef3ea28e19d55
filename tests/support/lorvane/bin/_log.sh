# Sourced by the fake tools: appends "<tool> [arg]..." to $KIVO_ROOT/tools.log.
fake_log() {
    {
        printf '%s' "$(basename "$0")"
        for a in "$@"; do printf ' [%s]' "$a"; done
        printf '\n'
    } >>"${KIVO_ROOT:?}/tools.log"
}
