#!/bin/sh
# Runs the reader's fuzz target: run.sh BUILD_DIR SECONDS [WORKERS]
# The seeds of fuzz/corpus are copied into a scratch corpus first, so the
# checked-in corpus only changes by hand. A crash leaves its input in
# BUILD_DIR/fuzz/findings/ and makes the script exit non-zero.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR SECONDS [WORKERS]}" && pwd)
seconds=${2:?usage: run.sh BUILD_DIR SECONDS [WORKERS]}
workers=${3:-1}
fuzzer=$build/fuzz/pxr_read_fuzz
[ -x "$fuzzer" ] || { echo "run.sh: no $fuzzer (build with make fuzz)" >&2; exit 2; }
work=$build/fuzz/corpus
findings=$build/fuzz/findings
mkdir -p "$work" "$findings"
cp "$here"/corpus/* "$work"/
set -- -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$findings"/ -print_final_stats=1
if [ "$workers" -gt 1 ]; then
  set -- "$@" -workers="$workers" -jobs="$workers"
fi
status=0
(cd "$build/fuzz" && "$fuzzer" "$@" "$work") || status=$?
if ls "$findings" | grep -q .; then
  echo "run.sh: findings in $findings:" >&2
  ls -l "$findings" >&2
  exit 1
fi
exit $status
