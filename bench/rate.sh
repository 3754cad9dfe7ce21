#!/bin/sh
# How many pages per second one machine fetches and archives, against the number of lists it
# handles at once: the figure that says when a batch needs more than one machine (docs/SCALING.md).
# A loopback nginx serves the benchmark corpus (20,000 pages of ~8 KiB); a list of LINES lines
# (default 80,000, each page several times under distinct query strings) is dealt into P lists,
# and pagetrove runs on them with -p P -r REQS for each P in PS, the values interleaved, ROUNDS
# times. Writes median and [range] of pages per second, body MB/s and CPU per page to
# bench/results/rate.md (or RESULTS).
# Environment: PAGETROVE (binary, default build/pagetrove), LINES, PS ("1 2 4 8"), REQS (16),
# ROUNDS (3), BENCH_TMP (where the corpus and runs live, default $TMPDIR or /tmp).
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${PAGETROVE:-$top/build/pagetrove}"
lines="${LINES:-80000}"
ps="${PS:-1 2 4 8}"
reqs="${REQS:-16}"
rounds="${ROUNDS:-3}"
results="${RESULTS:-$top/bench/results/rate.md}"
[ -x "$bin" ] || { echo "no $bin: build it or set PAGETROVE" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/rate.sh needs /usr/bin/time (package time)" >&2; exit 1; }

work="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/pagetrove-rate-XXXXXX")"
trap 'sh "$top/scripts/demo-site.sh" stop "$work/site"; rm -rf "$work"' EXIT
"${CXX:-c++}" -O2 -std=c++20 -o "$work/corpus_gen" "$top/bench/corpus_gen.cpp"
"$work/corpus_gen" "$work/corpus" 20000 0
port="$(sh "$top/scripts/demo-site.sh" start "$work/site" "$work/corpus")"
awk -v port="$port" -v n="$lines" 'BEGIN {
  for (k = 0; k < n; k++) printf "http://127.0.0.1:%d/s/%d.html?%d\n", port, k % 20000 + 1, k }' \
  > "$work/urls.txt"
# The bytes of all bodies: each corpus page as often as the list names it.
bytes="$(find "$work/corpus/s" -name '*.html' -printf '%f %s\n' |
  awk -v n="$lines" '{ sub(/\.html/, "", $1); size[$1] = $2 }
    END { for (k = 0; k < n; k++) total += size[k % 20000 + 1]; print total }')"

: > "$work/times"
load_start="$(cut -d ' ' -f 1 /proc/loadavg)"
round=1
while [ "$round" -le "$rounds" ]; do
  for p in $ps; do
    run="$work/run-$p"
    rm -rf "$run"
    mkdir "$run"
    LC_ALL=C awk -v n="$p" -v dir="$run" '{ print > (dir "/urls-" (NR - 1) % n ".txt") }' "$work/urls.txt"
    (cd "$run" && /usr/bin/time -f '%e %U %S' -o "$work/time" "$bin" -q -r "$reqs" -p "$p" > "$work/out")
    grep -qx "TOTAL FILES FETCHED: $lines" "$work/out" ||
      { echo "-p $p: not every page fetched:" >&2; cat "$work/out" >&2; exit 1; }
    echo "$p $(cat "$work/time")" >> "$work/times"
  done
  round=$((round + 1))
done
load_end="$(cut -d ' ' -f 1 /proc/loadavg)"

{
  echo "# Pages per second on one machine, against lists at once"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB;" \
    "$(awk -v b="$bytes" -v n="$lines" 'BEGIN { printf "%d pages of %.1f KiB on average", n, b / n / 1024 }')" \
    "from a loopback nginx, -r $reqs; $rounds round(s), interleaved."
  echo "Load average (1 min) at the start: $load_start; at the end: $load_end (other work shares the machine)."
  echo
  echo "| -p (lists at once) | pages/s | body MB/s | CPU s | µs CPU per page | cores busy |"
  echo "|---|---|---|---|---|---|"
  for p in $ps; do
    awk -v p="$p" -v n="$lines" -v b="$bytes" '
      function med(a, k,   i, j, t) { for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++)
          if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
      function fig(a, k, f) { return sprintf(f " [" f "–" f "]", med(a, k), a[1], a[k]) }
      $1 == p { k++; rate[k] = n / $2; mbs[k] = b / $2 / 1e6; cpu[k] = $3 + $4
                per[k] = cpu[k] / n * 1e6; busy[k] = cpu[k] / $2 }
      END { printf "| %d | %s | %s | %s | %s | %s |\n", p, fig(rate, k, "%.0f"), fig(mbs, k, "%.0f"),
              fig(cpu, k, "%.2f"), fig(per, k, "%.0f"), fig(busy, k, "%.1f") }' "$work/times"
  done
} > "$results"
cat "$results"
