#!/bin/sh
# Fails when a tracked C or C++ source differs from what clang-format 14
# makes of it with the repository's .clang-format (other versions format
# some constructs differently, so only 14 is used).
set -eu
cd "$(dirname "$0")/.."
fmt=""
for c in clang-format-14 clang-format; do
  if command -v "$c" >/dev/null 2>&1 && "$c" --version | grep -q 'version 14\.'; then
    fmt="$c"
    break
  fi
done
if [ -z "$fmt" ]; then
  echo "check-format: clang-format 14 not found (tools/deps.sh installs it)" >&2
  exit 2
fi
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 "$fmt" --dry-run --Werror
