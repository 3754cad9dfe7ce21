#!/bin/sh
# Builds and runs the whole test suite. Usage: scripts/test.sh [build-dir] [cmake options...]
# Example: scripts/test.sh build-asan -DPAGETROVE_SANITIZE=address
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
build="${1:-build}"
[ $# -gt 0 ] && shift
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$@" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$(nproc)"
