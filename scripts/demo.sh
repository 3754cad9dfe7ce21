#!/bin/sh
# Installs what is missing, builds pagetrove and runs it on a small demo: a loopback nginx
# serves examples/site, and one list in a fresh working directory fetches from it.
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
sh "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" --target pagetrove

work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-demo-XXXXXX")"
mkdir "$work/server" "$work/lists"
nginx=/usr/sbin/nginx
cleanup() {
  [ -f "$work/server/nginx.pid" ] && kill "$(cat "$work/server/nginx.pid")" 2>/dev/null || true
}
trap cleanup EXIT

# As root, nginx would hand its workers to "nobody", who may not read a checkout under /root.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"

started=""
for try in 1 2 3 4 5 6 7 8; do
  port=$(( 20000 + ($$ * 7 + try * 7919) % 40000 ))
  cat > "$work/server/nginx.conf" <<CONF
daemon on;
$user_line
pid $work/server/nginx.pid;
error_log $work/server/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/server; proxy_temp_path $work/server;
  fastcgi_temp_path $work/server; uwsgi_temp_path $work/server; scgi_temp_path $work/server;
  server {
    listen 127.0.0.1:$port;
    root $top/examples/site;
    location = /moved { return 301 /page5.html; }
  }
}
CONF
  if "$nginx" -p "$work/server" -c "$work/server/nginx.conf" -e "$work/server/error.log" 2>/dev/null; then
    started=yes
    break
  fi
done
[ -n "$started" ] || { echo "could not start the demo web server" >&2; exit 1; }

sed "s/@PORT@/$port/g" "$top/examples/demo-list.txt.in" > "$work/lists/demo.txt"
cd "$work/lists"
echo "== pagetrove in $work/lists"
"$top/build/pagetrove" -r 4
echo "== demo.zip holds:"
unzip -l demo.zip
echo "== pagetrove.log:"
cat pagetrove.log
