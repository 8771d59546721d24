#!/bin/sh
# Decodes the benchmarks' real photograph once: LadyBird.jpg of Debian's
# mate-backgrounds, through netpbm's jpegtopnm, into the PPM named by $1.
# When either is missing it says so and the benchmarks of the photograph
# skip themselves; a failed decode leaves no file behind.
set -eu
out=$1
jpeg=/usr/share/backgrounds/mate/nature/LadyBird.jpg
[ -s "$out" ] && exit 0
if [ ! -r "$jpeg" ] || ! command -v jpegtopnm >/dev/null 2>&1; then
  echo "real_photo: $jpeg or jpegtopnm is missing (sh tools/deps.sh bench); its benchmarks are skipped" >&2
  exit 0
fi
mkdir -p "$(dirname "$out")"
if jpegtopnm "$jpeg" >"$out.part" 2>/dev/null; then
  mv "$out.part" "$out"
else
  rm -f "$out.part"
  echo "real_photo: jpegtopnm could not decode $jpeg; its benchmarks are skipped" >&2
fi
