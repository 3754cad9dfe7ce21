#!/bin/sh
# Checks split.sh and collect.sh without a cluster: the dealing of lines and of lists, the shard
# names of dotted list names, the refusals, a collection of fixtures with a done, a failed, an
# unfinished and a clashed shard; and, given the built programs, a dotted list split into four
# shards, each run by pagetrove-array.sbatch as its array task would be, and collected.
# Usage: sh contrib/slurm/test-scripts.sh [PAGETROVE FAULT_SERVER]   (part of the test suite)
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
absolute() { case "$1" in /* | '') echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
pagetrove="$(absolute "${1:-}")"
fault_server="$(absolute "${2:-}")"
work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-shards-XXXXXX")"
server_pid=""
cleanup() {
  # The server serves until its standard input ends.
  if [ -n "$server_pid" ]; then exec 3>&-; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1"
  else echo "FAILED: $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1)); fi
}
files() { (cd "$1" && find . -type f | LC_ALL=C sort | tr '\n' ' '); }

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

# pagetrove archives a list under its name up to the first dot: the shard number goes there.
mkdir "$work/names"
while read -r list shard_files; do
  printf 'l1\nl2\n' > "$work/names/$list"
  sh "$here/split.sh" --lines 2 "$work/names/$list.run" "$work/names/$list" > /dev/null
  check "lines: shards of $list" "$shard_files " "$(files "$work/names/$list.run/shards")"
done <<'CASES'
urls.2024-06.txt ./0/urls-0.2024-06.txt ./1/urls-1.2024-06.txt
a.b.c ./0/a-0.b.c ./1/a-1.b.c
urls ./0/urls-0 ./1/urls-1
CASES

# Whole lists, the largest first to the lightest shard: 500 | 400, 300 | 300 -> 800 | 700.
mkdir "$work/in"
for sized in a:500 b:400 c:300 d:300; do
  head -c "${sized#*:}" /dev/zero > "$work/in/${sized%:*}.txt"
done
sh "$here/split.sh" --lists 2 "$work/lists" "$work/in"/*.txt > /dev/null
check "lists: dealt by size" "./0/a.txt ./0/d.txt ./1/b.txt ./1/c.txt " "$(files "$work/lists/shards")"

# Refused before any shard is made: lists of one archive name, and a name with nothing before
# its first dot.
mkdir "$work/refused"
while read -r message lists; do
  message="$(echo "$message" | tr _ ' ')"
  status=0
  (cd "$work/refused" && touch $lists && sh "$here/split.sh" --lists 2 "$work/refused/run" $lists) \
    > /dev/null 2> "$work/err" || status=$?
  check "lists: $lists refused" "1 split.sh: $message" "$status $(cat "$work/err")"
  check "lists: $lists: no shards made" "no" "$([ -e "$work/refused/run" ] && echo yes || echo no)"
  (cd "$work/refused" && rm -f $lists)
done <<'CASES'
more_than_one_list_would_be_archived_as_a.zip:_a.txt_a.csv a.txt a.csv
more_than_one_list_would_be_archived_as_sites.zip:_sites.1.txt_sites.2.txt b.txt sites.1.txt sites.2.txt
more_than_one_list_would_be_archived_as_urls.zip:_urls_urls.txt urls urls.txt
.hidden_begins_with_a_dot,_so_pagetrove_would_make_no_archive_of_it .hidden
CASES
status=0
sh "$here/split.sh" --lines 2 "$work/lines" "$work/urls.txt" 2> /dev/null || status=$?
check "existing shards refused" 1 "$status"

# A collection: shard 0 done, 1 stopped by SIGTERM, 2 never ran, 3 done with an archive of the
# name shard 0's has (as a split by the last dot made them).
root="$work/run"
mkdir -p "$root/shards/0" "$root/shards/1" "$root/shards/2" "$root/shards/3" "$root/runs"
echo archive-0 > "$root/shards/0/urls.zip"
echo "ERROR: 2026/01/01 00:00:00 a" > "$root/shards/0/pagetrove.log"
echo archive-1 > "$root/shards/1/urls-1.zip"
echo archive-3 > "$root/shards/3/urls.zip"
echo archive-3b > "$root/shards/3/more.zip"
summary() { printf 'TOTAL FILES FETCHED: %s\nTOTAL ERRORS (check pagetrove.log for info): %s\nTOTAL TIME: 1s\n' "$@"; }
{ echo "-------> urls.txt"; echo "Aborting http://a/1"; echo "Aborting http://a/2"; summary 7 1; } > "$root/runs/0.out"
printf 'exit 0\nseconds 3.50\nhost n1\njob 5_0\n' > "$root/runs/0.status"
{ echo "Aborting http://b/1"; summary 9 2; } > "$root/runs/1.out"
printf 'exit 143\nseconds 9.25\nhost n2\njob 5_1\n' > "$root/runs/1.status"
{ echo "Aborting http://d/1"; summary 5 0; } > "$root/runs/3.out"
printf 'exit 0\nseconds 2.00\nhost n4\njob 5_3\n' > "$root/runs/3.status"
status=0
sh "$here/collect.sh" "$root" > "$work/out" 2> "$work/err" || status=$?
check "collect: exit status" 1 "$status"
check "collect: shard lines" "0        0               7        1         2      3.50  n1
1        143             9        2         1      9.25  n2
2        not finished
3        0               5        0         1      2.00  n4" "$(grep '^[0-9]' "$root/summary.txt")"
check "collect: summary" "SHARDS: 4 (1 done, 1 failed, 1 not finished, 1 clashed)
FAILED, not in the totals: 1
NOT FINISHED: 2
CLASHED, not in the totals: 3
NOT COLLECTED, collected/ holds a different archive of the name: 3/urls.zip
TOTAL FILES FETCHED: 7
TOTAL ERRORS (check collected/pagetrove-<shard>.log for info): 1
TOTAL TIMEOUTS: 2
SLOWEST SHARD: 1 (9.25 s)" "$(grep -v '^[0-9]\|^shard' "$root/summary.txt")"
check "collect: summary printed" "$(cat "$root/summary.txt")" "$(cat "$work/out")"
check "collect: archives and logs" "./more.zip ./pagetrove-0.log ./urls-1.zip ./urls.zip " "$(files "$root/collected")"
check "collect: the clash kept the first archive" "archive-0" "$(cat "$root/collected/urls.zip")"
check "collect: the clash said" 1 "$(grep -c 'urls.zip exists and differs' "$work/err")"
# Collected again after shard 0 ran anew: the older archive is never replaced.
rm "$root/shards/0/urls.zip"
echo archive-0-again > "$root/shards/0/urls.zip"
status=0
sh "$here/collect.sh" "$root" > /dev/null 2> "$work/err" || status=$?
check "collect again: a different archive is not overwritten" "1 archive-0" "$status $(cat "$root/collected/urls.zip")"
check "collect again: and says so" "NOT COLLECTED, collected/ holds a different archive of the name: 0/urls.zip 3/urls.zip
TOTAL FILES FETCHED: 0" "$(grep '^NOT COLLECTED\|^TOTAL FILES' "$root/summary.txt")"

# A dotted list split into four shards, each run by the array task's script, then collected:
# every shard's archive is collected and the totals are those of the whole list.
if [ -z "$pagetrove" ]; then
  echo "skipped: split, run and collect (no pagetrove and fault_server given)"
else
  mkfifo "$work/server-input"
  # Stalled answers wait a minute, far past -t.
  "$fault_server" 60000 < "$work/server-input" > "$work/port" &
  server_pid=$!
  exec 3> "$work/server-input"
  tries=0
  until [ -s "$work/port" ] || [ $tries -ge 300 ]; do sleep 0.1; tries=$((tries + 1)); done
  site="http://127.0.0.1:$(cat "$work/port")"
  # Line k goes to shard (k-1) mod 4: shard 0 gets two pages and a reset, 1 a page and a
  # blank line, 2 a 404 page and a skipped line, 3 a gzip page and a line that times out.
  printf '%s\n' "$site/ok/1" "$site/ok/2" "$site/missing/3" "$site/ok/4z" "$site/reset-head/5" "" \
    "$site/report.pdf" "$site/stall-head/8" "$site/ok/9" > "$work/urls.2024-06.txt"
  root="$work/pipeline"
  sh "$here/split.sh" --lines 4 "$root" "$work/urls.2024-06.txt" > /dev/null
  pids=""
  for task in 0 1 2 3; do
    SLURM_ARRAY_TASK_ID=$task PAGETROVE="$pagetrove" sh "$here/pagetrove-array.sbatch" "$root" -q -r 4 -p 1 -t 4 \
      2> "$work/task-$task.err" &
    pids="$pids $!"
  done
  codes=""
  for pid in $pids; do status=0; wait "$pid" || status=$?; codes="$codes $status"; done
  check "pipeline: every task ended with 0" " 0 0 0 0" "$codes"
  status=0
  sh "$here/collect.sh" "$root" > /dev/null 2> "$work/err" || status=$?
  check "pipeline: collected without a clash" "0 " "$status $(cat "$work/err")"
  check "pipeline: one archive per shard" \
    "./pagetrove-0.log ./pagetrove-1.log ./pagetrove-2.log ./pagetrove-3.log ./urls-0.zip ./urls-1.zip ./urls-2.zip ./urls-3.zip " \
    "$(files "$root/collected")"
  entries=""
  for zip in "$root"/collected/*.zip; do entries="$entries $(unzip -Z1 "$zip" | tr '\n' ' ')"; done
  check "pipeline: the archives' entries" \
    " urls-0/ urls-0/1.html urls-0/2.html urls-0/index.txt  urls-1/ urls-1/1.html urls-1/index.txt  urls-2/ urls-2/1.html urls-2/index.txt  urls-3/ urls-3/1.html urls-3/index.txt " \
    "$entries"
  check "pipeline: summary" "SHARDS: 4 (4 done, 0 failed, 0 not finished, 0 clashed)
TOTAL FILES FETCHED: 5
TOTAL ERRORS (check collected/pagetrove-<shard>.log for info): 1
TOTAL TIMEOUTS: 1" "$(grep '^SHARDS\|^TOTAL' "$root/summary.txt")"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
