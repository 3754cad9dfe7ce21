#!/bin/sh
# How many pages per second one machine fetches and archives, against the number of lists it
# handles at once: the figure that says when a batch needs more than one machine (docs/SCALING.md),
# beside what the machine's own tools reach on the same lists.
# A loopback nginx (WORKERS workers) serves the benchmark corpus (20,000 pages of ~8 KiB); a list
# of LINES lines (default 80,000, each page several times under distinct query strings) is dealt
# into P lists, for each P in PS. Per P and round, interleaved (each round starts one program
# later): pagetrove -q -r REQS -p P on the P lists; PAGETROVE_BEFORE the same, when set; P
# `curl --parallel --parallel-max REQS` processes at once, one list each, download only; and the
# same, each followed by `zip -qr` of what it saved. Writes median and [range] of pages per
# second, CPU per page and context switches to bench/results/rate.md (or RESULTS).
# Environment: PAGETROVE (binary, default build/pagetrove), PAGETROVE_BEFORE, LINES, PS
# ("1 2 4 8"), REQS (16), ROUNDS (2), WORKERS (nginx's, 8), PEERS (a subset of "curl curl-zip";
# empty for pagetrove alone), BENCH_TMP (where the corpus and runs live, default $TMPDIR or /tmp).
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${PAGETROVE:-$top/build/pagetrove}"
before="${PAGETROVE_BEFORE:-}"
lines="${LINES:-80000}"
ps="${PS:-1 2 4 8}"
reqs="${REQS:-16}"
rounds="${ROUNDS:-2}"
workers="${WORKERS:-8}"
peers="${PEERS-curl curl-zip}"
results="${RESULTS:-$top/bench/results/rate.md}"
[ -x "$bin" ] || { echo "no $bin: build it or set PAGETROVE" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before (PAGETROVE_BEFORE)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/rate.sh needs /usr/bin/time (package time)" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "bench/rate.sh needs /usr/sbin/nginx (package nginx-light)" >&2; exit 1; }
for p in $peers; do
  case "$p" in
    curl) command -v curl >/dev/null || { echo "PEERS names curl: install curl" >&2; exit 1; } ;;
    curl-zip) command -v curl >/dev/null && command -v zip >/dev/null ||
                { echo "PEERS names curl-zip: install curl and zip" >&2; exit 1; } ;;
    *) echo "unknown peer $p (curl, curl-zip)" >&2; exit 1 ;;
  esac
done

work="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/pagetrove-rate-XXXXXX")"
cleanup() {
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
note() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
load1() { cut -d ' ' -f 1 /proc/loadavg; }

"${CXX:-c++}" -O2 -std=c++20 -o "$work/corpus_gen" "$top/bench/corpus_gen.cpp"
"$work/corpus_gen" "$work/corpus" 20000 0

# nginx of its own rather than the demo site's, for the number of workers: the servers must
# carry more than any program here fetches.
mkdir -p "$work/nginx"
user_line=""
# As root, nginx would hand its workers to "nobody", who may not read the corpus.
[ "$(id -u)" -eq 0 ] && user_line="user root;"
port=""
for try in 1 2 3 4 5 6 7 8; do
  candidate=$(( 20000 + ($$ * 7 + try * 7919) % 40000 ))
  cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon on;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  sendfile on;
  default_type text/html;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$candidate;
    root $work/corpus;
  }
}
CONF
  if /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

awk -v port="$port" -v n="$lines" 'BEGIN {
  for (k = 0; k < n; k++) printf "http://127.0.0.1:%d/s/%d.html?%d\n", port, k % 20000 + 1, k }' \
  > "$work/urls.txt"
# The bytes of all bodies: each corpus page as often as the list names it.
bytes="$(find "$work/corpus/s" -name '*.html' -printf '%f %s\n' |
  awk -v n="$lines" '{ sub(/\.html/, "", $1); size[$1] = $2 }
    END { for (k = 0; k < n; k++) total += size[k % 20000 + 1]; print total }')"

# The P lists of a run, and for curl a config per list naming each line's file "<k>.html" in
# the list's directory, made before the clock starts.
deal() {  # deal P dir [cfg]
  LC_ALL=C awk -v n="$1" -v dir="$2" -v cfg="${3:-}" '{
    i = (NR - 1) % n
    if (!cfg) { print > (dir "/urls-" i ".txt"); next }
    printf "url = \"%s\"\noutput = \"urls-%d/%d.html\"\n", $0, i, NR > (dir "/urls-" i ".cfg") }' "$work/urls.txt"
}

timefmt='%e %U %S %w %c'
: > "$work/times"
# One run: run_one program P; appends "p program wall user sys voluntary involuntary" to times.
run_one() {
  prog=$1 p=$2
  run="$work/run"
  rm -rf "$run"
  mkdir "$run"
  case "$prog" in curl*) deal "$p" "$run" cfg ;; *) deal "$p" "$run" ;; esac
  sync
  case "$prog" in
    pagetrove|before)
      b="$bin"
      [ "$prog" = before ] && b="$before"
      (cd "$run" && /usr/bin/time -f "$timefmt" -o "$work/time" "$b" -q -r "$reqs" -p "$p" > "$work/out")
      grep -qx "TOTAL FILES FETCHED: $lines" "$work/out" ||
        { echo "$prog -p $p: not every page fetched:" >&2; cat "$work/out" >&2; exit 1; }
      [ "$(ls "$run"/*.zip | wc -l)" -eq "$p" ] || { echo "$prog -p $p: an archive is missing" >&2; exit 1; }
      ;;
    curl|curl-zip)
      i=0
      while [ $i -lt "$p" ]; do mkdir "$run/urls-$i"; i=$((i + 1)); done
      (cd "$run" && /usr/bin/time -f "$timefmt" -o "$work/time" sh -c '
        i=0
        while [ $i -lt "$1" ]; do
          if [ "$2" = curl-zip ]; then
            (curl -q -s -S --no-progress-meter --parallel --parallel-max "$3" -K urls-$i.cfg && zip -qr urls-$i.zip urls-$i) &
          else
            curl -q -s -S --no-progress-meter --parallel --parallel-max "$3" -K urls-$i.cfg &
          fi
          i=$((i + 1))
        done
        wait' sh "$p" "$prog" "$reqs")
      got=$(find "$run" -name '*.html' | wc -l)
      [ "$got" -eq "$lines" ] || { echo "$prog -p $p: $got of $lines pages saved" >&2; exit 1; }
      [ "$prog" = curl ] || [ "$(ls "$run"/*.zip | wc -l)" -eq "$p" ] ||
        { echo "$prog -p $p: an archive is missing" >&2; exit 1; }
      ;;
  esac
  echo "$p $prog $(tail -n 1 "$work/time")" >> "$work/times"
  rm -rf "$run"
}

programs="pagetrove"
[ -n "$before" ] && programs="$programs before"
programs="$programs $peers"
count=$(echo $programs | wc -w)
loads=""
round=1
while [ "$round" -le "$rounds" ]; do
  loads="$loads $(load1)"
  for p in $ps; do
    # Each round starts one program later, so that none always runs first.
    order=$(echo $programs | awk -v k=$(( (round - 1) % count )) '{ for (i = 0; i < NF; i++) printf "%s ", $((i + k) % NF + 1) }')
    for prog in $order; do
      note "round $round/$rounds, -p $p: $prog"
      run_one "$prog" "$p"
    done
  done
  round=$((round + 1))
done
load_end="$(load1)"

label() {
  case "$1" in
    pagetrove) echo "pagetrove" ;;
    before) echo "pagetrove before" ;;
    curl) echo "P curl, download only" ;;
    curl-zip) echo "P curl + zip -r" ;;
  esac
}
# "median [min–max]" of a figure of program prog at -p p: rate (pages/s), per (µs CPU per page),
# busy (cores), cs (context switches per page, voluntary + involuntary).
fig() {  # fig prog p what
  awk -v prog="$1" -v p="$2" -v what="$3" -v n="$lines" '
    $1 == p && $2 == prog {
      k++; cpu = $4 + $5
      v[k] = what == "rate" ? n / $3 : what == "per" ? cpu / n * 1e6 : what == "busy" ? cpu / $3 : ($6 + $7) / n }
    END {
      if (!k) { print "–"; exit }
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
      f = what == "rate" ? "%.0f" : what == "cs" ? "%.2f" : what == "busy" ? "%.1f" : "%.0f"
      if (k == 1) printf f "\n", m; else printf f " [" f "–" f "]\n", m, v[1], v[k] }' "$work/times"
}
median() { fig "$@" | cut -d ' ' -f 1; }
{
  echo "# Pages per second on one machine, against lists at once"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), $(free -g | awk '/^Mem:/ { print $2 }') GiB;" \
    "$(awk -v b="$bytes" -v n="$lines" 'BEGIN { printf "%d pages of %.1f KiB on average", n, b / n / 1024 }')" \
    "from a loopback nginx with $workers workers, -r $reqs and --parallel-max $reqs; $rounds round(s), interleaved."
  echo "pagetrove: $bin$([ -n "$before" ] && echo "; before: $before"); $(curl --version 2>/dev/null | head -n 1 | cut -d ' ' -f 1-2)."
  echo "Load average (1 min) at the start of each round:$loads; at the end: $load_end (other work shares the machine)."
  echo
  echo "Median [min–max] over the rounds. CPU is user + system of every process of the run (nginx's not"
  echo "counted); context switches are voluntary + involuntary, per page."
  echo
  echo "| -p (lists at once) | program | pages/s | µs CPU per page | cores busy | context switches per page |"
  echo "|---|---|---|---|---|---|"
  for p in $ps; do
    for prog in $programs; do
      echo "| $p | $(label "$prog") | $(fig "$prog" "$p" rate) | $(fig "$prog" "$p" per) | $(fig "$prog" "$p" busy) | $(fig "$prog" "$p" cs) |"
    done
  done
  case " $peers " in
    *" curl "*)
      echo
      echo "pagetrove's rate over P curl processes' (download only), and its CPU per page over its own at -p $(echo $ps | cut -d ' ' -f 1):"
      echo
      echo "| -p | pagetrove / curl | CPU per page / at -p $(echo $ps | cut -d ' ' -f 1) |$([ -n "$before" ] && echo " before / curl | before's CPU per page / at -p $(echo $ps | cut -d ' ' -f 1) |")"
      echo "|---|---|---|$([ -n "$before" ] && echo "---|---|")"
      first=$(echo $ps | cut -d ' ' -f 1)
      for p in $ps; do
        row="| $p | $(awk -v a="$(median pagetrove "$p" rate)" -v b="$(median curl "$p" rate)" 'BEGIN { printf "%.2f", a / b }')"
        row="$row | $(awk -v a="$(median pagetrove "$p" per)" -v b="$(median pagetrove "$first" per)" 'BEGIN { printf "%.2f", a / b }') |"
        if [ -n "$before" ]; then
          row="$row $(awk -v a="$(median before "$p" rate)" -v b="$(median curl "$p" rate)" 'BEGIN { printf "%.2f", a / b }')"
          row="$row | $(awk -v a="$(median before "$p" per)" -v b="$(median before "$first" per)" 'BEGIN { printf "%.2f", a / b }') |"
        fi
        echo "$row"
      done
      ;;
  esac
} > "$results"
cat "$results"
