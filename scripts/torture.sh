#!/bin/sh
# Torture run: kills pagetrove at random moments in a working directory of mixed lists and the
# user's own files, checks the state at each kill and after a rerun (scripts/torture.py).
# Usage: scripts/torture.sh [rounds] [rounds with two runs at once]   (default 200 50)
# Environment: BUILD (build-torture), SANITIZE (address | thread | empty), SEED, KEEP=1.
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/${BUILD:-build-torture}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGETROVE_SANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$build" --target pagetrove fault_server >/dev/null
exec python3 "$top/scripts/torture.py" --pagetrove "$build/pagetrove" --server "$build/tests/tools/fault_server" \
  --rounds "${1:-200}" --together "${2:-50}" ${SEED:+--seed "$SEED"} ${KEEP:+--keep}
