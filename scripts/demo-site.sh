#!/bin/sh
# A loopback nginx serving a directory: the demo's web site, also used by the package check and
# the cluster check. /moved answers 301 with Location /page5.html.
# Usage: sh scripts/demo-site.sh start STATE-DIR SITE-DIR   starts it, prints its port on 127.0.0.1
#        sh scripts/demo-site.sh stop STATE-DIR             stops it (by the pid in STATE-DIR)
set -eu
nginx=/usr/sbin/nginx
state="$2"

if [ "$1" = stop ]; then
  [ -f "$state/nginx.pid" ] || exit 0
  pid="$(cat "$state/nginx.pid")"
  kill "$pid" 2>/dev/null || exit 0
  # The master exits after its workers; wait so that nothing outlives the caller.
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ $tries -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
  exit 0
fi

site="$(cd "$3" && pwd)"
mkdir -p "$state"
# As root, nginx would hand its workers to "nobody", who may not read a checkout under /root.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"

for try in 1 2 3 4 5 6 7 8; do
  port=$(( 20000 + ($$ * 7 + try * 7919) % 40000 ))
  cat > "$state/nginx.conf" <<CONF
daemon on;
worker_processes 4;
$user_line
pid $state/nginx.pid;
error_log $state/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $state; proxy_temp_path $state;
  fastcgi_temp_path $state; uwsgi_temp_path $state; scgi_temp_path $state;
  server {
    listen 127.0.0.1:$port;
    root $site;
    location = /moved { return 301 /page5.html; }
  }
}
CONF
  if "$nginx" -p "$state" -c "$state/nginx.conf" -e "$state/error.log" 2>/dev/null; then
    echo "$port"
    exit 0
  fi
done
echo "could not start the demo web server" >&2
exit 1
