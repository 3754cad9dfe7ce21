#!/bin/sh
# Checks split.sh and collect.sh on small fixtures, without a cluster: the dealing of lines and
# of lists, the refusals, and a collection with a done, a failed and an unfinished shard.
# Usage: sh contrib/slurm/test-scripts.sh      (a second; part of the test suite)
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-shards-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"
  else echo "FAILED: $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1)); fi
}
files() { (cd "$1" && find . -type f | sort | tr '\n' ' '); }

# Lines dealt in turn, byte for byte (a CR, no newline at the end), each shard its own name.
printf 'l1\nl2\r\nl3\n\nl5\nl6\nl7' > "$work/urls.txt"
sh "$here/split.sh" --lines 3 "$work/lines" "$work/urls.txt" > /dev/null
check "lines: file names" "./0/urls-0.txt ./1/urls-1.txt ./2/urls-2.txt " "$(files "$work/lines/shards")"
bytes() { od -An -c "$1" | tr -s ' \n' ' '; }
printf 'l1\n\nl7\n' > "$work/want"
check "lines: shard 0" "$(bytes "$work/want")" "$(bytes "$work/lines/shards/0/urls-0.txt")"
printf 'l2\r\nl5\n' > "$work/want"
check "lines: shard 1" "$(bytes "$work/want")" "$(bytes "$work/lines/shards/1/urls-1.txt")"
printf 'l3\nl6\n' > "$work/want"
check "lines: shard 2" "$(bytes "$work/want")" "$(bytes "$work/lines/shards/2/urls-2.txt")"
sh "$here/split.sh" --lines 9 "$work/many" "$work/urls.txt" > /dev/null
check "lines: more shards than lines" "0" "$(wc -c < "$work/many/shards/8/urls-8.txt" | tr -d ' ')"

# Whole lists, the largest first to the lightest shard: 500 | 400, 300 | 300 -> 800 | 700.
mkdir "$work/in"
for spec in a:500 b:400 c:300 d:300; do
  head -c "${spec#*:}" /dev/zero > "$work/in/${spec%:*}.txt"
done
sh "$here/split.sh" --lists 2 "$work/lists" "$work/in"/*.txt > /dev/null
check "lists: dealt by size" "./0/a.txt ./0/d.txt ./1/b.txt ./1/c.txt " "$(files "$work/lists/shards")"
: > "$work/in/a.csv"
status=0
sh "$here/split.sh" --lists 2 "$work/clash" "$work/in"/* 2> "$work/err" || status=$?
check "lists: two lists of one archive name refused" "1 split.sh: more than one list would be archived as a.zip" \
  "$status $(cat "$work/err")"
status=0
sh "$here/split.sh" --lines 2 "$work/lines" "$work/urls.txt" 2> /dev/null || status=$?
check "existing shards refused" 1 "$status"

# A collection: shard 0 done, shard 1 stopped by SIGTERM, shard 2 never ran.
root="$work/run"
mkdir -p "$root/shards/0" "$root/shards/1" "$root/shards/2" "$root/runs"
echo archive-0 > "$root/shards/0/urls-0.zip"
echo "ERROR: 2026/01/01 00:00:00 a" > "$root/shards/0/pagetrove.log"
echo archive-1 > "$root/shards/1/urls-1.zip"
summary() { printf 'TOTAL FILES FETCHED: %s\nTOTAL ERRORS (check pagetrove.log for info): %s\nTOTAL TIME: 1s\n' "$@"; }
summary 7 1 > "$root/runs/0.out"
printf 'exit 0\nseconds 3.50\nhost n1\njob 5_0\n' > "$root/runs/0.status"
summary 9 2 > "$root/runs/1.out"
printf 'exit 143\nseconds 9.25\nhost n2\njob 5_1\n' > "$root/runs/1.status"
status=0
sh "$here/collect.sh" "$root" > "$work/out" || status=$?
check "collect: exit status" 1 "$status"
check "collect: summary" "SHARDS: 3 (1 done, 1 failed, 1 not finished)
FAILED, not in the totals: 1
NOT FINISHED: 2
TOTAL FILES FETCHED: 7
TOTAL ERRORS (check collected/pagetrove-<shard>.log for info): 1
SLOWEST SHARD: 1 (9.25 s)" "$(grep -v '^[0-9]\|^shard' "$root/summary.txt")"
check "collect: summary printed" "$(cat "$root/summary.txt")" "$(cat "$work/out")"
check "collect: archives and logs" "./pagetrove-0.log ./urls-0.zip ./urls-1.zip " "$(files "$root/collected")"
# Collected again after shard 0 ran anew: the older archive is never replaced.
rm "$root/shards/0/urls-0.zip"
echo archive-0-again > "$root/shards/0/urls-0.zip"
sh "$here/collect.sh" "$root" > /dev/null 2> "$work/err" || true
check "collect: a different archive is not overwritten" "archive-0" "$(cat "$root/collected/urls-0.zip")"
check "collect: and says so" 1 "$(grep -c 'urls-0.zip exists and differs' "$work/err")"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
