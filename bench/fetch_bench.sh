#!/bin/sh
# Fetch throughput and peak memory of one list against a loopback nginx.
# Usage: bench/fetch_bench.sh [lines...]   (default: 1000 100000); REQS=N sets -r (16).
# Prints, per list length: pages/s and the peak resident set size of pagetrove, and the same
# for curl's own parallel mode (curl -Z) at the same concurrency, saving the same files.
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${PAGETROVE:-$top/build/pagetrove}"
[ -x "$bin" ] || { echo "build pagetrove first (cmake --build build), or set PAGETROVE" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
reqs="${REQS:-16}"

work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-bench-XXXXXX")"
trap 'kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null; rm -rf "$work"' EXIT
port=$(( 30000 + $$ % 20000 ))
cat > "$work/nginx.conf" <<CONF
daemon on;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$port;
    location / { default_type text/html; return 200 "<html><head><title>bench</title></head><body><p>A small page of a benchmark run, about four hundred bytes long, so that the cost per page and not per byte is what is measured here.</p><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua.</p></body></html>"; }
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
sleep 0.3

for lines in ${@:-1000 100000}; do
  mkdir -p "$work/run-$lines"
  i=0
  while [ $i -lt "$lines" ]; do echo "http://127.0.0.1:$port/page/$i"; i=$((i + 1)); done > "$work/run-$lines/list.txt"
  ( cd "$work/run-$lines" && /usr/bin/time -f "%e %M" -o ../time-$lines "$bin" -q -r "$reqs" > ../out-$lines )
  read -r secs kib < "$work/time-$lines"
  fetched=$(sed -n 's/^TOTAL FILES FETCHED: //p' "$work/out-$lines")
  echo "pagetrove  lines=$lines fetched=$fetched -r $reqs: ${secs}s, $(awk "BEGIN { printf \"%.0f\", $fetched / ($secs > 0 ? $secs : 0.001) }") pages/s, peak RSS ${kib} KiB"
  if command -v curl >/dev/null; then
    mkdir -p "$work/curl-$lines"
    awk '{ printf "url = \"%s\"\noutput = \"%d.html\"\n", $0, NR }' "$work/run-$lines/list.txt" > "$work/curl-$lines.cfg"
    ( cd "$work/curl-$lines" && /usr/bin/time -f "%e %M" -o ../ctime-$lines curl -s --no-progress-meter -Z --parallel-max "$reqs" -K "../curl-$lines.cfg" )
    read -r secs kib < "$work/ctime-$lines"
    echo "curl -Z    lines=$lines --parallel-max $reqs: ${secs}s, $(awk "BEGIN { printf \"%.0f\", $lines / ($secs > 0 ? $secs : 0.001) }") pages/s, peak RSS ${kib} KiB"
  fi
done
