#!/bin/sh
# Installs the dependencies and builds everything in the normal build.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 4)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" >/dev/null
echo "== built into build/default"
