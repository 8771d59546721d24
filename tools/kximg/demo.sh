#!/bin/sh
# The main job: load the plug-ins, generate a test picture, write it as a
# Pixar picture file, read it back to PNG, and check that the .pic holds
# every pixel of the PNG (its colour premultiplied by the matte, as a .pic
# holds it): the two have the same digest of their pixels.
set -e
BUILD=${BUILD:-build}
KXIMG="$BUILD/bin/kximg"
OUT="$BUILD/demo"
rm -rf "$OUT"
mkdir -p "$OUT"

run() {
    echo "\$ kximg $*"
    "$KXIMG" "$@"
    echo
}

run plugins
run generate --size 320x240 --matte "$OUT/test.png"
run convert "$OUT/test.png" "$OUT/test.pic"
run info "$OUT/test.pic"
run convert "$OUT/test.pic" "$OUT/back.png"
run info "$OUT/test.png" "$OUT/back.png"
run verify "$OUT/test.pic"

# the same picture, compared by the digests of their pixels as a .pic holds them
digests=$("$KXIMG" verify --digest "$OUT/test.png" "$OUT/test.pic" | cut -c1-64 | sort -u | wc -l)
if [ "$digests" -eq 1 ]; then
    echo "round trip: all $(( 320 * 240 )) pixels (RGB and matte) held by the .pic as the PNG has them"
else
    echo "round trip: pixels differ" >&2
    exit 1
fi
ls -l "$OUT/test.png" "$OUT/test.pic" "$OUT/back.png" | awk '{print $5, $NF}'
