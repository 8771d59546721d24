#!/bin/sh
# Line and branch coverage of pxr/, host/ and tools/kximg/:
#   coverage.sh BUILD_DIR [CORPORA]
# Builds the tree with clang's source-based coverage in BUILD_DIR, runs every
# test (the checked-in fuzz seeds and crashers are replayed by CTest), then
# replays the grown fuzz corpora found under CORPORA (run-TARGET/corpus, as
# fuzz/run.sh leaves them in build-fuzz/fuzz) through the TARGET_replay
# programs, and reports:
#   BUILD_DIR/coverage/summary.txt    per file: lines, branches, functions
#   BUILD_DIR/coverage/unreached.txt  every line never run, and every line
#                                     with a branch direction never taken
#   BUILD_DIR/coverage/html/          the annotated sources
# The summary's totals are printed at the end. A failing test does not stop
# the report (its lines are then simply less covered); it is named, and the
# script exits 1.
set -eu
usage="usage: coverage.sh BUILD_DIR [CORPORA]"
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?$usage}
corpora=${2:-}
jobs=${JOBS:-2}
mkdir -p "$build"
build=$(cd "$build" && pwd)
profiles=$build/profiles
out=$build/coverage

for tool in clang clang++ llvm-profdata llvm-cov; do
  command -v "$tool" >/dev/null 2>&1 || { echo "coverage.sh: $tool not found (tools/deps.sh)" >&2; exit 2; }
done

# Every process writes its profile here, whatever environment a test gives
# the programs it runs: the path is built in (LLVM_PROFILE_FILE would be
# lost by a test that clears the environment). %c keeps the counters in the
# file as they change, so that a child that a test or the tool forks and
# that ends with _exit, which writes no profile, still counts. A file of its
# own for every process (%p; %m merges a reused pid of the same binary): a
# file shared by processes is lost to them all when one of them runs under
# a file size limit that its profile does not fit. A forked child shares
# its parent's counters, and the tool's workers run side by side: counters
# are updated atomically, or lost updates make some counts negative, which
# shows lines never run as run.
flags="-fprofile-instr-generate=$profiles/%c%p_%m.profraw -mllvm -runtime-counter-relocation"
flags="$flags -fprofile-update=atomic -fcoverage-mapping"
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S "$here" -B "$build" $generator -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DKX_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags" >"$build/configure.log"
cmake --build "$build" -j "$jobs"

# the build ran the message generator: only the runs below count
rm -rf "$profiles" "$out"
mkdir -p "$profiles" "$out"

status=0
echo "coverage.sh: running the tests" >&2
# Left out: the checks of the plug-in's symbol table, which the profiling
# runtime's own symbols change; the run of the tool as another user (as
# root), who may not write the profiles; and a run of the tool under a file
# size limit that kills it (SIGXFSZ) when the runtime makes its profile.
skip='^PluginExports\.|^KximgOutputTest\.(NoWorkerProcessIsOneWarningAndTheWorkStillSucceeds|MessagesNameTheTargetNotTheTemporary)$'
if ! (cd "$build" && ctest -j "$jobs" -E "$skip" --output-on-failure >"$out/ctest.log" 2>&1); then
  status=1
  echo "coverage.sh: some tests failed (see $out/ctest.log):" >&2
  sed -n '/tests failed out of/,$p' "$out/ctest.log" >&2
fi

replayed=""
if [ -n "$corpora" ] && [ -d "$corpora" ]; then
  for dir in "$corpora"/run-*/corpus; do
    [ -d "$dir" ] || continue
    target=${dir%/corpus}
    target=${target##*/run-}
    replay=$build/bin/${target}_replay
    [ -x "$replay" ] || continue
    echo "coverage.sh: replaying $dir" >&2
    # a finding in a grown corpus aborts its replay; the files before it still count
    if ! "$replay" "$dir" >>"$out/replay.log" 2>&1; then
      status=1
      echo "coverage.sh: $target's replay of $dir failed (see $out/replay.log)" >&2
    fi
    replayed="$replayed $target($(ls "$dir" | wc -l))"
  done
fi

# a process under a file size limit that its profile does not fit leaves
# a cut profile: it is left out, and counted
ls "$profiles"/*.profraw >"$out/profiles.txt"
llvm-profdata merge -sparse --failure-mode=all -f "$out/profiles.txt" -o "$build/coverage.profdata" \
  2>"$out/profdata.log"
cut=$(grep -c 'invalid instrumentation profile' "$out/profdata.log" || true)

# every instrumented binary: the tests, the replays, the tool, the host
# library and the plug-ins the tests load (an ELF file with a coverage map).
# Not the stand-in plug-ins of the host tests: they are one source built
# with different definitions, whose functions share names but not bodies.
objects=""
for f in $(find "$build" -path '*/CMakeFiles' -prune -o -path "$build/tests/fake-plugins*" -prune -o \
  -type f ! -name '*.o' ! -name '*.a' -print | sort); do
  [ "$(head -c 4 "$f" | tr -d '\000' | tail -c 3)" = ELF ] && grep -q __llvm_covmap "$f" || continue
  if [ -z "$objects" ]; then objects=$f; else objects="$objects -object $f"; fi
done
# of host/, the library and its headers: not the message generator, which runs in the build
ignore='/host/gen/'
sources="$here/pxr $here/host $here/tools/kximg"
set -- -instr-profile="$build/coverage.profdata" -ignore-filename-regex="$ignore"
# shellcheck disable=SC2086
llvm-cov report $objects "$@" $sources >"$out/summary.txt" 2>"$out/llvm-cov.log"
# shellcheck disable=SC2086
llvm-cov show $objects "$@" -format=html -output-dir="$out/html" -show-branches=count \
  $sources 2>>"$out/llvm-cov.log"
# shellcheck disable=SC2086
llvm-cov export $objects "$@" -format=lcov $sources >"$out/coverage.lcov" \
  2>>"$out/llvm-cov.log"

# the unreached lines with their text, and the lines with a branch never taken
awk -v root="$here/" '
  function flush(   n, i, line, text, k) {
    if (file == "") return
    n = 0
    for (line in zero) lines[++n] = line + 0
    for (line in half) if (!(line in zero)) lines[++n] = line + 0
    if (n == 0) { delete zero; delete half; return }
    # sort the line numbers
    for (i = 2; i <= n; i++) for (k = i; k > 1 && lines[k - 1] > lines[k]; k--) {
      t = lines[k]; lines[k] = lines[k - 1]; lines[k - 1] = t
    }
    name = substr(file, 1, length(root)) == root ? substr(file, length(root) + 1) : file
    printf "%s: %d unreached lines, %d lines with a branch never taken\n", name, nz, nh
    delete src
    ln = 0
    while ((getline text < file) > 0) src[++ln] = text
    close(file)
    for (i = 1; i <= n; i++) {
      line = lines[i]
      printf "  %5d %s  %s\n", line, (line in zero) ? "line  " : "branch", src[line]
    }
    print ""
    delete zero; delete half; delete lines
  }
  /^SF:/ { file = substr($0, 4); nz = 0; nh = 0 }
  /^DA:/ { split(substr($0, 4), a, ","); if (a[2] == 0) { zero[a[1]] = 1; nz++ } }
  /^BRDA:/ {
    split(substr($0, 6), a, ",")
    if ((a[4] == "-" || a[4] == 0) && !(a[1] in seen)) { half[a[1]] = 1; seen[a[1]] = 1 }
  }
  /^end_of_record/ { for (l in half) if (!(l in zero)) nh++; flush(); file = ""; delete seen }
' "$out/coverage.lcov" >"$out/unreached.txt"

# a count below zero (shown as one near 2^64) comes from counters that a
# forked child changed while its parent ran: those lines may not have run
awk -v root="$here/" '
  /^SF:/ { file = substr($0, 4); sub("^" root, "", file) }
  /^DA:/ { split(substr($0, 4), a, ","); if (a[2] + 0 > 9.2e18) print "  " file ":" a[1] }
' "$out/coverage.lcov" >"$out/wrapped.txt"
if [ -s "$out/wrapped.txt" ]; then
  { echo "lines whose count is below zero (counters shared with a forked child), counted as run:"
    cat "$out/wrapped.txt"; } >>"$out/unreached.txt"
  echo "coverage.sh: $(wc -l <"$out/wrapped.txt") lines have a count below zero, counted as run" \
    "(listed at the end of unreached.txt)" >&2
fi

echo "coverage.sh: tests$( [ -n "$replayed" ] && echo " and the replays of$replayed");" \
  "$(wc -l <"$out/profiles.txt") processes, $cut of them left out (cut short by a file size limit)" >&2
# the totals of each directory and of both
awk '
  /^Filename/ || /^---/ || /^TOTAL/ || NF < 13 { next }
  {
    dir = $1; sub(/\/[^\/]*$/, "", dir)
    # columns: regions missed cover functions missed executed lines missed cover branches missed cover
    l[dir] += $8; lm[dir] += $9; b[dir] += $11; bm[dir] += $12
    l["all"] += $8; lm["all"] += $9; b["all"] += $11; bm["all"] += $12
  }
  END {
    n = split("pxr host tools/kximg all", order, " ")
    for (i = 1; i <= n; i++) {
      d = order[i]
      if (!(d in l)) continue
      printf "coverage.sh: %-11s lines %5d of %5d (%.2f %%), branches %5d of %5d (%.2f %%)\n", d,
        l[d] - lm[d], l[d], l[d] ? 100 * (l[d] - lm[d]) / l[d] : 0,
        b[d] - bm[d], b[d], b[d] ? 100 * (b[d] - bm[d]) / b[d] : 0
    }
  }' "$out/summary.txt" >&2
echo "coverage.sh: $out/summary.txt, $out/unreached.txt, $out/html/index.html" >&2
exit $status
