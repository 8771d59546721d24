#!/bin/sh
# The main job: load the plug-ins, generate a test picture, write it as a
# Pixar picture file, read it back to PNG, and check that every pixel made
# the round trip.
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

# the same pixels both ways, compared as PAM (which holds nothing else)
"$KXIMG" convert -q "$OUT/test.png" "$OUT/test.pam"
"$KXIMG" convert -q "$OUT/back.png" "$OUT/back.pam"
if cmp -s "$OUT/test.pam" "$OUT/back.pam"; then
    echo "round trip: all $(( 320 * 240 )) pixels (RGB and matte) identical"
else
    echo "round trip: pixels differ" >&2
    exit 1
fi
ls -l "$OUT/test.png" "$OUT/test.pic" "$OUT/back.png" | awk '{print $5, $NF}'
