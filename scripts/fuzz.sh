#!/bin/bash
# Builds the fuzz preset (build/fuzz) and runs every libFuzzer target that
# build/fuzz/fuzz-targets.txt lists, FUZZ_JOBS at a time, each on a scratch
# copy of its corpus (libFuzzer writes into the corpus it runs on).
#
# Usage: scripts/fuzz.sh [--check] SECONDS [TARGET...]
#   SECONDS  how long each target runs
#   TARGET   names to run (default: every listed target)
#   --check  only look for faults (CI): the corpora in the tree stay as they are
# Without --check the inputs of a run that add coverage are merged with
# -merge=1 into a scratch copy of the corpus, and the FUZZ_MERGE_MAX_FILES
# smallest of them (at most FUZZ_MERGE_MAX_BYTES bytes each) are copied into
# tests/fuzz/corpus/<name>/ for review with git status.
#
# A crash, leak, sanitizer report or an input slower than FUZZ_INPUT_TIMEOUT
# seconds fails the run; the reproducer stays in build/fuzz/findings/<name>/
# and the output in build/fuzz/logs/<name>.log. Replay one with
#   build/fuzz/tests/fuzz/fuzz_<name> build/fuzz/findings/<name>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi
seconds="${1:-}"
case "$seconds" in
    ''|*[!0-9]*) echo "usage: $0 [--check] SECONDS [TARGET...]" >&2; exit 2 ;;
esac
shift
wanted=("$@")
parallel="${FUZZ_JOBS:-4}"
input_timeout="${FUZZ_INPUT_TIMEOUT:-10}"
merge_max="${FUZZ_MERGE_MAX_BYTES:-4096}"
merge_files="${FUZZ_MERGE_MAX_FILES:-20}"

scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 4)"
echo "== fuzz: configure and build"
cmake --preset fuzz -DKIVO_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

out=build/fuzz
list="$out/fuzz-targets.txt"
mkdir -p "$out/logs" "$out/findings" "$out/work"

# One target: run, then (unless --check) merge. Writes its summary line to
# work/<name>/result and returns non-zero on a finding.
run_target() {
    local name="$1" program="$2" corpus="$3" dict="$4"
    local work="$out/work/$name" log="$out/logs/$name.log" findings="$out/findings/$name"
    rm -rf "$work" "$findings"
    mkdir -p "$work/corpus" "$findings"
    cp -p "$corpus"/* "$work/corpus/" 2>/dev/null || true
    local args=(-max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048
                -print_final_stats=1 -artifact_prefix="$findings/")
    [ -n "$dict" ] && args+=(-dict="$dict")
    local status=0
    "$program" "${args[@]}" "$work/corpus" >"$log" 2>&1 || status=$?

    local done_line execs cov ft
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    cov="$(echo "$done_line" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')"
    ft="$(echo "$done_line" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')"
    local verdict="ok"
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
        verdict="FINDING (exit $status): $(ls "$findings" | tr '\n' ' ')"
        status=1
    elif [ "$check" -eq 0 ]; then
        mkdir -p "$work/merged"
        cp -p "$corpus"/* "$work/merged/" 2>/dev/null || true
        "$program" -merge=1 "${args[@]:1}" "$work/merged" "$work/corpus" >>"$log" 2>&1
        # The smallest new inputs first, a few per run, so that the corpora
        # in the tree stay small.
        local added=0 size f
        while read -r size f; do
            [ "$added" -lt "$merge_files" ] || break
            [ "$size" -le "$merge_max" ] || break
            cp "$f" "$corpus/"
            added=$((added + 1))
        done < <(for f in "$work/merged"/*; do
                     [ -e "$corpus/$(basename "$f")" ] || echo "$(stat -c %s "$f") $f"
                 done | sort -n)
        verdict="ok, $added new corpus inputs"
    fi
    printf '%-20s execs %-10s cov %-6s ft %-7s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$verdict" \
        >"$work/result"
    return "$status"
}

names=()
echo "== fuzz: ${seconds} s per target, $parallel at a time$([ "$check" -eq 1 ] && echo ', check only')"
while IFS=$'\t' read -r name program corpus dict; do
    [ -n "$name" ] || continue
    if [ "${#wanted[@]}" -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
    names+=("$name")
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run_target "$name" "$program" "$corpus" "$dict" &
done <"$list"
wait || true

if [ "${#names[@]}" -eq 0 ]; then
    echo "no fuzz targets to run" >&2
    exit 2
fi
failed=0
for name in "${names[@]}"; do
    result="$out/work/$name/result"
    if [ -f "$result" ]; then
        cat "$result"
        grep -q FINDING "$result" && failed=1
    else
        echo "$name: no result (see $out/logs/$name.log)"
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "== fuzz: findings; reproducers in $out/findings/, logs in $out/logs/" >&2
    exit 1
fi
echo "== fuzz: no findings"
