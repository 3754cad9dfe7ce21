#!/bin/sh
# Runs a sharded fetch for real on a one-node Slurm cluster started here: munged (as the munge
# user, with a fresh key), slurmctld and slurmd with their state, spool and logs in a temporary
# directory. A 20,000-line list against a loopback web site is split into 4 shards, submitted as
# one array job, waited for with squeue and checked with sacct; then collected, and checked:
# every page is in exactly one archive, and the combined totals equal those of one pagetrove
# run on the whole list. Every daemon it starts it stops, by process id. Needs root.
# The cluster knows itself only by names and addresses set here (the node "pagetrove-node" at
# 127.0.0.1), so a host name that does not resolve and a network of loopback alone do not stop
# it. slurmd cannot run without a cgroup file system: where the machine has none, the test says
# so on one line and exits 0. Every wait is bounded, and a daemon that exits ends it at once.
# Usage: sh contrib/slurm/test-cluster.sh      (about half a minute; KEEP=1 keeps the directory)
set -eu
top="$(cd "$(dirname "$0")/../.." && pwd)"
here="$top/contrib/slurm"
shards=4
lines=20000
node=pagetrove-node
[ "$(id -u)" -eq 0 ] || { echo "test-cluster.sh needs root (munged as munge, slurmd)" >&2; exit 1; }
# slurmd starts its cgroup plugin whatever the proctrack and task plugins are, and that needs a
# cgroup file system: cgroup v2 on /sys/fs/cgroup, or cgroup v1 hierarchies below it. The
# directories themselves are asked what is mounted there, since a mount over /sys/fs/cgroup
# hides the ones below it while the mount table still lists them.
cgroup_mounted() {
  for dir in /sys/fs/cgroup /sys/fs/cgroup/*; do
    case "$(stat -f -c %T "$dir" 2>/dev/null)" in cgroupfs | cgroup2fs) return 0 ;; esac
  done
  return 1
}
cgroup_mounted || { echo "SKIPPED: no cgroup file system mounted on /sys/fs/cgroup (slurmd needs one)"; exit 0; }
sh "$top/scripts/install-deps.sh" --slurm
cmake -S "$top" -B "$top/build-slurm" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGETROVE_TESTS=OFF >/dev/null
cmake --build "$top/build-slurm" --target pagetrove >/dev/null
pagetrove="$top/build-slurm/pagetrove"

work="$(mktemp -d "${TMPDIR:-/tmp}/pagetrove-slurm-XXXXXX")"
chmod 755 "$work"   # munged and the job read their parts of it
pids=""
daemons=""   # "name:pid" of each daemon started, for the watch
jobid=""
# A Slurm command that cannot reach its daemon retries for minutes; every one here is cut off.
client() { timeout 20 "$@"; }
cleanup() {
  [ -n "$jobid" ] && client scancel "$jobid" 2>/dev/null || true
  # Daemons stop in the reverse order of their start; each is waited for, then killed.
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
  done
  sh "$top/scripts/demo-site.sh" stop "$work/site-state"
  if [ "${KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAILED: $*" >&2; exit 1; }
# Starts a daemon in the foreground of a background job (the rest of the line is its command),
# its standard output and error in $work/NAME.out.
start_daemon() {
  name="$1"; shift
  "$@" > "$work/$name.out" 2>&1 &
  pids="$! $pids"
  daemons="$daemons $name:$!"
}
# Fails with the last lines of the first daemon that is no longer running.
check_daemons() {
  for entry in $daemons; do
    name="${entry%:*}"; pid="${entry#*:}"
    kill -0 "$pid" 2>/dev/null || fail "$name exited; its last lines:
$(tail -n 8 "$work/$name.out")"
  done
}
# Waits up to $1 seconds for the command after it to succeed, watching the daemons meanwhile.
wait_for() {
  deadline=$(( $(date +%s) + $1 )); shift
  while :; do
    check_daemons
    "$@" > /dev/null 2>&1 && { check_daemons; return 0; }
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
# Two free ports, held at once so that they differ.
free_ports() {
  python3 -c 'import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("", 0))
print(*(s.getsockname()[1] for s in socks))'
}

echo "== munged"
mkdir -m 755 "$work/munge"   # munged wants its socket directory open to all
mungekey --create --keyfile="$work/munge/munge.key"
chown -R munge:munge "$work/munge"
start_daemon munged setpriv --reuid=munge --regid=munge --init-groups munged --foreground \
  --socket="$work/munge/socket" --key-file="$work/munge/munge.key" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" \
  --seed-file="$work/munge/munged.seed"
wait_for 10 test -S "$work/munge/socket" || fail "munged made no socket in 10 s: $(tail -n 8 "$work/munged.out")"

echo "== slurmctld and slurmd"
mkdir "$work/slurm" "$work/slurm/state" "$work/slurm/spool"
export SLURM_CONF="$work/slurm/slurm.conf"
ports="$(free_ports)"
# Slurm looks up even the address it listens on, with AI_ADDRCONFIG: asked for IPv4 alone,
# glibc finds nothing where loopback is the only interface; asked for either family (IPv6
# enabled as well), it answers. "localhost" as the controller's name stands for this host's
# name, whatever that is; the node's name is ours, given to slurmd with -N; both have
# 127.0.0.1 as their address, so that no host name is looked up.
cat > "$SLURM_CONF" <<CONF
ClusterName=pagetrove-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=${ports% *}
SlurmdPort=${ports#* }
CommunicationParameters=EnableIPv6
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/slurmctld.log
SlurmdLogFile=$work/slurm/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobCompType=jobcomp/filetxt
JobCompLoc=$work/slurm/jobcomp.txt
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 $(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]* //') State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
start_daemon slurmctld slurmctld -D -i
start_daemon slurmd slurmd -D -N "$node"
node_idle() { client sinfo -h -n "$node" -o %t | grep -qx idle; }
wait_for 30 node_idle || fail "the node did not come up in 30 s: $(client sinfo -N 2>&1; tail -n 5 "$work/slurm/slurmctld.log")"

echo "== the loopback site and a $lines-line list"
port="$(sh "$top/scripts/demo-site.sh" start "$work/site-state" "$top/examples/site")"
# Mostly pages, with skipped lines (blank, "pdf") and lines that fail to parse among them.
awk -v port="$port" -v n="$lines" 'BEGIN {
  for (k = 1; k <= n; k++) {
    if (k % 997 == 0) print ""
    else if (k % 499 == 0) printf "http://127.0.0.1:%d/report.pdf?%d\n", port, k
    else if (k % 251 == 0) printf "http://127.0.0.1:%d/%%zz?%d\n", port, k
    else printf "http://127.0.0.1:%d/page%d.html?%d\n", port, k % 6 + 1, k
  } }' > "$work/urls.txt"

echo "== one pagetrove run on the whole list"
mkdir "$work/single"
cp "$work/urls.txt" "$work/single/"
(cd "$work/single" && timeout 300 "$pagetrove" -q -r 16 -p 4) > "$work/single.out" ||
  fail "pagetrove on the whole list: exit $?"
single_pages="$(sed -n 's/^TOTAL FILES FETCHED: //p' "$work/single.out")"
single_errors="$(sed -n 's/^TOTAL ERRORS (check pagetrove.log for info): //p' "$work/single.out")"
echo "pages $single_pages, errors $single_errors"

echo "== split into $shards shards, one array job"
sh "$here/split.sh" --lines "$shards" "$work/run" "$work/urls.txt"
jobid="$(client sbatch --parsable --chdir="$work" --array=0-$((shards - 1)) --cpus-per-task=2 \
  --output="$work/slurm/job-%A_%a.out" --export=ALL,PAGETROVE="$pagetrove" \
  "$here/pagetrove-array.sbatch" "$work/run")"
echo "job $jobid"
queue_empty() { [ -z "$(client squeue -h -j "$jobid" 2>/dev/null)" ]; }
wait_for 240 queue_empty || fail "job $jobid still queued after 240 s: $(client squeue -j "$jobid")"
# Without a slurmdbd, sacct reads the job completion records (-c): one per task, and this
# cluster has run nothing else. (This sacct warns about the array fields of those records.)
client sacct -c -o JobID,JobName,State,ExitCode,Elapsed 2>/dev/null
completed="$(client sacct -c -n -o State 2>/dev/null | grep -c COMPLETED || true)"
[ "$completed" = "$shards" ] || fail "$completed of $shards tasks completed"

echo "== collect"
sh "$here/collect.sh" "$work/run" || fail "collect.sh: $?"

echo "== check"
grep -qx "TOTAL FILES FETCHED: $single_pages" "$work/run/summary.txt" || fail "pages differ from one run"
grep -q "^TOTAL ERRORS .*: $single_errors\$" "$work/run/summary.txt" || fail "errors differ from one run"
# Every line that pagetrove fetches (not blank, no "pdf", parses) is in exactly one archive's index.
python3 - "$work/urls.txt" "$work/run/collected" "$shards" <<'PY'
import collections, glob, os, sys, zipfile
lines, collected, shards = sys.argv[1], sys.argv[2], int(sys.argv[3])
expected = collections.Counter(
    l for l in open(lines).read().splitlines() if l and "pdf" not in l.lower() and "%zz" not in l)
archives = sorted(glob.glob(os.path.join(collected, "*.zip")))
assert len(archives) == shards, f"{len(archives)} archives for {shards} shards"
found = collections.Counter()
for path in archives:
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None, path
        stem = os.path.basename(path)[:-4]
        index = z.read(f"{stem}/index.txt").decode().splitlines()
        pages = [n for n in z.namelist() if n.endswith(".html")]
        assert len(pages) == len(index), f"{path}: {len(pages)} pages, {len(index)} index lines"
        for entry in index:
            url, _, page = entry.rpartition(", ")
            assert page in pages, f"{path}: {page} missing"
            found[url] += 1
dups = [u for u, c in found.items() if c > 1]
assert not dups, f"in more than one archive: {dups[:3]}"
assert found == expected, f"{len(expected - found)} lines missing, {len(found - expected)} unexpected"
print(f"{sum(found.values())} pages, each in exactly one of {len(archives)} archives")
PY
echo "PASSED: $shards shards on Slurm give the totals of one run ($single_pages pages, $single_errors errors)"
