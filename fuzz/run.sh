#!/bin/sh
# Runs the fuzz targets: run.sh [-p] BUILD_DIR SECONDS [WORKERS [TARGET...]]
# Without a TARGET every target runs. They run one after another, sharing
# SECONDS (CI's short run); with -p they run at the same time, each for the
# whole SECONDS (make fuzz-long). Each target starts from its seeds and the
# kept crashers, copied into a scratch corpus that grows from run to run, so
# the checked-in corpora only change by hand. A finding leaves its input in
# BUILD_DIR/fuzz/findings/TARGET/ and makes the script exit non-zero; the
# workers' logs are in BUILD_DIR/fuzz/run-TARGET/, and a summary of runs,
# rate and coverage per target is printed at the end.
set -eu
usage="usage: run.sh [-p] BUILD_DIR SECONDS [WORKERS [TARGET...]]"
parallel=0
if [ "${1:-}" = -p ]; then
  parallel=1
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?$usage}" && pwd)
seconds=${2:?$usage}
workers=${3:-1}
shift $(($# < 3 ? $# : 3))
targets=${*:-pxr_read_fuzz pxr_roundtrip_fuzz img_read_fuzz catalog_fuzz}
set -- $targets
if [ "$parallel" -eq 1 ]; then share=$seconds; else share=$((seconds / $#)); fi
[ "$share" -gt 0 ] || share=1

seeds_of() {
  case $1 in
  pxr_read_fuzz) echo "$here/corpus" ;;
  pxr_roundtrip_fuzz) echo "$here/corpus_roundtrip" ;;
  img_read_fuzz) echo "$here/corpus_img" ;;
  catalog_fuzz) echo "$here/corpus_catalog" ;;
  *) echo "run.sh: unknown target $1" >&2; exit 2 ;;
  esac
}

# the dictionary of a target's input grammar, when it has one
dict_of() {
  case $1 in
  pxr_read_fuzz) echo "$here/pxr.dict" ;;
  *) ;;
  esac
}

for target in $targets; do
  seeds_of "$target" >/dev/null
  [ -x "$build/fuzz/$target" ] || { echo "run.sh: no $build/fuzz/$target (build with make fuzz)" >&2; exit 2; }
done

# one target: its own directory, where the workers' logs land
run_target() {
  target=$1
  run=$build/fuzz/run-$target
  work=$run/corpus
  findings=$build/fuzz/findings/$target
  mkdir -p "$work" "$findings"
  rm -f "$run"/fuzz-*.log
  cp "$(seeds_of "$target")"/* "$work"/
  for f in "$here"/crashers/*; do
    case $f in *.md) ;; *) [ -f "$f" ] && cp "$f" "$work"/ ;; esac
  done
  set -- -max_total_time="$share" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$findings"/ -print_final_stats=1
  dict=$(dict_of "$target")
  if [ -n "$dict" ]; then
    set -- "$@" -dict="$dict"
  fi
  if [ "$workers" -gt 1 ]; then
    set -- "$@" -workers="$workers" -jobs="$workers"
  fi
  echo "run.sh: $target for ${share}s on $workers worker(s)" >&2
  (cd "$run" && "$build/fuzz/$target" "$@" "$work" >"$run/main.log" 2>&1) || return 1
}

# runs, rate and coverage of a target's last run, from its logs
summary() {
  run=$build/fuzz/run-$1
  # several workers log to fuzz-N.log (which main.log repeats), one to main.log
  logs=$(ls "$run"/fuzz-*.log 2>/dev/null || echo "$run/main.log")
  cat $logs 2>/dev/null | awk -v t="$1" '
    /stat::number_of_executed_units:/ { runs += $2 }
    /stat::average_exec_per_sec:/ { rate += $2; n++ }
    / cov: / { for (i = 1; i < NF; i++) if ($i == "cov:" && $(i + 1) > cov) cov = $(i + 1) }
    / ft: / { for (i = 1; i < NF; i++) if ($i == "ft:" && $(i + 1) > ft) ft = $(i + 1) }
    /inline 8-bit counters/ { sub(/.*\(/, ""); counters = $1 }
    END { printf "run.sh: %s: %d runs, %d runs/s per worker, cov %d of %d counters, ft %d\n",
          t, runs, n ? rate / n : 0, cov, counters, ft }'
}

status=0
pids=""
for target in $targets; do
  if [ "$parallel" -eq 1 ]; then
    run_target "$target" &
    pids="$pids $!"
  else
    run_target "$target" || status=1
  fi
done
for pid in $pids; do
  wait "$pid" || status=1
done
for target in $targets; do
  summary "$target" >&2
  findings=$build/fuzz/findings/$target
  if ls "$findings" | grep -q .; then
    echo "run.sh: findings in $findings:" >&2
    ls -l "$findings" >&2
    status=1
  fi
done
exit $status
