#!/bin/bash
# Real round trips: pagetrove beside the peers over a delayed link between network namespaces.
# Needs root (namespaces, tap devices, per-namespace sysctls, /etc/netns); not part of the tests.
#
#   sudo bash bench/rtt.sh [--delay MS] [--cases "one-h1 one-h2 hosts lists lists-nodelay"]
#                          [--rounds R] [--pages N]
#
# A server namespace (nginx: HTTP/1.1 on port 80, HTTPS with HTTP/2 and HTTP/1.1 on 443, one
# wildcard certificate for *.bench.test from the benchmark's own CA) and a client namespace are
# joined through vde: vde_switch and wirefilter, which delays every frame MS milliseconds each
# way (default 20: a 40 ms round trip). The client alone sees a hosts file that maps 2,000 names
# to as many addresses of the server. Every run is checked page by page against the corpus; the connections it
# opened are counted from nginx's access log; the round trip is measured under load (TCP
# connects to the server every 200 ms during the run). bench/README.md describes the cases.
#
# Environment: PAGETROVE (binary, default build/pagetrove), BEFORE (a second pagetrove binary
# run beside the first as "pagetrove-before"), PEERS (subset of: curl wget2 aria2c; default all
# installed), REQS (16), NS_PREFIX (ptrtt: names of namespaces and links), BENCH_TMP (/tmp),
# RESULTS (bench/results/rtt.md), KEEP=1 (keep the work directory).
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${PAGETROVE:-$top/build/pagetrove}"
before="${BEFORE:-}"
reqs="${REQS:-16}"
delay=20 rounds=1 pages=20000
cases="one-h1 one-h2 hosts lists lists-nodelay"
while [ $# -gt 0 ]; do
  case "$1" in
    --delay) delay="$2"; shift ;;
    --cases) cases="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --pages) pages="$2"; shift ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

[ "$(id -u)" -eq 0 ] || { echo "bench/rtt.sh needs root (network namespaces, tap devices)" >&2; exit 1; }
missing=""
for tool in ip vde_switch wirefilter /usr/sbin/nginx openssl /usr/bin/time unzip zip python3 "${CXX:-c++}"; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
[ -x "$bin" ] || missing="$missing $bin"
if [ -n "$missing" ]; then
  echo "bench/rtt.sh needs:$missing (sh scripts/install-deps.sh --bench installs the packages)" >&2
  exit 1
fi
peers=""
for p in ${PEERS:-curl wget2 aria2c}; do
  if command -v "$p" >/dev/null 2>&1; then peers="$peers $p"; else echo "leaving out $p (not installed)" >&2; fi
done

P="${NS_PREFIX:-ptrtt}"
S="${P}s" C="${P}c" W="${P}w"
srv_ip=10.212.0.1 cli_ip=10.212.0.2
hosts=2000
work="$(mktemp -d "${BENCH_TMP:-/tmp}/$P-rtt.XXXXXX")"
chmod 755 "$work"  # nginx workers run as nobody
results="${RESULTS:-$top/bench/results/rtt.md}"
pids=""

cleanup() {
  set +e
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  [ -f "$work/vde.pid" ] && kill "$(cat "$work/vde.pid")" 2>/dev/null
  [ -f "$work/wirefilter.pid" ] && kill -- "-$(cat "$work/wirefilter.pid")" 2>/dev/null
  sleep 0.5
  for ns in "$S" "$C" "$W"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "/etc/netns/$C"
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inS() { ip netns exec "$S" "$@"; }
inC() { ip netns exec "$C" "$@"; }
inW() { ip netns exec "$W" "$@"; }

# ---- corpus, certificates, lists --------------------------------------------------------------

echo "corpus of $pages pages in $work" >&2
"${CXX:-c++}" -O2 -std=c++20 -o "$work/corpus_gen" "$top/bench/corpus_gen.cpp"
"$work/corpus_gen" "$work/www" "$pages" 0
(cd "$work/www/s" && md5sum -- *.html) > "$work/corpus.md5"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench.test \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:*.bench.test,DNS:bench.test\n' > "$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

python3 - "$work" "$pages" "$hosts" <<'EOF'
import os, random, sys
work, pages, hosts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def name(h): return "h%d.bench.test" % h
def write(case, lists):
    d = os.path.join(work, "lists", case)
    os.makedirs(d)
    for i, urls in enumerate(lists):
        base = os.path.join(d, "l%03d" % i)
        with open(base + ".txt", "w") as f: f.writelines(u + "\n" for u in urls)
        with open(base + ".curl", "w") as f:
            f.writelines('url = "%s"\noutput = "%s"\n' % (u, u.rsplit("/", 1)[1]) for u in urls)
        with open(base + ".aria2", "w") as f:
            f.writelines("%s\n  out=%s\n" % (u, u.rsplit("/", 1)[1]) for u in urls)
rng = random.Random(12)
write("one-h1", [["http://%s/s/%d.html" % (name(1), p) for p in range(1, pages + 1)]])
write("one-h2", [["https://%s/s/%d.html" % (name(1), p) for p in range(1, pages + 1)]])
# Every host gets pages / hosts lines, all shuffled.
lines = ["https://%s/s/%d.html" % (name(1 + (p - 1) % hosts), p) for p in range(1, pages + 1)]
rng.shuffle(lines)
write("hosts", [lines])
# 40 lists of pages / 40 lines each, every line on one of 200 hosts.
per = pages // 40
lists = [["https://%s/s/%d.html" % (name(1 + rng.randrange(200)), l * per + i + 1) for i in range(per)] for l in range(40)]
write("lists", lists)
with open(os.path.join(work, "hosts"), "w") as f:
    f.write("127.0.0.1 localhost\n")
    # Each host its own address, as hosts on a network have: no tool can take one host's
    # connection for another's.
    f.writelines("10.213.%d.%d %s\n" % (h // 250, h % 250 + 1, name(h)) for h in range(1, hosts + 1))
with open(os.path.join(work, "addresses"), "w") as f:
    f.writelines("address add 10.213.%d.%d/32 dev lo\n" % (h // 250, h % 250 + 1) for h in range(1, hosts + 1))
EOF

# ---- network -------------------------------------------------------------------------------

setup_network() {
  for ns in "$S" "$C" "$W"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip link add "${P}s0" type veth peer name "${P}s1"
  ip link set "${P}s0" netns "$S"; ip link set "${P}s1" netns "$W"
  ip link add "${P}c0" type veth peer name "${P}c1"
  ip link set "${P}c0" netns "$C"; ip link set "${P}c1" netns "$W"
  inW ip link add brs type bridge; inW ip link add brc type bridge
  inW ip tuntap add dev tapa mode tap; inW ip tuntap add dev tapb mode tap
  inW ip link set "${P}s1" master brs; inW ip link set tapa master brs
  inW ip link set "${P}c1" master brc; inW ip link set tapb master brc
  for dev in brs brc tapa tapb "${P}s1" "${P}c1"; do inW ip link set "$dev" up; done
  inS ip addr add "$srv_ip/24" dev "${P}s0"; inS ip link set "${P}s0" up
  inC ip addr add "$cli_ip/24" dev "${P}c0"; inC ip link set "${P}c0" up
  # Static neighbours: no ARP through the delayed link.
  inS ip neigh replace "$cli_ip" lladdr "$(inC cat "/sys/class/net/${P}c0/address")" dev "${P}s0" nud permanent
  inC ip neigh replace "$srv_ip" lladdr "$(inS cat "/sys/class/net/${P}s0/address")" dev "${P}c0" nud permanent
  # vde passes frames through unix datagram sockets: a short queue drops them under load. bbr
  # paces small responses over milliseconds: cubic on the routes, as most servers and clients
  # run (a namespace's default may only be one of the allowed ones, which cubic is not here).
  for ns in "$S" "$C" "$W"; do ip netns exec "$ns" sysctl -qw net.unix.max_dgram_qlen=8192; done
  inS ip route replace 10.212.0.0/24 dev "${P}s0" congctl cubic
  inC ip route replace 10.212.0.0/24 dev "${P}c0" congctl cubic
  # The hosts' addresses live on the server's loopback, reached through its link address.
  inS ip -batch "$work/addresses"
  inC ip route replace 10.213.0.0/16 via "$srv_ip" dev "${P}c0" congctl cubic
  mkdir -p "/etc/netns/$C"
  cp "$work/hosts" "/etc/netns/$C/hosts"
}

# wirefilter -d applies to both directions. The socket buffers of the switch and the filter
# come from net.core.[rw]mem_default, raised while they start.
start_link() {
  local ms="$1" rd wd
  rd="$(sysctl -n net.core.rmem_default)" wd="$(sysctl -n net.core.wmem_default)"
  sysctl -qw net.core.rmem_default=4194304 net.core.wmem_default=4194304
  inW vde_switch --daemon --hub --tap tapa --sock "$work/vde.ctl" --pidfile "$work/vde.pid" </dev/null >"$work/vde.log" 2>&1
  sleep 0.5
  setsid sh -c "echo \$\$ > '$work/wirefilter.pid'; exec sleep infinity | ip netns exec '$W' wirefilter -v '$work/vde.ctl:tap://tapb' -d $ms" \
    </dev/null >"$work/wirefilter.log" 2>&1 &
  sleep 1
  sysctl -qw net.core.rmem_default="$rd" net.core.wmem_default="$wd"
}

stop_link() {
  [ -f "$work/wirefilter.pid" ] && kill -- "-$(cat "$work/wirefilter.pid")" 2>/dev/null || true
  [ -f "$work/vde.pid" ] && kill "$(cat "$work/vde.pid")" 2>/dev/null || true
  rm -f "$work/wirefilter.pid" "$work/vde.pid"
  sleep 0.5
}

start_nginx() {
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 4;
worker_rlimit_nofile 100000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 50000; }
http {
  log_format conns '\$connection \$status \$server_protocol';
  access_log $work/nginx/access.log conns;
  sendfile on;
  keepalive_timeout 75s;
  keepalive_requests 10000000;
  server {
    listen 80 reuseport;
    listen 443 ssl http2 reuseport;
    server_name _;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
EOF
  inS /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
}

# ---- runs --------------------------------------------------------------------------------------

# A TCP connect to the server takes one round trip: sampled every 200 ms while a run goes on.
rtt_probe() {
  inC python3 -c '
import socket, sys, time
out = open(sys.argv[1], "w")
while True:
    t = time.monotonic()
    try:
        s = socket.create_connection((sys.argv[2], 80), timeout=5); s.close()
        out.write("%.2f\n" % ((time.monotonic() - t) * 1000)); out.flush()
    except OSError:
        pass
    time.sleep(0.2)
' "$1" "$srv_ip" </dev/null >/dev/null 2>&1
}

# Checks a run's pages against the corpus: pagetrove's archives through their index, a peer's
# files by name. Prints "ok" or what is wrong.
check_run() {
  python3 - "$work" "$1" "$2" "$3" <<'EOF'
import hashlib, os, sys, zipfile
work, case, tool, rundir = sys.argv[1:5]
want = {}
for line in open(os.path.join(work, "corpus.md5")):
    md5, name = line.split()
    want[name] = md5
urls = []
for f in sorted(os.listdir(os.path.join(work, "lists", case))):
    if f.endswith(".txt"):
        urls += [u.strip() for u in open(os.path.join(work, "lists", case, f))]
bad = 0
got = 0
if tool.startswith("pagetrove"):
    for f in os.listdir(rundir):
        if not f.endswith(".zip"): continue
        z = zipfile.ZipFile(os.path.join(rundir, f))
        d = f[:-4]
        for line in z.read(d + "/index.txt").decode().splitlines():
            url, path = line.rsplit(", ", 1)
            got += 1
            if hashlib.md5(z.read(path)).hexdigest() != want[url.rsplit("/", 1)[1]]:
                if not bad: sys.stderr.write("first wrong page: %s %s %r\n" % (url, path, z.read(path)[:80]))
                bad += 1
else:
    for root, _, files in os.walk(rundir):
        for f in files:
            if f in want:
                got += 1
                if hashlib.md5(open(os.path.join(root, f), "rb").read()).hexdigest() != want[f]: bad += 1
print("ok" if got == len(urls) and bad == 0 else "FAILED: %d of %d pages, %d wrong" % (got, len(urls), bad))
EOF
}

# The command of one tool for one case, run in the client namespace from the run directory.
tool_command() {
  local case="$1" tool="$2" dir="$work/lists/$case" par=1
  case "$case" in lists*) par=8 ;; esac
  local ca="$work/ca.pem"
  case "$tool" in
    pagetrove) echo "cp $dir/*.txt . && SSL_CERT_FILE=$ca $bin -q -r $reqs -p $par" ;;
    pagetrove-before) echo "cp $dir/*.txt . && SSL_CERT_FILE=$ca $before -q -r $reqs -p $par" ;;
    # The peers run one list per process, par at a time, each list's pages zipped as pagetrove does.
    curl) echo "ls $dir/*.curl | xargs -P $par -I{} sh -c 'd=\$(basename {} .curl); mkdir \$d && cd \$d && curl -sS --cacert $ca -Z --parallel-max $reqs -K {} && cd .. && zip -qr \$d.zip \$d'" ;;
    wget2) echo "ls $dir/*.txt | xargs -P $par -I{} sh -c 'd=\$(basename {} .txt); mkdir \$d && cd \$d && wget2 -q --ca-certificate=$ca --max-threads=$reqs -nd -i {} && cd .. && zip -qr \$d.zip \$d'" ;;
    aria2c) echo "ls $dir/*.aria2 | xargs -P $par -I{} sh -c 'd=\$(basename {} .aria2); mkdir \$d && cd \$d && aria2c -q --ca-certificate=$ca -j $reqs -i {} --file-allocation=none --auto-save-interval=0 && cd .. && zip -qr \$d.zip \$d'" ;;
  esac
}

record() { printf '%s\n' "$*" >> "$work/rows"; }

run_one() {
  local case="$1" tool="$2" label="$3" run="$work/run" cmd
  rm -rf "$run"; mkdir -p "$run"
  cmd="$(tool_command "$case" "$tool")"
  : > "$work/nginx/access.log"
  sync
  rtt_probe "$work/rtt.txt" &
  local probe=$!
  pids="$pids $probe"
  (cd "$run" && inC /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" sh -c "ulimit -n \$(ulimit -Hn); $cmd" >"$work/out.txt" 2>&1) || true
  kill "$probe" 2>/dev/null || true
  sleep 0.3
  local check conns reqsServed rtt
  check="$(check_run "$case" "$tool" "$run")"
  conns="$(awk '{print $1}' "$work/nginx/access.log" | sort -u | wc -l)"
  reqsServed="$(wc -l < "$work/nginx/access.log")"
  rtt="$(sort -n "$work/rtt.txt" | awk '{a[NR]=$1} END {if (NR) printf "%.1f", a[int((NR+1)/2)]; else print "-"}')"
  read -r wall user sys rss < <(tail -1 "$work/time.txt")
  record "$label|$tool|$wall|$(awk -v a="$user" -v b="$sys" 'BEGIN { print a + b }')|$((rss / 1024))|$conns|$reqsServed|$rtt|$check"
  echo "$label $tool: ${wall}s, $conns connections, rtt $rtt ms, $check" >&2
  [ "$check" = ok ] || tail -5 "$work/out.txt" >&2
}

setup_network
start_nginx
current_delay=""
for case in $cases; do
  want_delay="$delay"
  case "$case" in *-nodelay) want_delay=0 ;; esac
  if [ "$current_delay" != "$want_delay" ]; then
    [ -n "$current_delay" ] && stop_link
    start_link "$want_delay"; current_delay="$want_delay"
  fi
  list_case="${case%-nodelay}"
  tools="pagetrove"
  [ -n "$before" ] && tools="$tools pagetrove-before"
  read -r -a order <<< "$tools $peers"
  for round in $(seq 1 "$rounds"); do
    # Each round starts one tool later, so that machine noise spreads over all of them.
    for i in "${!order[@]}"; do
      run_one "$list_case" "${order[$(( (i + round - 1) % ${#order[@]} ))]}" "$list_case@$want_delay"
    done
  done
done

# ---- report -------------------------------------------------------------------------------

python3 - "$work/rows" "$results" "$pages" "$reqs" "$delay" "$work/lists" "$(uptime)" <<'EOF'
import os, statistics, sys
rows_file, results, pages, reqs, delay, lists_dir, load = sys.argv[1:8]
pages, reqs, delay = int(pages), int(reqs), float(delay)
runs = {}
for line in open(rows_file):
    case, tool, wall, cpu, rss, conns, served, rtt, check = line.rstrip("\n").split("|")
    runs.setdefault((case, tool), []).append((float(wall), float(cpu), int(rss), int(conns), int(served), rtt, check))
# The floor in round trips: every request takes one, and every connection a list must open
# costs one more (TCP), two with TLS; reqs requests at a time; lists run 8 at a time.
def floor_trips(name):
    d = os.path.join(lists_dir, name)
    total = 0
    files = [f for f in os.listdir(d) if f.endswith(".txt")]
    for f in files:
        urls = [u.strip() for u in open(os.path.join(d, f)) if u.strip()]
        hosts = {u.split("/")[2] for u in urls}
        setup = 2 if urls[0].startswith("https:") else 1
        total += (len(urls) + setup * max(len(hosts), min(reqs, len(urls)))) / reqs
    return total / min(8, len(files))
def floor(case, rtt_ms):
    return floor_trips(case.split("@")[0]) * rtt_ms / 1000
out = ["# Real round trips", "",
       "`sudo bash bench/rtt.sh` (%d pages, -r %d, %g ms each way); load at the end: %s" % (pages, reqs, delay, load.strip()), "",
       "| case | tool | wall s (median) | CPU s | peak RSS MiB | connections opened | requests served | RTT under load ms | floor s | wall / floor | check |",
       "|---|---|---|---|---|---|---|---|---|---|---|"]
for (case, tool), rs in runs.items():
    wall = statistics.median(r[0] for r in rs)
    med = sorted(rs, key=lambda r: r[0])[len(rs) // 2]
    rtts = [float(r[5]) for r in rs if r[5] != "-"]
    rtt = statistics.median(rtts) if rtts else 0
    fl = floor(case, rtt) if rtt and not case.endswith("@0") else 0
    checks = ", ".join(sorted(set(r[6] for r in rs)))
    out.append("| %s | %s | %.1f | %.1f | %d | %d | %d | %.1f | %s | %s | %s |" % (
        case, tool, wall, med[1], med[2], med[3], med[4], rtt,
        "%.1f" % fl if fl else "-", "%.2f" % (wall / fl) if fl else "-", checks))
open(results, "w").write("\n".join(out) + "\n")
print("\n".join(out))
EOF
