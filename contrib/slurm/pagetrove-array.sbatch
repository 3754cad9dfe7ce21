#!/bin/sh
#SBATCH --job-name=pagetrove
#SBATCH --cpus-per-task=4
#SBATCH --requeue
#SBATCH --output=slurm-%A_%a.out
# One task of a pagetrove array job: task i runs pagetrove in ROOT/shards/i (made by split.sh).
# Submit one task per shard, e.g. for 4 shards:
#   sbatch --array=0-3 contrib/slurm/pagetrove-array.sbatch ROOT [pagetrove options]
# Without options it passes -q -r 16 -p <cpus of the task>: each list in flight is one fetch
# thread (its compression goes to a pool of up to eight threads), so one list per CPU; 16
# requests per list keep a loopback or LAN site busy without opening too many sockets per host.
# pagetrove's standard output goes to ROOT/runs/i.out, outside the shard (where it would be read
# as a list); when it ends, ROOT/runs/i.status gets its exit status, wall time and host.
# --requeue lets Slurm start a task again after its node failed or it was preempted; the shard
# is then fetched again from its first line. PAGETROVE names the program (default: pagetrove).
set -eu
root="${1:?usage: sbatch --array=0-<N-1> pagetrove-array.sbatch ROOT [pagetrove options]}"
shift
task="${SLURM_ARRAY_TASK_ID:?not an array task: submit with sbatch --array}"
shard="$root/shards/$task"
[ -d "$shard" ] || { echo "no shard directory $shard" >&2; exit 1; }
[ $# -gt 0 ] || set -- -q -r 16 -p "${SLURM_CPUS_PER_TASK:-4}"

mkdir -p "$root/runs"
# A requeued task starts over: the status of an earlier try must not count as this one's.
rm -f "$root/runs/$task.status"
start="$(date +%s.%N)"
status=0
# At its time limit (or scancel) Slurm sends SIGTERM to every process of the task: pagetrove
# stops cleanly with status 143, and this handler keeps the script alive long enough to record
# that (a handler, not an ignored signal, which pagetrove would inherit).
trap 'echo "pagetrove-array: SIGTERM, task $task stopping" >&2' TERM
(cd "$shard" && exec "${PAGETROVE:-pagetrove}" "$@") > "$root/runs/$task.out" || status=$?
end="$(date +%s.%N)"
printf 'exit %s\nseconds %s\nhost %s\njob %s\n' "$status" \
  "$(echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }')" "$(hostname -s)" \
  "${SLURM_ARRAY_JOB_ID:-?}_$task" > "$root/runs/$task.status.part"
mv "$root/runs/$task.status.part" "$root/runs/$task.status"
exit "$status"
