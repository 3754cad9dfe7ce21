#!/bin/sh
# Soak run: many lists against a loopback server that injects faults into a small share of the
# lines, once on an ASan + UBSan build and once on a TSan build, each checked line by line.
# Usage: scripts/soak.sh [asan|tsan|both]   (default both)
# Environment: URLS (200000 under ASan, 20000 under TSan), LISTS (50), FAULTS (percent, 1),
# REQS (-r, 64), PAGES (-p, 8), TIMEOUT (-t, 5), KEEP=1 keeps the work directory.
# For each build it prints the line outcomes per kind of fault, the summary against the
# archives and the log, sanitizer reports and the descriptors open at start and at exit,
# and ends with status 1 when any check fails.
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
which="${1:-both}"
lists="${LISTS:-50}"
faults="${FAULTS:-1}"
reqs="${REQS:-64}"
pages="${PAGES:-8}"
timeout="${TIMEOUT:-5}"
jobs="${JOBS:-8}"

# The server and the descriptor probe come from a plain build: a sanitized server would only
# slow the run and report on itself.
cmake -S "$top" -B "$top/build-soak" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-soak" -j "$jobs" --target fault_server fd_probe >/dev/null
server="$top/build-soak/tests/tools/fault_server"
probe="$top/build-soak/tests/tools/libfd_probe.so"

status=0
soak() {  # soak <asan|tsan> <sanitizer> <urls>
  kind="$1"
  build="$top/build-soak-$kind"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGETROVE_SANITIZE="$2" \
    -DPAGETROVE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target pagetrove >/dev/null

  work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-soak-$kind-XXXXXX")"
  mkdir "$work/run"
  # The server runs until its standard input closes: a pipe held by this shell.
  mkfifo "$work/server-in"
  "$server" $(( timeout * 1000 + 2000 )) < "$work/server-in" > "$work/server-port" 2>"$work/server-err" &
  server_pid=$!
  exec 9>"$work/server-in"
  while [ ! -s "$work/server-port" ]; do sleep 0.1; done
  port="$(cat "$work/server-port")"

  python3 "$top/scripts/soak_check.py" make "$work/run" "$port" "$3" "$lists" "$faults"
  echo "== $kind: $3 URLs over $lists lists, $faults% faults, -p $pages -r $reqs -t $timeout"
  start=$(date +%s)
  run_status=0
  ( cd "$work/run" && env LD_PRELOAD="$probe" FD_PROBE_OUT="$work/fds" \
      ASAN_OPTIONS="verify_asan_link_order=0:log_path=$work/sanitizer:detect_leaks=1" \
      UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/sanitizer" \
      TSAN_OPTIONS="log_path=$work/sanitizer:halt_on_error=0" \
      "$build/pagetrove" -q -p "$pages" -r "$reqs" -t "$timeout" > "$work/stdout" 2> "$work/stderr" 9>&- ) || run_status=$?
  echo "pagetrove exited with status $run_status after $(( $(date +%s) - start )) s"
  exec 9>&-
  wait "$server_pid" || true

  if python3 "$top/scripts/soak_check.py" check "$work/run" "$work" "$run_status"; then :; else status=1; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}

case "$which" in
  asan|both) soak asan address "${URLS:-200000}" ;;
esac
case "$which" in
  tsan|both) soak tsan thread "${URLS:-20000}" ;;
esac
exit $status
