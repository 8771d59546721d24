#!/usr/bin/env bash
# The README's render-farm jobs on a real Slurm: a controller and a node of
# this test's own on 127.0.0.1, with a munge of its own, every file of theirs
# in one temporary directory (config through SLURM_CONF, state, spool, logs,
# PID files, the munge key and socket), ports that were free. The jobs are
# taken from the README as it prints them, so that the two cannot drift:
#   - the array job converts the sequence, once whole and once with two
#     damaged frames (exactly their tasks fail, and their logs name them);
#   - the restartable job, one task of it requeued half-way through a frame;
#   - the GNU parallel line, whole and damaged.
# Every frame is compared with a local conversion. Each daemon is stopped by
# its PID at the end, on a failure and on the time limit.
#
# usage: tests/farm/run.sh [BUILD_DIR]   (skipped with a message when Slurm,
# munge or GNU parallel is missing: sh tools/deps.sh farm installs them)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
LIMIT=${KXIMG_FARM_SECONDS:-240}  # the whole test; each wait has its own bound

say() { printf 'test-farm: %s\n' "$*"; }
skip() {
  say "skipped: $*"
  exit 0
}
for tool in munged mungekey slurmctld slurmd sbatch squeue scontrol scancel parallel python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found (sh tools/deps.sh farm installs slurm-wlm, munge and parallel)"
done
[ "$(id -u)" -eq 0 ] || skip "needs root: the node runs its jobs as root here"
KXIMG=$BUILD/bin/kximg
[ -x "$KXIMG" ] || {
  say "FAILED: no $KXIMG (make first)"
  exit 1
}

T=$(mktemp -d "${TMPDIR:-/tmp}/kximg-farm.XXXXXX")
chmod 700 "$T"
daemons=()  # PIDs of munged, slurmctld and slurmd, in the order started
helpers=()  # writers of the FIFO, the watchdog
jobs_submitted=()
start_time=$(date +%s)

fail() {
  say "FAILED: $*"
  exit 1
}

cleanup() {
  local status=$?
  trap - EXIT TERM INT
  local p
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  # no job may outlive its node: cancel ours and wait for them to go
  if [ ${#daemons[@]} -eq 3 ] && [ ${#jobs_submitted[@]} -gt 0 ]; then
    scancel "${jobs_submitted[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
      [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  # the node, the controller, then munge, each by its PID
  local i
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    p=${daemons[i]}
    kill "$p" 2>/dev/null || continue
    for _ in $(seq 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    for log in "$T"/log/*.log; do
      [ -f "$log" ] || continue
      echo "---- last lines of $log"
      tail -n 15 "$log"
    done
  fi
  if [ -n "${KXIMG_FARM_KEEP:-}" ]; then
    say "kept $T"
  else
    rm -rf "$T"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'say "FAILED: the time limit of $LIMIT s has passed"; exit 124' TERM
trap 'exit 130' INT
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep "$LIMIT" &
  nap=$!
  wait "$nap"
  kill -TERM $$
) &
helpers+=($!)

# ---- munge, then the controller and the node

mkdir -p "$T/munge" "$T/state" "$T/spool" "$T/log" "$T/run" "$T/home"
chmod 700 "$T/munge"
mungekey --create --keyfile="$T/munge/munge.key" >/dev/null 2>&1 ||
  dd if=/dev/urandom of="$T/munge/munge.key" bs=1024 count=1 status=none
chmod 600 "$T/munge/munge.key"
munged -F -f --key-file="$T/munge/munge.key" --socket="$T/munge/socket" \
  --pid-file="$T/run/munged.pid" --seed-file="$T/munge/seed" --log-file="$T/log/munged.log" \
  >"$T/log/munged.log" 2>&1 &
daemons+=($!)
for _ in $(seq 50); do
  [ -S "$T/munge/socket" ] && break
  sleep 0.1
done
[ -S "$T/munge/socket" ] || fail "munged did not start"

read -r ctld_port node_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
host=$(hostname -s)
export SLURM_CONF=$T/slurm.conf
: >"$T/plugstack.conf"
cat >"$SLURM_CONF" <<EOF
ClusterName=kxfarm
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$T/munge/socket
CredType=cred/munge
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/run/slurmctld.pid
SlurmdPidFile=$T/run/slurmd.pid
SlurmctldLogFile=$T/log/slurmctld.log
SlurmdLogFile=$T/log/slurmd.log
PlugStackConfig=$T/plugstack.conf
TmpFS=$T
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$host NodeAddr=127.0.0.1 CPUs=10 State=UNKNOWN
PartitionName=farm Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D >"$T/log/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -N "$host" >"$T/log/slurmd.out" 2>&1 &
daemons+=($!)
for _ in $(seq 100); do
  sinfo -h -o %T 2>/dev/null | grep -qx idle && break
  sleep 0.1
done
sinfo -h -o %T 2>/dev/null | grep -qx idle || fail "the node did not come up"
say "munged, slurmctld and slurmd up in $(($(date +%s) - start_time)) s (ports $ctld_port, $node_port)"

# ---- the README's jobs and the sequence they name

# The README's ```sh block that holds $1 (and not $2).
readme_block() {
  awk -v want="$1" -v not="${2:-}" '
    /^```sh$/ { inside = 1; text = ""; next }
    /^```$/ && inside {
      if (index(text, want) && (not == "" || !index(text, not))) { printf "%s", text; exit }
      inside = 0; next
    }
    inside { text = text $0 "\n" }' "$SRC/README.md"
}
readme_block '#SBATCH --array' '--requeue' >"$T/convert.sbatch"
readme_block '#SBATCH --requeue' >"$T/restartable.sbatch"
readme_block 'parallel kximg' >"$T/parallel.sh"
for f in convert.sbatch restartable.sbatch parallel.sh; do
  [ -s "$T/$f" ] || fail "no such job in the README: $f"
done
grep -q -- '--skip-existing\|--verify-existing' "$T/restartable.sbatch" || fail "the restartable job leaves nothing"
grep -q -- '--open-mode=append' "$T/restartable.sbatch" || fail "the restartable job truncates its logs"
# what the jobs say: the frames, the tasks, the files
frames=$(sed -n 's/.*--frames 1-\([0-9]*\).*/\1/p' "$T/convert.sbatch")
tasks=$(sed -n 's/^#SBATCH --array=1-\([0-9]*\)$/\1/p' "$T/convert.sbatch")
ptasks=$(sed -n 's/.*--chunk {}\/\([0-9]*\) .*/\1/p' "$T/parallel.sh")
for v in frames tasks ptasks; do [ -n "${!v}" ] || fail "cannot read $v from the README's jobs"; done
grep -q "'shot.#.png' 'shot.#.pic'" "$T/convert.sbatch" || fail "the array job converts another sequence"

# The frames, small and each of its own size; the one the requeued task is
# stopped in is large, so that its temporary is there while its input is
# half read. The local conversion is what every run is held against.
mkdir -p "$T/frames" "$T/ref"
for ((f = 1; f <= frames; f++)); do
  "$KXIMG" generate -q --size "$((8 + f % 97))x$((6 + f / 97))" "$(printf "$T/frames/shot.%04d.png" "$f")"
done
python3 -c '
import os, sys
w, h = 700, 400
sys.stdout.buffer.write(b"P6 %d %d 255\n" % (w, h) + os.urandom(w * h * 3))' >"$T/big.ppm"
"$KXIMG" convert -q "$T/big.ppm" "$T/big.png"
"$KXIMG" convert -q "$T/frames/shot.#.png" "$T/ref/shot.#.pic" --frames "1-$frames" -j 4
"$KXIMG" convert -q "$T/big.png" "$T/ref/big.pic"

# chunk K of N of frames 1..F, as --chunk cuts it: "FIRST LAST"
chunk_of() { echo "$((frames * ($1 - 1) / $2 + 1)) $((frames * $1 / $2))"; }
task_of() {  # the chunk of N that holds frame $1
  local k
  for ((k = 1; k <= $2; k++)); do
    read -r a b < <(chunk_of "$k" "$2")
    if [ "$1" -ge "$a" ] && [ "$1" -le "$b" ]; then
      echo "$k"
      return
    fi
  done
}

# A shared directory with the inputs; $2...: frames whose input is cut short.
new_dir() {
  local d=$T/$1
  shift
  mkdir -p "$d"
  ln "$T"/frames/shot.*.png "$d/"
  local f name
  for f in "$@"; do
    name=$(printf 'shot.%04d.png' "$f")
    rm "$d/$name"
    head -c 60 "$T/frames/$name" >"$d/$name"
  done
}

# Every frame's output in $1 is the local conversion's ($3: the big one's
# frame), but for the frames of $2 (a list), which have none; nothing else is
# there, and the trace shows each placed exactly once.
check_outputs() {
  local d=$1 damaged=" ${2:-} " big=${3:-0} f name want
  for ((f = 1; f <= frames; f++)); do
    name=$(printf 'shot.%04d.pic' "$f")
    if [[ $damaged == *" $f "* ]]; then
      [ ! -e "$d/$name" ] || fail "$d: the damaged frame $f has an output"
      continue
    fi
    want=$T/ref/$name
    if [ "$f" -eq "$big" ]; then want=$T/ref/big.pic; fi
    cmp -s "$want" "$d/$name" || fail "$d: $name is not what a local conversion makes"
  done
  local temps
  temps=$(find "$d" -name '.kximg-*' | head -3)
  [ -z "$temps" ] || fail "$d: temporaries left: $temps"
  local placed twice
  placed=$(grep -c . "$d/trace" || true)
  twice=$(awk '{print $2}' "$d/trace" | sort | uniq -d | head -3)
  [ -z "$twice" ] || fail "$d: placed more than once: $twice"
  local outputs
  outputs=$(find "$d" -name 'shot.*.pic' | wc -l)
  [ "$placed" -eq "$outputs" ] || fail "$d: $outputs outputs but $placed placements"
}

# The tasks of array job $1 as "TASK STATE EXIT RESTARTS", one line each.
task_states() {
  scontrol -o show job "$1" | sed -n 's/.*ArrayTaskId=\([0-9]*\) .*JobState=\([A-Z_]*\) .*Restarts=\([0-9]*\) .*ExitCode=\([0-9:]*\) .*/\1 \2 \4 \3/p' | sort -n
}

# The tasks of array job $1 with what each was given, its chunk's frames,
# and its log in directory $2: "TASK STATE EXIT RESTARTS FIRST LAST COUNT LOG".
tasks_of() {
  local k state code restarts a b
  while read -r k state code restarts; do
    read -r a b < <(chunk_of "$k" "$tasks")
    echo "$k $state $code $restarts $a $b $((b - a + 1)) $2/slurm-${1}_$k.out"
  done < <(task_states "$1")
}

# Waits (at most $2 s) until no task of job $1 is pending or running.
wait_job() {
  local end=$(($(date +%s) + $2))
  while [ -n "$(squeue -h -j "$1" -o %i 2>/dev/null)" ]; do
    [ "$(date +%s)" -lt "$end" ] || fail "job $1 still runs after $2 s"
    sleep 0.2
  done
}

# Prints the job's table as Slurm gives it.
show_job() {
  echo "  \$ scontrol -o show job $1 (JobId, ArrayTaskId, JobState, Restarts, ExitCode, StdOut)"
  scontrol -o show job "$1" | awk '{
    line = "";
    for (i = 1; i <= NF; i++) if ($i ~ /^(JobId|ArrayJobId|ArrayTaskId|JobState|Restarts|ExitCode|StdOut)=/) line = line " " $i;
    print "   " line }' | sort -t= -k4 -n
}

submit() {  # $1: directory, $2: job script; prints the job id
  (cd "$1" && env PATH="$BUILD/bin:$PATH" KXIMG_TRACE_OUTPUTS="$1/trace" ${3:+KXIMG_NAMED_TEMPORARIES=1} \
    sbatch --parsable "$2")
}

# ---- 1. the array job, the whole sequence

new_dir whole
job=$(submit "$T/whole" "$T/convert.sbatch")
jobs_submitted+=("$job")
say "array job $job: $tasks tasks, frames 1-$frames"
echo "  \$ squeue"
squeue | sed 's/^/  /'
wait_job "$job" 60
show_job "$job"
while read -r k state code restarts a b n log; do
  [ "$state $code" = "COMPLETED 0:0" ] || fail "task $k ended $state $code"
  grep -q "^convert: chunk $k/$tasks, frames $a-$b: $n done, 0 skipped, 0 failed, [0-9.]* s$" "$log" ||
    fail "task $k's log does not hold its frames $a-$b: $(cat "$log")"
done < <(tasks_of "$job" "$T/whole")
[ "$(task_states "$job" | wc -l)" -eq "$tasks" ] || fail "not $tasks tasks"
check_outputs "$T/whole"
say "every frame once and as a local conversion makes it; each log holds its task's frames"

# ---- 2. the same with two damaged frames

bad1=$((frames / 8)) bad2=$((frames * 5 / 6))
new_dir damaged "$bad1" "$bad2"
job=$(submit "$T/damaged" "$T/convert.sbatch")
jobs_submitted+=("$job")
wait_job "$job" 60
show_job "$job"
t1=$(task_of "$bad1" "$tasks") t2=$(task_of "$bad2" "$tasks")
while read -r k state code restarts a b n log; do
  if [ "$k" -eq "$t1" ] || [ "$k" -eq "$t2" ]; then
    bad=$bad1
    if [ "$k" -eq "$t2" ]; then bad=$bad2; fi
    name=$(printf 'shot.%04d.png' "$bad")
    [ "$state $code" = "FAILED 1:0" ] || fail "task $k with frame $bad ended $state $code"
    grep -q "^kximg: frame $bad: error: " "$log" || fail "task $k's log does not name frame $bad"
    grep -q "^kximg: error: convert: 1 of $n frames failed: $name$" "$log" || fail "task $k's log: $(cat "$log")"
    grep -q "^convert: chunk $k/$tasks, frames $a-$b: $((n - 1)) done, 0 skipped, 1 failed, " "$log" ||
      fail "task $k's summary: $(cat "$log")"
  else
    [ "$state $code" = "COMPLETED 0:0" ] || fail "task $k ended $state $code"
    if grep -q "error" "$log"; then fail "task $k has errors: $(cat "$log")"; fi
  fi
done < <(tasks_of "$job" "$T/damaged")
check_outputs "$T/damaged" "$bad1 $bad2"
say "frames $bad1 and $bad2 damaged: tasks $t1 and $t2 failed and name them, every other frame converted"

# ---- 3. the restartable job, one task requeued half-way

# The task's 13th frame or so is a FIFO that gives half of a large picture
# and then nothing: the task stops there with the frame's temporary made.
r=$(((tasks + 1) / 2))
read -r ra rb < <(chunk_of "$r" "$tasks")
stuck=$((ra + (rb - ra + 1) / 2))
new_dir requeue
stuck_name=$(printf 'shot.%04d' "$stuck")
rm "$T/requeue/$stuck_name.png"
mkfifo "$T/requeue/$stuck_name.png"
half=$(($(stat -c %s "$T/big.png") / 2))
(
  head -c "$half" "$T/big.png"
  exec sleep 600
) >"$T/requeue/$stuck_name.png" &
half_writer=$!
helpers+=("$half_writer")
# named temporaries, as on NFS, so that one can be seen and must not be left
job=$(submit "$T/requeue" "$T/restartable.sbatch" named)
jobs_submitted+=("$job")
say "restartable job $job: task $r is held in frame $stuck, half-way through frames $ra-$rb"
end=$(($(date +%s) + 60))
until [ "$(grep -c "shot\.0*\($(seq -s '\|' "$ra" "$((stuck - 1))")\)\.pic$" "$T/requeue/trace" 2>/dev/null)" = "$((stuck - ra))" ] &&
  [ -n "$(find "$T/requeue" -name ".kximg-*-$stuck_name.pic")" ]; do
  [ "$(date +%s)" -lt "$end" ] || fail "task $r did not reach frame $stuck"
  sleep 0.2
done
placed_before=$(grep -c "shot\.0*\($(seq -s '\|' "$ra" "$rb")\)\.pic$" "$T/requeue/trace")
echo "  \$ squeue"
squeue | sed 's/^/  /'
scontrol requeue "${job}_$r"
end=$(($(date +%s) + 60))
until task_states "$job" | grep -q "^$r PENDING .* 1$"; do
  [ "$(date +%s)" -lt "$end" ] || fail "task $r was not requeued: $(task_states "$job" | grep "^$r ")"
  sleep 0.2
done
echo "  \$ squeue   (after scontrol requeue ${job}_$r)"
squeue | sed 's/^/  /'
temps=$(find "$T/requeue" -name '.kximg-*')
[ -z "$temps" ] || fail "the stopped run left its temporary: $temps"
kill "$half_writer"
wait "$half_writer" 2>/dev/null || true
cat "$T/big.png" >"$T/requeue/$stuck_name.png" &
helpers+=($!)
# a requeued task waits two minutes before it is eligible again; a wrangler
# in a hurry lets it start at once
scontrol update JobId="${job}_$r" StartTime=now
wait_job "$job" 60
show_job "$job"
while read -r k state code restarts a b n log; do
  [ "$state $code" = "COMPLETED 0:0" ] || fail "task $k ended $state $code"
  if [ "$k" -eq "$r" ]; then
    [ "$restarts" -eq 1 ] || fail "task $r ran $restarts times again"
    # both runs in the one log: the first stopped, the second did what was left
    grep -q "CANCELLED AT .* DUE TO JOB REQUEUE" "$log" || fail "task $r's log lacks its first run: $(cat "$log")"
    grep -q "^convert: chunk $k/$tasks, frames $a-$b: $((n - placed_before)) done, $placed_before skipped, 0 failed, " "$log" ||
      fail "task $r's second run did not skip the $placed_before frames of its first: $(cat "$log")"
  else
    grep -q "^convert: chunk $k/$tasks, frames $a-$b: $n done, 0 skipped, 0 failed, " "$log" || fail "task $k: $(cat "$log")"
  fi
done < <(tasks_of "$job" "$T/requeue")
rm "$T/requeue/$stuck_name.png"
cp "$T/big.png" "$T/requeue/$stuck_name.png"
check_outputs "$T/requeue" "" "$stuck"
say "task $r requeued in frame $stuck: its second run skipped the $placed_before frames of its first and" \
  "converted the $((rb - ra + 1 - placed_before)) left, frame $stuck alone twice; no temporary left"

# ---- 4. the GNU parallel line, whole and damaged

for case in whole damaged; do
  d=$T/parallel-$case
  if [ "$case" = whole ]; then new_dir "parallel-$case"; else new_dir "parallel-$case" "$bad1" "$bad2"; fi
  status=0
  (cd "$d" && HOME=$T/home PATH=$BUILD/bin:$PATH KXIMG_TRACE_OUTPUTS=$d/trace sh "$T/parallel.sh") \
    >"$d/log" 2>&1 </dev/null || status=$?
  for ((k = 1; k <= ptasks; k++)); do
    read -r a b < <(chunk_of "$k" "$ptasks")
    grep -q "^convert: chunk $k/$ptasks, frames $a-$b: " "$d/log" || fail "parallel: no summary of chunk $k"
  done
  if [ "$case" = whole ]; then
    [ "$status" -eq 0 ] || fail "parallel ended $status: $(cat "$d/log")"
    check_outputs "$d"
  else
    # GNU parallel's status is the number of jobs that failed
    [ "$status" -eq 2 ] || fail "parallel with two damaged frames ended $status"
    for bad in "$bad1" "$bad2"; do
      grep -q "^kximg: frame $bad: error: " "$d/log" || fail "parallel: frame $bad not named"
    done
    check_outputs "$d" "$bad1 $bad2"
  fi
done
say "GNU parallel, $ptasks jobs: every frame once; with frames $bad1 and $bad2 damaged, 2 jobs failed and name them"

say "passed in $(($(date +%s) - start_time)) s"
