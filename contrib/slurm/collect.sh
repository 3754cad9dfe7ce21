#!/bin/sh
# Collects a sharded run (split.sh, then pagetrove-array.sbatch on every shard): links each
# shard's archives into ROOT/collected/ (copies where links fail) and its log as
# ROOT/collected/pagetrove-<shard>.log, and writes one combined summary to ROOT/summary.txt and
# standard output: a line per shard, the pages fetched and errors of the shards that pagetrove
# ended with status 0, the slowest shard, and which shards failed or did not finish.
# Usage: collect.sh ROOT
# Exit status 1 when a shard has not finished, pagetrove ended it with a status other than 0, or
# an archive would replace a different one already collected (nothing is ever overwritten).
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
  for zip in "$dir"*.zip; do
    [ -f "$zip" ] || continue
    target="$root/collected/$(basename "$zip")"
    if [ -e "$target" ]; then
      cmp -s "$zip" "$target" && continue
      echo "collect.sh: $target exists and differs from $zip; left as it is" >&2
      status=1
      continue
    fi
    ln "$zip" "$target" 2>/dev/null || cp -p "$zip" "$target"
  done
  if [ -f "$dir/pagetrove.log" ]; then cp "$dir/pagetrove.log" "$root/collected/pagetrove-$shard.log"; fi
  awk -v shard="$shard" -v code="$code" -v status="$root/runs/$shard.status" '
    /^TOTAL FILES FETCHED: / { pages = $NF }
    /^TOTAL ERRORS / { errors = $NF }
    END {
      while ((getline line < status) > 0) { split(line, f, " "); v[f[1]] = f[2] }
      printf "%s\t%s\t%s\t%s\t%s\t%s\n", shard, code, pages == "" ? "?" : pages,
        errors == "" ? "?" : errors, v["seconds"], v["host"] }' "$out" >> "$table"
done

sort -n "$table" | awk -F '\t' '
  BEGIN { printf "%-8s %-6s %10s %8s %9s  %s\n", "shard", "exit", "pages", "errors", "seconds", "host" }
  $2 == "not finished" { printf "%-8s not finished\n", $1; shards++; unfinished = unfinished " " $1; next }
  { printf "%-8s %-6s %10s %8s %9s  %s\n", $1, $2, $3, $4, $5, $6
    shards++
    if ($2 == 0) { ok++; pages += $3; errors += $4 } else { failed = failed " " $1; nfailed++ }
    if (slowest == "" || $5 + 0 > slowestSeconds) { slowest = $1; slowestSeconds = $5 + 0 } }
  END {
    printf "SHARDS: %d (%d done, %d failed, %d not finished)\n", shards, ok, nfailed, shards - ok - nfailed
    # A shard that pagetrove ended with another status (a signal, the time limit) archived
    # only the lists it finished, so its counts would overstate the archives.
    if (failed != "") printf "FAILED, not in the totals:%s\n", failed
    if (unfinished != "") printf "NOT FINISHED:%s\n", unfinished
    printf "TOTAL FILES FETCHED: %d\n", pages
    printf "TOTAL ERRORS (check collected/pagetrove-<shard>.log for info): %d\n", errors
    if (slowest != "") printf "SLOWEST SHARD: %s (%.2f s)\n", slowest, slowestSeconds }' |
  tee "$root/summary.txt"
exit "$status"
