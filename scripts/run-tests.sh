#!/bin/sh
# Installs what is missing, builds and runs every test.
# Usage: scripts/run-tests.sh [preset ...]   (presets: default, asan, tsan; default: asan tsan)
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh

presets="${*:-asan tsan}"
jobs="$(nproc 2>/dev/null || echo 4)"

for preset in $presets; do
    echo "== $preset: configure and build"
    cmake --preset "$preset" -DKIVO_WERROR=ON >/dev/null
    cmake --build --preset "$preset" -j "$jobs" >/dev/null
    echo "== $preset: tests"
    ctest --preset "$preset" -j "$jobs" --no-tests=error
done
echo "== all tests passed ($presets)"
