#!/usr/bin/env bash
# bench-host-build.sh LABEL SOURCE_DIR BUILD_DIR: prints the host build's figures for the checkout at
# SOURCE_DIR, each line prefixed with LABEL (nothing is asserted):
#   - clean build with an empty compiler cache (a fresh clone's first build), then with a warm one
#   - incremental builds after editing one platform header (vp/Clock.h) and one model header
#   - wall time of the host tests (ctest, every test but the firmware ones)
# Wall seconds depend on what else runs on the machine; CPU seconds (user + system of the build's
# processes) much less. The compiler cache is private to BUILD_DIR: the shared one is never touched.
# scripts/bench.sh runs it for the working tree (and, with BENCH_BASELINE=REV, for a snapshot of REV).
set -euo pipefail
LABEL=$1
SRC=$(cd "$2" && pwd)
BUILD=$3
JOBS=${JOBS:-$(nproc)}

export CCACHE_DIR="$BUILD-ccache"
rm -rf "$BUILD" "$CCACHE_DIR"
mkdir -p "$BUILD"
TIMES="$BUILD/../$(basename "$BUILD").time"
timed() {  # timed WHAT command...: runs the command, prints LABEL: WHAT with its wall and CPU seconds
  local what=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$TIMES" "$@" >/dev/null 2>&1 || what="$what (FAILED)"
  tail -n 1 "$TIMES" | awk -v l="$LABEL: $what" '{ printf "%s: %.1f s (CPU %.1f s)\n", l, $1, $2 + $3 }'
}

cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
echo "$LABEL: host compiler $(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")/\1/p' "$BUILD"/CMakeFiles/*/CMakeCXXCompiler.cmake)"
timed "host build (ASan+UBSan), clean, empty compiler cache" ninja -C "$BUILD"
# Where that build's time went (wall seconds of each step while JOBS ran at once: shares, not CPU).
awk -F'\t' -v l="$LABEL" 'NR > 1 { t = ($2 - $1) / 1000; total += t
    n = $4; sub(/\.dir\/.*/, "", n); sub(/.*CMakeFiles\//, "", n); if (n == $4) n = "(links, archives, other)"
    target[n] += t; if (t > top[5]) { top[5] = t; name[5] = $4; for (i = 5; i > 1 && top[i] > top[i-1]; i--) {
      x = top[i]; top[i] = top[i-1]; top[i-1] = x; y = name[i]; name[i] = name[i-1]; name[i-1] = y } } }
  END { printf "%s:   steps: %.0f s in all; the five longest:\n", l, total
        for (i = 1; i <= 5; i++) printf "%s:     %5.1f s  %s\n", l, top[i], name[i]
        for (n in target) printf "%s:   %6.1f s  %s\n", l, target[n], n | "sort -t: -k2 -rn | head -n 8" }' \
  "$BUILD/.ninja_log"
ninja -C "$BUILD" -t clean >/dev/null
timed "host build (ASan+UBSan), clean, warm compiler cache" ninja -C "$BUILD"

# Incremental builds after a real edit: a declaration appended, which changes what the compiler sees (an
# appended comment would not, and the compiler cache could then answer from the preprocessed source).
edited=""
trap '[ -z "$edited" ] || cp "$BUILD/edited.bak" "$edited"' EXIT
edit() {  # edit WHAT FILE: the incremental build after appending a declaration to FILE, then FILE restored
  local what=$1 file=$2
  cp "$file" "$BUILD/edited.bak"
  edited=$file
  echo "struct BenchEdit$(date +%s%N);" >>"$file"
  timed "$what" ninja -C "$BUILD"
  cp "$BUILD/edited.bak" "$file"
  edited=""
  ninja -C "$BUILD" >/dev/null  # the restored file is newer again: rebuild before the next figure
}
edit "incremental after editing one platform header (vp/Clock.h)" "$SRC/host/platform/include/vp/Clock.h"
edit "incremental after editing one model header (touch/TouchController.h)" \
  "$SRC/host/models/touch/include/touch/TouchController.h"

count=$(cd "$BUILD" && ctest -N -E '^firmware_' | sed -n 's/^Total Tests: //p')
timed "host tests ($count, ctest -j$JOBS -E '^firmware_')" \
  bash -c "cd '$BUILD' && ctest -j$JOBS -E '^firmware_'"
