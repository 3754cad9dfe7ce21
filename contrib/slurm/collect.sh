#!/bin/sh
# Collects a sharded run (split.sh, then pagetrove-array.sbatch on every shard): links each
# shard's archives into ROOT/collected/ (copies where links fail) and its log as
# ROOT/collected/pagetrove-<shard>.log, and writes one combined summary to ROOT/summary.txt and
# standard output: a line per shard; the shards that failed, did not finish or clashed, and the
# archives left out; the pages fetched, errors and timeouts of the shards in the totals; the
# slowest shard.
# A clash is an archive whose name collected/ already holds with other bytes (another shard's
# archive of that name, or the one collected before its shard ran again): it is left out, since
# nothing collected is ever overwritten. The totals count only what collected/ holds: a shard is
# in them when pagetrove ended it with status 0 and every archive of it was collected.
# Timeouts are the runs' "Aborting" lines, one per "timed out:" entry of the run's log (a log
# also keeps the entries of earlier tries of its shard, an output file only its last run's).
# Usage: collect.sh ROOT
# Exit status 1 when a shard has not finished, pagetrove ended it with a status other than 0, or
# an archive clashed.
set -eu
root="${1:?usage: collect.sh ROOT}"
[ -d "$root/shards" ] || { echo "collect.sh: no $root/shards" >&2; exit 1; }
mkdir -p "$root/collected"
status=0
table="$(mktemp "$root/.collect-XXXXXX")"
trap 'rm -f "$table"' EXIT

for dir in "$root"/shards/*/; do
  shard="$(basename "$dir")"
  out="$root/runs/$shard.out"
  if [ ! -f "$root/runs/$shard.status" ]; then
    printf '%s\tnot finished\n' "$shard" >> "$table"
    status=1
    continue
  fi
  code="$(awk '$1 == "exit" { print $2 }' "$root/runs/$shard.status")"
  [ "$code" = 0 ] || status=1
  clashes=""
  for zip in "$dir"*.zip; do
    [ -f "$zip" ] || continue
    target="$root/collected/$(basename "$zip")"
    if [ -e "$target" ]; then
      cmp -s "$zip" "$target" && continue
      echo "collect.sh: $target exists and differs from $zip; left as it is, $zip not collected" >&2
      clashes="$clashes $shard/$(basename "$zip")"
      status=1
      continue
    fi
    ln "$zip" "$target" 2>/dev/null || cp -p "$zip" "$target"
  done
  if [ -f "$dir/pagetrove.log" ]; then cp "$dir/pagetrove.log" "$root/collected/pagetrove-$shard.log"; fi
  CLASHES="$clashes" awk -v shard="$shard" -v code="$code" -v status="$root/runs/$shard.status" '
    /^TOTAL FILES FETCHED: / { pages = $NF }
    /^TOTAL ERRORS / { errors = $NF }
    /^Aborting / { timeouts++ }
    END {
      while ((getline line < status) > 0) { split(line, f, " "); v[f[1]] = f[2] }
      printf "%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\n", shard, code, pages == "" ? "?" : pages,
        errors == "" ? "?" : errors, timeouts, v["seconds"], v["host"], ENVIRON["CLASHES"] }' "$out" >> "$table"
done

sort -n "$table" | awk -F '\t' '
  BEGIN { printf "%-8s %-6s %10s %8s %9s %9s  %s\n", "shard", "exit", "pages", "errors", "timeouts", "seconds", "host" }
  $2 == "not finished" { printf "%-8s not finished\n", $1; shards++; nunfinished++; unfinished = unfinished " " $1; next }
  { printf "%-8s %-6s %10s %8s %9s %9s  %s\n", $1, $2, $3, $4, $5, $6, $7
    shards++
    if ($2 != 0) { failed = failed " " $1; nfailed++ }
    else if ($8 != "") { clashed = clashed " " $1; nclashed++ }
    else { ok++; pages += $3; errors += $4; timeouts += $5 }
    leftOut = leftOut $8
    if (slowest == "" || $6 + 0 > slowestSeconds) { slowest = $1; slowestSeconds = $6 + 0 } }
  END {
    printf "SHARDS: %d (%d done, %d failed, %d not finished, %d clashed)\n", shards, ok, nfailed, nunfinished, nclashed
    # A shard that pagetrove ended with another status (a signal, the time limit) archived
    # only the lists it finished, and a clashed one has archives that were not collected, so
    # the counts of either would overstate what collected/ holds.
    if (failed != "") printf "FAILED, not in the totals:%s\n", failed
    if (unfinished != "") printf "NOT FINISHED:%s\n", unfinished
    if (clashed != "") printf "CLASHED, not in the totals:%s\n", clashed
    if (leftOut != "") printf "NOT COLLECTED, collected/ holds a different archive of the name:%s\n", leftOut
    printf "TOTAL FILES FETCHED: %d\n", pages
    printf "TOTAL ERRORS (check collected/pagetrove-<shard>.log for info): %d\n", errors
    printf "TOTAL TIMEOUTS: %d\n", timeouts
    if (slowest != "") printf "SLOWEST SHARD: %s (%.2f s)\n", slowest, slowestSeconds }' |
  tee "$root/summary.txt"
exit "$status"
