#!/bin/sh
# Runs the fuzz targets: run.sh BUILD_DIR SECONDS [WORKERS [TARGET...]]
# Targets: pxr_read_fuzz (seeds in fuzz/corpus) and img_read_fuzz (seeds in
# fuzz/corpus_img); without a TARGET both run, one after the other, sharing
# SECONDS. The seeds are copied into a scratch corpus first, so the
# checked-in corpora only change by hand. A crash leaves its input in
# BUILD_DIR/fuzz/findings/TARGET/ and makes the script exit non-zero; the
# workers' logs are in BUILD_DIR/fuzz/run-TARGET/.
set -eu
usage="usage: run.sh BUILD_DIR SECONDS [WORKERS [TARGET...]]"
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?$usage}" && pwd)
seconds=${2:?$usage}
workers=${3:-1}
shift $(($# < 3 ? $# : 3))
targets=${*:-pxr_read_fuzz img_read_fuzz}
set -- $targets
share=$((seconds / $#))
[ "$share" -gt 0 ] || share=1

seeds_of() {
  case $1 in
  pxr_read_fuzz) echo "$here/corpus" ;;
  img_read_fuzz) echo "$here/corpus_img" ;;
  *) echo "run.sh: unknown target $1" >&2; exit 2 ;;
  esac
}

for target in $targets; do
  seeds_of "$target" >/dev/null
  [ -x "$build/fuzz/$target" ] || { echo "run.sh: no $build/fuzz/$target (build with make fuzz)" >&2; exit 2; }
done

status=0
for target in $targets; do
  fuzzer=$build/fuzz/$target
  # each target runs in a directory of its own, where the workers' logs land
  run=$build/fuzz/run-$target
  work=$run/corpus
  findings=$build/fuzz/findings/$target
  mkdir -p "$work" "$findings"
  cp "$(seeds_of "$target")"/* "$work"/
  set -- -max_total_time="$share" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$findings"/ -print_final_stats=1
  if [ "$workers" -gt 1 ]; then
    set -- "$@" -workers="$workers" -jobs="$workers"
  fi
  echo "run.sh: $target for ${share}s on $workers worker(s)" >&2
  (cd "$run" && "$fuzzer" "$@" "$work") || status=$?
  if ls "$findings" | grep -q .; then
    echo "run.sh: findings in $findings:" >&2
    ls -l "$findings" >&2
    status=1
  fi
done
exit $status
