#!/usr/bin/env bash
# Configures and builds into build/ the Release binary, the unit tests and the benchmark programs,
# or only the targets named as arguments (scripts/build.sh ovaro-gateway-helper).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs" ${1:+--target "$@"}
