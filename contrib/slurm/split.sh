#!/bin/sh
# Splits work into N shard directories ROOT/shards/0 ... ROOT/shards/N-1, each an ordinary
# pagetrove working directory, for an array job (pagetrove-array.sbatch) or any N machines.
# Usage: split.sh --lines N ROOT LIST      deals the lines of one list out in turn: line k goes
#                                          to shard (k-1) mod N, as name-<shard>.ext for
#                                          name.ext, the shard number before the first dot
#                                          (urls.2024-06.txt: urls-3.2024-06.txt), so that
#                                          every shard's archive has a name of its own
#        split.sh --lists N ROOT LIST...   deals whole lists by size: the largest first, each to
#                                          the shard with the fewest bytes so far (hard links
#                                          where the file system allows, else copies); refuses
#                                          lists that would give one archive name
# ROOT/shards must not exist yet. Lines keep their bytes and their order within a shard (a last
# line without a newline gets one). A list whose name begins with a dot is refused: pagetrove
# makes no archive for it.
set -eu
usage() { echo "usage: split.sh --lines N ROOT LIST | --lists N ROOT LIST..." >&2; exit 2; }
[ $# -ge 4 ] || usage
mode="$1" count="$2" root="$3"
shift 3
case "$count" in ''|*[!0-9]*) usage ;; esac
[ "$count" -ge 1 ] || usage
case "$mode" in --lines) [ $# -eq 1 ] || usage ;; --lists) ;; *) usage ;; esac
[ ! -e "$root/shards" ] || { echo "split.sh: $root/shards exists already" >&2; exit 1; }
for list in "$@"; do
  [ -f "$list" ] || { echo "split.sh: $list is not a regular file" >&2; exit 1; }
  case "$(basename "$list")" in
  .*) echo "split.sh: $list begins with a dot, so pagetrove would make no archive of it" >&2; exit 1 ;;
  esac
done

# pagetrove names a list's directory and archive after the list's name up to its first dot.
stem() { name="$(basename "$1")"; echo "${name%%.*}"; }

# Two lists of one stem would both be archived as stem.zip, in one shard or in two, so they
# could not both be collected. Refused before anything is made, so that a corrected call can
# follow.
if [ "$mode" = --lists ]; then
  dup="$(for list in "$@"; do stem "$list"; done | LC_ALL=C sort | uniq -d | head -n 1)"
  if [ -n "$dup" ]; then
    lists="$(for list in "$@"; do if [ "$(stem "$list")" = "$dup" ]; then printf ' %s' "$list"; fi; done)"
    echo "split.sh: more than one list would be archived as $dup.zip:$lists" >&2
    exit 1
  fi
fi

mkdir -p "$root/shards"
i=0
while [ "$i" -lt "$count" ]; do mkdir "$root/shards/$i"; i=$((i + 1)); done

case "$mode" in
--lines)
  name="$(basename "$1")"
  base="$(stem "$1")"
  ext="${name#"$base"}"
  # Every shard gets its file, even one left without lines when N exceeds the line count.
  i=0
  while [ "$i" -lt "$count" ]; do : > "$root/shards/$i/$base-$i$ext"; i=$((i + 1)); done
  LC_ALL=C awk -v n="$count" -v dir="$root/shards" -v base="$base" -v ext="$ext" '
    { shard = (NR - 1) % n; print > (dir "/" shard "/" base "-" shard ext) }' "$1"
  ;;
--lists)
  for list in "$@"; do printf '%s\t%s\n' "$(stat -c %s "$list")" "$list"; done |
    sort -t "$(printf '\t')" -k1,1nr |
    LC_ALL=C awk -F '\t' -v n="$count" '
      { best = 0
        for (s = 1; s < n; s++) if (load[s] < load[best]) best = s
        load[best] += $1
        print best "\t" substr($0, length($1) + 2) }' |
    while IFS="$(printf '\t')" read -r shard list; do
      ln "$list" "$root/shards/$shard/" 2>/dev/null || cp -p "$list" "$root/shards/$shard/"
    done
  ;;
esac
echo "split into $count shards under $root/shards"
