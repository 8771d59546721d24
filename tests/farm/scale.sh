#!/usr/bin/env bash
# The figures of docs/farm.md that one machine can give: what a directory of
# 100,000 frames costs to list and to stat, what kximg's sweep of stale
# temporaries adds to a run that writes into it, what --skip-existing costs
# a task whose outputs are all there, and what one frame costs at each size
# (for the balance of chunks). Not a test: it prints medians of repeated runs.
#
# usage: tests/farm/scale.sh [BUILD_DIR [DIRECTORY_FOR_THE_FILES [COUNT]]]
set -euo pipefail

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
KXIMG=$BUILD/bin/kximg
T=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/kximg-scale.XXXXXX")
trap 'rm -rf "$T"' EXIT
COUNT=${3:-100000}
REPEAT=11

# The median wall time of REPEAT runs of the command, in milliseconds.
median_ms() {
  local i times=()
  for ((i = 0; i < REPEAT; i++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$REPEAT" 'NR == int(n / 2) + 1 { printf "%.1f", $1 / 1000 }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files in: $(df -T "$T" | awk 'NR == 2 { print $2 }') ($T), $COUNT files"

# a frame's output of every number: shot.0000001.pic ... as a farm leaves them
full=$T/full empty=$T/empty
mkdir -p "$full" "$empty"
python3 - "$full" "$COUNT" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for f in range(1, n + 1):
    open(os.path.join(d, "shot.%04d.pic" % f), "wb").close()
EOF
"$KXIMG" generate -q --size 64x48 "$T/in.0001.png"
cp "$T/in.0001.png" "$T/in.png"

# in one process, so that the interpreter's start is not counted: the median of REPEAT runs
python3 - "$full" "$REPEAT" <<'EOF'
import os, re, statistics, sys, time
d, n = sys.argv[1], int(sys.argv[2])
pat = re.compile(r"^shot\.(\d{4,})\.pic$")
def listing(): os.listdir(d)
def stats():
    for e in os.scandir(d): e.stat(follow_symlinks=False)
def discovery(): sorted(int(m.group(1)) for m in map(pat.match, os.listdir(d)) if m)
for what, f in (("list the directory (readdir):            ", listing),
                ("list and stat every entry:               ", stats),
                ("list, match the pattern, sort the frames:", discovery)):
    times = []
    for _ in range(n):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    print("%s  %.1f ms" % (what, statistics.median(times) * 1000))
EOF
echo "ls -f | wc -l:                             $(median_ms sh -c "ls -f '$full' | wc -l") ms"

# one frame into an empty directory and into the full one: the difference
# is the sweep's listing (a run over a sequence reads its output directory once)
one() { "$KXIMG" convert "$T/in.#.png" "$1/out.#.pic" --frames 1 -q && rm "$1/out.0001.pic"; }
echo "kximg, one frame into an empty directory:  $(median_ms one "$empty") ms"
echo "kximg, one frame into the full directory:  $(median_ms one "$full") ms"
export KXIMG_NAMED_TEMPORARIES=1
echo "the same with named temporaries (as NFS):  $(median_ms one "$empty") ms, $(median_ms one "$full") ms"
unset KXIMG_NAMED_TEMPORARIES

# a task of 200 frames whose outputs all exist: 200 stats and the sweep
chunk=$((COUNT / 500))
skip() { "$KXIMG" convert "$T/in.#.png" "$full/shot.#.pic" --frames "1-$chunk" --chunk 1/1 --skip-existing -q; }
echo "kximg --skip-existing, $chunk frames all there: $(median_ms skip) ms"

# what a frame costs at each size, for the balance of chunks
costs=()
for size in 320x240 1280x720 1920x1080 4096x2160; do
  "$KXIMG" generate -q --size "$size" "$T/s.0001.png"
  frame() { "$KXIMG" convert "$T/s.#.png" "$T/s.#.pic" --frames 1 -q && rm "$T/s.0001.pic"; }
  ms=$(median_ms frame)
  costs+=("$ms")
  echo "one frame of $size, PNG to .pic:       $ms ms"
done

# 100,000 frames in shots of 500 to 3,000 frames, each shot of one of those
# sizes (a fixed draw), over 500 slots: the longest task against the mean,
# for --chunk K/N with N = 500 (one chunk a slot), 2,000 and 10,000 (Slurm
# starts the next chunk on whichever slot is free, in the array's order),
# and for frames dealt round (task K takes K, K+500, ...). The per-task cost
# is the start and sweep measured above.
python3 - "$COUNT" "${costs[@]}" "$(median_ms one "$full")" <<'EOF'
import heapq, random, sys
count = int(sys.argv[1]); sizes = [float(c) for c in sys.argv[2:6]]; start = float(sys.argv[6])
rng = random.Random(20)
cost = []
while len(cost) < count:
    cost += [rng.choice(sizes)] * rng.randint(500, 3000)
cost = cost[:count]
slots = 500
ideal = sum(cost) / slots
def schedule(chunks):
    free = [0.0] * slots
    for c in chunks:
        heapq.heapreplace(free, free[0] + start + c)
    return max(free)
def chunked(n):
    return [sum(cost[count * (k - 1) // n:count * k // n]) for k in range(1, n + 1)]
print("frames %d, slots %d, the work alone %.1f s a slot" % (count, slots, ideal / 1000))
for n in (500, 2000, 10000):
    span = schedule(chunked(n))
    print("--chunk K/%-5d  longest slot %6.1f s, %.0f%% of it useful" % (n, span / 1000, 100 * ideal / span))
dealt = [sum(cost[k::slots]) for k in range(slots)]
span = schedule(dealt)
print("dealt round     longest slot %6.1f s, %.0f%% of it useful" % (span / 1000, 100 * ideal / span))
EOF
