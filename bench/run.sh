#!/bin/sh
# The side-by-side benchmark: pagetrove against general downloaders followed by `zip -r`, on a
# loopback nginx of its own. bench/README.md explains the cases, the figures and the options.
#
#   sh bench/run.sh [--quick] [--rounds R]      the five cases (writes bench/results/latest.md)
#   sh bench/run.sh --scale [--huge] [--quick]  peak RSS and time per page against list length
#                                               (writes bench/results/scale.md)
#
# Environment: PAGETROVE (binary, default build/pagetrove), REQS (-r and the peers' concurrency,
# 16), ROUNDS (3; 1 with --quick or --scale), BENCH_TMP (where the corpus and runs live, default
# $TMPDIR or /tmp), PEERS (a subset of: curl-parallel xargs-curl wget2 aria2c), CASES (a subset of:
# small-h1 large-h1 huge-h1 small-h2 four), PAGETROVE_BEFORE (an earlier pagetrove binary, run
# beside the current one in every round as "pagetrove before"), SCALE_PAGE (tiny
# or small: what the --scale lines fetch), SCALE_LENGTHS (the --scale list lengths), RESULTS (the
# output file).
set -eu

top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${PAGETROVE:-$top/build/pagetrove}"
reqs="${REQS:-16}"
mode=cases quick=0 huge=0 rounds="${ROUNDS:-}"

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --scale) mode=scale ;;
    --huge) huge=1 ;;
    --rounds) rounds="$2"; shift ;;
    --rounds=*) rounds="${1#--rounds=}" ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$rounds" ]; then
  if [ $quick -eq 1 ] || [ $mode = scale ]; then rounds=1; else rounds=3; fi
fi
if [ $quick -eq 1 ]; then small=2000 large=20 huge_pages=4; else small=20000 large=200 huge_pages=16; fi
before="${PAGETROVE_BEFORE:-}"

# ---- what is installed ----------------------------------------------------------------------

missing=""
need() { command -v "$1" >/dev/null 2>&1 || missing="$missing $1 (package $2)"; }
need /usr/sbin/nginx nginx-light
need openssl openssl
need /usr/bin/time time
need unzip unzip
need md5sum coreutils
need "${CXX:-c++}" g++
need ss iproute2
[ -x "$bin" ] || missing="$missing $bin (cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build, or set PAGETROVE)"
[ -z "$before" ] || [ -x "$before" ] || missing="$missing $before (PAGETROVE_BEFORE)"
if [ -n "$missing" ]; then
  echo "bench/run.sh needs:$missing" >&2
  echo "install with: apt-get install nginx-light openssl time unzip coreutils g++ iproute2" >&2
  exit 1
fi

peers="" absent=""
peer_tool() {
  case "$1" in
    curl-parallel | xargs-curl) echo curl ;;
    *) echo "$1" ;;
  esac
}
peer_package() {
  case "$1" in
    curl-parallel | xargs-curl) echo curl ;;
    aria2c) echo aria2 ;;
    *) echo "$1" ;;
  esac
}
if [ $mode = cases ]; then
  for p in ${PEERS:-curl-parallel xargs-curl wget2 aria2c}; do
    if command -v "$(peer_tool "$p")" >/dev/null 2>&1 && command -v zip >/dev/null 2>&1; then
      peers="$peers $p"
    else
      absent="$absent $p"
    fi
  done
  if [ -n "$absent" ]; then
    echo "peers left out, not installed:$absent" >&2
    for p in $absent; do
      command -v zip >/dev/null 2>&1 || { echo "  every peer needs zip: apt-get install zip" >&2; break; }
      echo "  $p: apt-get install $(peer_package "$p")" >&2
    done
  fi
  stages=0
  if command -v strace >/dev/null 2>&1; then
    stages=1
  else
    echo "pagetrove's stages are left out: strace is not installed (apt-get install strace)" >&2
  fi
fi

# ---- work directory, certificates, corpus, nginx --------------------------------------------

base="${BENCH_TMP:-${TMPDIR:-/tmp}}"
work="$(mktemp -d "$base/pagetrove-bench-XXXXXX")"
cleanup() {
  if [ -f "$work/nginx/nginx.pid" ]; then kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true; fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/nginx" "$work/certs" "$work/lists"
note() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

cat > "$work/certs/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = pagetrove bench
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
(
  cd "$work/certs"
  openssl req -x509 -config openssl.cnf -extensions ca_ext -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
    -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=pagetrove bench CA"
  openssl req -new -config openssl.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=localhost"
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -extfile openssl.cnf \
    -extensions server_ext -out server.pem
) > "$work/certs/openssl.log" 2>&1 || { cat "$work/certs/openssl.log" >&2; exit 1; }
ca="$work/certs/ca.pem"

corpus="$work/corpus"
if [ $mode = cases ] || [ "${SCALE_PAGE:-tiny}" = small ]; then
  # Only a run that fetches them writes the ~60 MiB pages.
  if [ $mode = scale ]; then huge_pages=0; fi
  case " ${CASES:-huge-h1} " in *" huge-h1 "*) ;; *) huge_pages=0 ;; esac
  note "building the corpus generator and writing $small pages of ~8 KiB, $large of ~1 MiB and $huge_pages of ~60 MiB"
  "${CXX:-c++}" -O2 -std=c++20 -o "$work/corpus_gen" "$top/bench/corpus_gen.cpp"
  "$work/corpus_gen" "$corpus" "$small" "$large" "$huge_pages"
  # "hash  s/1.html", one line per page
  (cd "$corpus" && find s l h -type f -name '*.html' -exec md5sum {} +) > "$work/manifest"
else
  mkdir -p "$corpus"
fi

# A port below the kernel's range for outgoing connections, which a run's own client sockets
# may hold in any state, and that no socket uses now.
free_port() {
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 11000 ] || low=61000
  while :; do
    p=$(( 10000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % (low - 10000) ))
    [ "$p" != "${1:-}" ] || continue
    [ -z "$(ss -Htan "sport = :$p")" ] && { echo "$p"; return; }
  done
}
http_port=$(free_port)
https_port=$(free_port "$http_port")
user_line=""
# As root, nginx would hand its workers to "nobody", who may not read the corpus.
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon on;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  sendfile on;
  tcp_nopush on;
  default_type text/html;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  ssl_certificate $work/certs/server.pem;
  ssl_certificate_key $work/certs/server.key;
  ssl_session_cache shared:bench:10m;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl http2;
    root $corpus;
    location /t/ { return 200 "x"; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
tries=0
until [ -n "$(ss -Htln "sport = :$https_port")" ]; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { echo "nginx did not start:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
  sleep 0.05
done
http="http://127.0.0.1:$http_port"
https="https://127.0.0.1:$https_port"

# ---- shared helpers -------------------------------------------------------------------------

timefmt="%e %U %S %M"
# The last line of a /usr/bin/time -o file (the first may say the command failed).
read_time() { tail -n 1 "$1"; }
now() { date +%s.%N; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# Reads numbers, one per line; prints "median min max", or "- - -" for none.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- - -"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}
# "median [min–max]" with the given printf format for each number.
show() {
  awk -v f="$1" '{ if ($1 == "-") print "–"; else if ($2 == $3) printf f "\n", $1;
                   else printf f " [" f "–" f "]\n", $1, $2, $3 }'
}

machine_line() {
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  fs=$(stat -f -c %T "$work")
  echo "$(nproc) cores ($cpu), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r); runs in $base ($fs)"
}
version_line() {
  v="pagetrove $bin, checkout $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo "?")"
  v="$v; nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*nginx\///')"
  command -v curl >/dev/null 2>&1 && v="$v; curl $(curl --version | head -n 1 | cut -d' ' -f2)"
  command -v wget2 >/dev/null 2>&1 && v="$v; wget2 $(wget2 --version 2>/dev/null | head -n 1 | sed 's/.*Wget2 //; s/ .*//')"
  command -v aria2c >/dev/null 2>&1 && v="$v; aria2c $(aria2c --version | head -n 1 | sed 's/.* //')"
  command -v zip >/dev/null 2>&1 && v="$v; zip $(zip -v | sed -n 's/^This is Zip \([^ ]*\).*/\1/p')"
  echo "$v"
}

# Lists the URLs path/first … path/last on base, one a line.
url_range() {
  awk -v b="$1" -v p="$2" -v a="$3" -v z="$4" -v s="${5:-}" 'BEGIN { for (i = a; i <= z; i++) print b "/" p i s }'
}

if [ $mode = scale ]; then
  # ---- list length: peak RSS and time per page ----------------------------------------------
  results="${RESULTS:-$top/bench/results/scale.md}"
  if [ $quick -eq 1 ]; then lengths="1000 20000 100000"; else lengths="1000 20000 1000000"; fi
  [ $huge -eq 1 ] && lengths="$lengths 10000000"
  lengths="${SCALE_LENGTHS:-$lengths}"
  page="${SCALE_PAGE:-tiny}"
  tsv="$work/scale.tsv"
  : > "$tsv"
  loads=""
  r=1
  while [ $r -le "$rounds" ]; do
    loads="$loads $(load1)"
    for n in $lengths; do
      rd="$work/run"
      rm -rf "$rd"
      mkdir -p "$rd"
      # Past a million lines, nine in ten are skipped ("pdf" in them): the list still goes
      # through the reader line by line, but the run makes only a tenth as many page files.
      pages=$n
      if [ "$n" -gt 1000000 ]; then
        pages=$((n / 10))
        awk -v b="$http" -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) print (i % 10 ? b "/t/" i ".pdf" : b "/t/" i) }'
      elif [ "$page" = small ]; then
        awk -v b="$http" -v n="$n" -v s="$small" 'BEGIN { for (i = 0; i < n; i++) print b "/s/" (i % s + 1) ".html" }'
      else
        url_range "$http" t/ 1 "$n"
      fi > "$rd/lines.txt"
      sync
      note "round $r: pagetrove, $n lines"
      (cd "$rd" && /usr/bin/time -f "$timefmt" -o "$work/t" "$bin" -q -r "$reqs" > "$work/out" 2> "$work/err") || true
      read -r wall user sys rss <<EOF
$(read_time "$work/t")
EOF
      fetched=$(sed -n 's/^TOTAL FILES FETCHED: //p' "$work/out")
      entries=$(unzip -Z1 "$rd/lines.zip" 2>/dev/null | wc -l)
      status=ok
      { [ "$fetched" = "$pages" ] && [ "$entries" -eq $((pages + 2)) ] && [ ! -e "$rd/lines" ]; } ||
        status="FAILED: fetched ${fetched:-?}, $entries archive entries"
      echo "$n $r $wall $(echo "$user $sys" | awk '{ print $1 + $2 }') $rss $status" >> "$tsv"
    done
    r=$((r + 1))
  done
  rm -rf "$work/run"
  {
    echo "# pagetrove against list length"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(machine_line)."
    echo "$(version_line)."
    echo "-r $reqs, $rounds round(s); every line a distinct URL answered by $([ "$page" = small ] && echo "a ~8 KiB page of the corpus (line i gets page i mod $small)" || echo 'nginx `return 200 "x"`'); past 1,000,000 lines nine lines in ten hold \"pdf\" and are skipped, and µs per page counts every line."
    echo "Load average (1 min) at the start of each round:$loads; at the end: $(load1)."
    echo
    echo "| lines | wall s | µs per page | per page vs 20,000 | CPU s | peak RSS MiB | RSS vs 1,000 | check |"
    echo "|---|---|---|---|---|---|---|---|"
    ref_pp=$(awk '$1 == 20000 { print $3 / $1 * 1e6 }' "$tsv" | stats | cut -d' ' -f1)
    ref_rss=$(awk '$1 == 1000 { print $5 / 1024 }' "$tsv" | stats | cut -d' ' -f1)
    for n in $lengths; do
      w=$(awk -v n="$n" '$1 == n { print $3 }' "$tsv" | stats)
      pp=$(awk -v n="$n" '$1 == n { print $3 / $1 * 1e6 }' "$tsv" | stats)
      c=$(awk -v n="$n" '$1 == n { print $4 }' "$tsv" | stats)
      m=$(awk -v n="$n" '$1 == n { print $5 / 1024 }' "$tsv" | stats)
      ppr=$(echo "$(echo "$pp" | cut -d" " -f1) $ref_pp" | awk '{ if ($2 == "-" || $2 == 0) print "–"; else printf "%.2f×\n", $1 / $2 }')
      rr=$(echo "$(echo "$m" | cut -d" " -f1) $ref_rss" | awk '{ if ($2 == "-" || $2 == 0) print "–"; else printf "%.2f×\n", $1 / $2 }')
      st=$(awk -v n="$n" '$1 == n { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$tsv" | sort -u | paste -sd';' -)
      printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$(echo "$w" | show %.2f)" "$(echo "$pp" | show %.1f)" \
        "$ppr" "$(echo "$c" | show %.2f)" "$(echo "$m" | show %.1f)" "$rr" "$st"
    done
  } > "$work/table.md"
  mkdir -p "$(dirname "$results")"
  cp "$work/table.md" "$results"
  cat "$work/table.md"
  exit 0
fi

# ---- the four cases -------------------------------------------------------------------------

results="${RESULTS:-$top/bench/results/latest.md}"
quarter=$((small / 4))
url_range "$http" s/ 1 "$small" .html > "$work/lists/small-h1.txt"
url_range "$http" l/ 1 "$large" .html > "$work/lists/large-h1.txt"
url_range "$http" h/ 1 "$huge_pages" .html > "$work/lists/huge-h1.txt"
url_range "$https" s/ 1 "$small" .html > "$work/lists/small-h2.txt"
for i in 1 2 3 4; do
  url_range "$http" s/ $(( (i - 1) * quarter + 1 )) $((i * quarter)) .html > "$work/lists/four-$i.txt"
done
cases="${CASES:-small-h1 large-h1 huge-h1 small-h2 four}"
case_title() {
  case "$1" in
    small-h1) echo "$small pages of ~8 KiB, one list, HTTP/1.1" ;;
    large-h1) echo "$large pages of ~1 MiB, one list, HTTP/1.1" ;;
    huge-h1) echo "$huge_pages pages of ~60 MiB, one list, HTTP/1.1" ;;
    small-h2) echo "$small pages of ~8 KiB, one list, HTTPS with HTTP/2" ;;
    four) echo "4 lists of $quarter pages of ~8 KiB at -p 4, HTTP/1.1" ;;
  esac
}
case_lists() {
  case "$1" in
    four) echo "$work/lists/four-1.txt $work/lists/four-2.txt $work/lists/four-3.txt $work/lists/four-4.txt" ;;
    *) echo "$work/lists/$1.txt" ;;
  esac
}
case_pages() { cat $(case_lists "$1") | wc -l; }
# Sets rd to an empty run directory holding copies of the case's lists, written to disk.
fresh_run_with_lists() {  # fresh_run_with_lists case
  rd="$work/run"
  rm -rf "$rd"
  mkdir -p "$rd"
  for l in $(case_lists "$1"); do cp "$l" "$rd/"; done
  sync
}

tsv="$work/results.tsv"
stage_tsv="$work/stages.tsv"
: > "$tsv"
: > "$stage_tsv"
errors="$work/errors.log"
: > "$errors"

# Compares the page files under dir with the corpus: named by the index of each archive (pagetrove)
# or by the URL's last segment (peers). Prints "ok" or what is wrong.
check_pages() {  # check_pages kind dir lists...
  kind=$1 dir=$2
  shift 2
  expected=$(cat "$@" | wc -l)
  (cd "$dir" && find . -type f -name '*.html' -exec md5sum {} +) > "$work/got"
  if [ "$kind" = pagetrove ]; then
    cat "$dir"/*/index.txt 2>/dev/null
  else
    cat "$@"
  fi | awk -v kind="$kind" -v manifest="$work/manifest" -v got="$work/got" '
    BEGIN {
      while ((getline l < manifest) > 0) { split(l, a, "  "); want[a[2]] = a[1] }
      while ((getline l < got) > 0) {
        split(l, a, "  "); f = a[2]; sub(/^\.\//, "", f)
        if (kind != "pagetrove") sub(/^.*\//, "", f)
        have[f] = a[1]; files++
      }
    }
    {
      if (kind == "pagetrove") { split($0, a, ", "); url = a[1]; f = a[2] }
      else { url = $0; f = url; sub(/^.*\//, "", f) }
      sub(/^https?:\/\/[^\/]*\//, "", url)
      if (f in have && have[f] == want[url]) good++
      lines++
    }
    END { printf "%d %d %d\n", good, lines, files }' > "$work/verdict"
  read -r good lines files < "$work/verdict"
  if [ "$good" -eq "$expected" ] && [ "$files" -eq "$expected" ]; then
    echo ok
  else
    echo "BAD:$good/$expected-match,$files-files"
  fi
}

run_pagetrove() {  # run_pagetrove case round [name binary]
  name_=${3:-pagetrove} bin_=${4:-$bin}
  fresh_run_with_lists "$1"
  (cd "$rd" && SSL_CERT_FILE="$ca" /usr/bin/time -f "$timefmt" -o "$work/t" "$bin_" -q -r "$reqs" -p 4 \
     > "$work/out" 2>> "$errors") || echo "$name_ failed in $1" >> "$errors"
  read -r wall user sys rss <<EOF
$(read_time "$work/t")
EOF
  status=ok
  mkdir -p "$work/unzipped"
  for l in $(case_lists "$1"); do
    name=$(basename "$l" .txt)
    if [ -e "$rd/$name" ] || ! unzip -qo -d "$work/unzipped" "$rd/$name.zip" >> "$errors" 2>&1; then
      status="BAD:$name.zip"
    fi
  done
  [ "$status" = ok ] && status=$(check_pages pagetrove "$work/unzipped" $(case_lists "$1"))
  rm -rf "$work/unzipped" "$rd"
  echo "$1 $name_ $2 $wall $(echo "$user $sys" | awk '{ print $1 + $2 }') $rss - - $status" >> "$tsv"
}

# The same run under strace, which stops the program only at the few calls that mark its stages:
# mkdir of a list's directory (fetching starts), the first getdents64 on it (the archive starts
# reading it: fetching has ended), the rename of the finished archive, and the last getdents64 on
# the directory (removal has emptied it).
probe_stages() {  # probe_stages case round
  fresh_run_with_lists "$1"
  (cd "$rd" && SSL_CERT_FILE="$ca" /usr/bin/time -f "$timefmt" -o "$work/t" \
     strace -f -ttt -y --seccomp-bpf -e trace=mkdir,mkdirat,getdents64,rename,renameat,renameat2 \
     -o "$work/trace" "$bin" -q -r "$reqs" -p 4 > "$work/out" 2>> "$errors") || echo "probe failed in $1" >> "$errors"
  wall=$(read_time "$work/t" | cut -d' ' -f1)
  for l in $(case_lists "$1"); do
    name=$(basename "$l" .txt)
    awk -v dir="$rd/$name" -v name="$name" -v c="$1" -v r="$2" -v w="$wall" '
      index($0, "mkdir(\"" name "\"") || index($0, "mkdirat(AT_FDCWD<" ) && index($0, "\"" name "\"") { if (!made) made = $2 }
      index($0, "getdents64(") && index($0, "<" dir ">") { if (!first) first = $2; last = $2 }
      index($0, "rename") && index($0, "\"" name ".zip\"") { renamed = $2 }
      END {
        if (made && first && renamed && last)
          printf "%s %s %s %.3f %.3f %.3f %s\n", c, r, name, first - made, renamed - first, last - renamed, w
      }' "$work/trace" >> "$stage_tsv"
  done
  rm -rf "$rd" "$work/trace"
}

peer_download() {  # peer_download program list dir timefile
  prog=$1 list=$2 dir=$3 tf=$4
  mkdir -p "$dir"
  tls=""
  case "$prog" in
    curl-parallel)
      awk -v d="$dir" '{ f = $0; sub(/^.*\//, "", f); printf "url = \"%s\"\noutput = \"%s/%s\"\n", $0, d, f }' \
        "$list" > "$dir.cfg"
      case "$list" in *h2*) tls="--cacert $ca" ;; esac
      set -- curl -q -s -S --no-progress-meter -Z --parallel-max "$reqs" $tls -K "$dir.cfg" ;;
    xargs-curl)
      # A curl per batch of URLs, so that a process start does not dominate a small page.
      n=$(wc -l < "$list")
      batch=$(( n / reqs ))
      [ $batch -gt 100 ] && batch=100
      [ $batch -lt 1 ] && batch=1
      case "$list" in *h2*) tls="--cacert $ca" ;; esac
      set -- xargs -a "$list" -P "$reqs" -n "$batch" curl -q -s -S $tls --remote-name-all --output-dir "$dir" ;;
    wget2)
      case "$list" in *h2*) tls="--ca-certificate=$ca" ;; esac
      set -- wget2 --no-config -q --max-threads="$reqs" -nd -P "$dir" --no-hsts --no-hpkp $tls -i "$list" ;;
    aria2c)
      case "$list" in *h2*) tls="--ca-certificate=$ca" ;; esac
      set -- aria2c --no-conf -q -j "$reqs" -d "$dir" --file-allocation=none --auto-file-renaming=false \
        --allow-overwrite=true --summary-interval=0 --auto-save-interval=0 --deferred-input=true --console-log-level=error $tls -i "$list" ;;
  esac
  /usr/bin/time -f "$timefmt" -o "$tf" "$@" > /dev/null 2>> "$errors" || echo "$prog failed on $list" >> "$errors"
}

peer_pipeline() {  # peer_pipeline program list dir: download, then zip -r of what was saved
  peer_download "$1" "$2" "$3" "$3.tdl"
  (cd "$(dirname "$3")" && /usr/bin/time -f "$timefmt" -o "$3.tzip" zip -qr "$(basename "$3").zip" "$(basename "$3")") \
    2>> "$errors" || echo "zip failed after $1" >> "$errors"
}

run_peer() {  # run_peer program case round
  rd="$work/run"
  rm -rf "$rd"
  mkdir -p "$rd"
  lists=$(case_lists "$2")
  sync
  start=$(now)
  i=0
  for l in $lists; do
    i=$((i + 1))
    peer_pipeline "$1" "$l" "$rd/saved$i" &
  done
  wait
  end=$(now)
  # wall: the whole, cpu: every process, rss: the sum of the pipelines' largest processes (they run
  # side by side), dl: the slowest download, zip: what follows it.
  figures=$(for f in "$rd"/saved*.tdl; do z="${f%.tdl}.tzip"; echo "$(read_time "$f") $(read_time "$z" 2>/dev/null || echo '0 0 0 0')"; done |
    awk -v wall="$(echo "$start $end" | awk '{ print $2 - $1 }')" '
      { cpu += $2 + $3 + $6 + $7; rss += ($4 > $8 ? $4 : $8); if ($1 > dl) dl = $1 }
      END { printf "%.3f %.3f %d %.3f %.3f\n", wall, cpu, rss, dl, wall - dl }')
  status=ok
  i=0
  for l in $lists; do
    i=$((i + 1))
    [ -s "$rd/saved$i.zip" ] || status="BAD:no-zip"
    [ "$status" = ok ] && status=$(check_pages peer "$rd/saved$i" "$l")
  done
  rm -rf "$rd"
  echo "$2 $1 $3 $figures $status" >> "$tsv"
}

programs="pagetrove$peers"
[ -n "$before" ] && programs="pagetrove pagetrove-before$peers"
[ $stages -eq 1 ] && programs="$programs probe"
count=$(echo $programs | wc -w)
loads=""
began=$(now)
r=1
while [ $r -le "$rounds" ]; do
  loads="$loads $(load1)"
  for c in $cases; do
    # Round-robin: each round starts one program later, so none always runs first or last.
    order=$(echo $programs | awk -v k=$(( (r - 1) % count )) '{ for (i = 0; i < NF; i++) printf "%s ", $((i + k) % NF + 1) }')
    for p in $order; do
      note "round $r/$rounds, $c: $p"
      case "$p" in
        pagetrove) run_pagetrove "$c" "$r" ;;
        pagetrove-before) run_pagetrove "$c" "$r" pagetrove-before "$before" ;;
        probe) probe_stages "$c" "$r" ;;
        *) run_peer "$p" "$c" "$r" ;;
      esac
    done
  done
  r=$((r + 1))
done
took=$(echo "$began $(now)" | awk '{ printf "%.0f", $2 - $1 }')

# ---- the table ------------------------------------------------------------------------------

label() {
  case "$1" in
    pagetrove) echo "pagetrove -r $reqs" ;;
    pagetrove-before) echo "pagetrove before ($(basename "$(dirname "$(dirname "$before")")")) -r $reqs" ;;
    curl-parallel) echo "curl --parallel --parallel-max $reqs + zip -r" ;;
    xargs-curl) echo "xargs -P $reqs curl + zip -r" ;;
    wget2) echo "wget2 --max-threads=$reqs + zip -r" ;;
    aria2c) echo "aria2c -j $reqs + zip -r" ;;
  esac
}
median_of() {  # median_of case program column
  awk -v c="$1" -v p="$2" -v k="$3" '$1 == c && $2 == p { print $k }' "$tsv" | stats | cut -d' ' -f1
}
{
  echo "# pagetrove beside general downloaders"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(machine_line)."
  echo "$(version_line)."
  echo "$rounds round(s), interleaved; -r $reqs and the same concurrency for every peer; $took s in all."
  echo "Load average (1 min) at the start of each round:$loads; at the end: $(load1) (other builds share the machine)."
  [ -n "$absent" ] && echo "Not installed, left out:$absent."
  echo
  echo "Figures: median [min–max] over the rounds. Wall and CPU (user + system) seconds and peak RSS from"
  echo "\`/usr/bin/time\`; a peer's figures cover its download and \`zip -r\` of what it saved (download / zip"
  echo "columns), CPU summed over its processes, RSS of its largest process (summed over the four lists of"
  echo "the last case, whose pipelines run side by side). \"vs peer\" is pagetrove's median wall time over the"
  echo "peer's. \"check\": every page saved, byte for byte (pagetrove: its archives unzipped, each page found"
  echo "through index.txt; peers: the files they saved), against md5 sums of the corpus."
  for c in $cases; do
    pages=$(case_pages "$c")
    pt=$(median_of "$c" pagetrove 4)
    echo
    echo "## $(case_title "$c")"
    echo
    echo "| program | wall s | CPU s | µs CPU per page | peak RSS MiB | download s | zip s | pagetrove vs peer | check |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for p in $(echo "$programs" | sed 's/ probe//'); do
      rows=$(awk -v c="$c" -v p="$p" '$1 == c && $2 == p' "$tsv")
      [ -n "$rows" ] || continue
      w=$(echo "$rows" | awk '{ print $4 }' | stats)
      cp_=$(echo "$rows" | awk '{ print $5 }' | stats)
      pp=$(echo "$rows" | awk -v n="$pages" '{ print $5 / n * 1e6 }' | stats)
      m=$(echo "$rows" | awk '{ print $6 / 1024 }' | stats)
      dl=$(echo "$rows" | awk '$7 != "-" { print $7 }' | stats)
      zp=$(echo "$rows" | awk '$8 != "-" { print $8 }' | stats)
      ratio="–"
      [ "$p" = pagetrove ] || ratio=$(echo "$pt $(echo "$w" | cut -d' ' -f1)" | awk '{ printf "%.2f\n", $1 / $2 }')
      st=$(echo "$rows" | awk '{ print $9 }' | sort | uniq -c | awk '{ printf "%s%s×%s", (NR > 1 ? ", " : ""), $1, $2 }')
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(label "$p")" "$(echo "$w" | show %.2f)" \
        "$(echo "$cp_" | show %.2f)" "$(echo "$pp" | show %.0f)" "$(echo "$m" | show %.1f)" "$(echo "$dl" | show %.2f)" \
        "$(echo "$zp" | show %.2f)" "$ratio" "$st"
    done
    if [ -s "$stage_tsv" ] && grep -q "^$c " "$stage_tsv"; then
      f=$(awk -v c="$c" '$1 == c { print $4 }' "$stage_tsv" | stats | show %.2f)
      a=$(awk -v c="$c" '$1 == c { print $5 }' "$stage_tsv" | stats | show %.2f)
      d=$(awk -v c="$c" '$1 == c { print $6 }' "$stage_tsv" | stats | show %.2f)
      e=$(awk -v c="$c" '$1 == c && !seen[$2]++ { print $7 }' "$stage_tsv" | stats | show %.2f)
      echo
      echo "pagetrove's stages, s (a separate run per round under strace; per list): fetch $f, archive $a,"
      echo "directory removal $d; that run's wall time $e."
    fi
  done
  # Where the issue's targets stand; these figures say nothing of a pass or a fail.
  fastest() {  # fastest case: the smallest median wall of the peers
    for p in $peers; do median_of "$1" "$p" 4; done | grep -v '^-$' | sort -g | head -n 1
  }
  ratio_line() {  # ratio_line text numerator denominator goal
    echo "$2 $3" | awk -v t="$1" -v g="$4" '{ if (NF < 2 || $1 == "-" || $2 == "-" || $2 == 0) printf "| %s | – | %s |\n", t, g;
      else printf "| %s | %.2f | %s |\n", t, $1 / $2, g }'
  }
  echo
  echo "## Against the performance targets"
  echo
  echo "| measure | now | goal |"
  echo "|---|---|---|"
  ratio_line "small pages, HTTP/1.1: pagetrove / fastest peer pipeline" "$(median_of small-h1 pagetrove 4)" "$(fastest small-h1)" "≤ 0.33"
  ratio_line "small pages, HTTP/1.1: pagetrove / curl --parallel download alone" "$(median_of small-h1 pagetrove 4)" "$(median_of small-h1 curl-parallel 7)" "< 1"
  ratio_line "large pages: pagetrove / fastest peer pipeline" "$(median_of large-h1 pagetrove 4)" "$(fastest large-h1)" "≤ 0.14"
  if [ -n "$before" ]; then
    for c in $cases; do
      ratio_line "$c: pagetrove / pagetrove before, wall" "$(median_of "$c" pagetrove 4)" "$(median_of "$c" pagetrove-before 4)" "≤ 1.10"
    done
  fi
  ratio_line "small pages, HTTP/2: pagetrove / curl --parallel download alone" "$(median_of small-h2 pagetrove 4)" "$(median_of small-h2 curl-parallel 7)" "≤ 0.67"
  ratio_line "4 lists at -p 4: pagetrove / fastest peer pipeline" "$(median_of four pagetrove 4)" "$(fastest four)" "≤ 0.5"
  echo "| small pages, HTTP/1.1: pagetrove's µs CPU per page | $(median_of small-h1 pagetrove 5 | awk -v n="$(case_pages small-h1)" '{ printf "%.0f", $1 / n * 1e6 }') | ≤ 100 |"
  echo
  echo "Peak RSS against list length and time per page at 1,000,000 lines: \`sh bench/run.sh --scale\`."
  if [ -s "$errors" ]; then
    echo
    echo "Messages from the runs (first lines):"
    echo
    echo '```'
    head -n 20 "$errors"
    echo '```'
  fi
} > "$work/table.md"
mkdir -p "$(dirname "$results")"
cp "$work/table.md" "$results"
cat "$work/table.md"
