#!/bin/sh
# The main job: load the plug-ins and show what they publish.
set -e
BUILD=${BUILD:-build}
"$BUILD/bin/kximg" plugins
