#!/usr/bin/env bash
# Prints the project's figures (nothing here is asserted):
#   - clean and incremental build times of the IA32 images and of the host suite
#   - wall time of the host suite next to the simulated firmware time its tests covered
#   - every benchmark executable under host/bench (each prints its own figures)
# Needs scripts/setup.sh to have run once. Uses build/bench-host, so it does not disturb build/host.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/bench-host"
JOBS=${JOBS:-$(nproc)}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

echo "== Build times"
t0=$(now); "$ROOT/scripts/build-firmware.sh" --clean >/dev/null; t1=$(now)
touch "$ROOT/PlatformDriversPkg/OptionRomPkg/Bus/Usb/UsbNetworking/Tarn/DriverBinding.cpp"
t2=$(now); "$ROOT/scripts/build-firmware.sh" >/dev/null; t3=$(now)
echo "firmware images (IA32): clean $(elapsed "$t0" "$t1") s, incremental (one driver source touched) $(elapsed "$t2" "$t3") s"

# Host build. Wall seconds on this machine (other builds running at the same time count), and the CPU
# seconds of the compilers (user + system of the build's processes), which other load disturbs less.
# ccache (when installed) gets a cache of its own here: first empty (a machine's first build), then
# warm (a later clean build on the same machine, as CI's).
export CCACHE_DIR="$BUILD-ccache"
rm -rf "$BUILD" "$CCACHE_DIR"
timed() {  # timed LABEL command...: runs the command, prints LABEL with its wall and CPU seconds
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$BUILD.time" "$@" >/dev/null 2>&1 || label="$label (FAILED)"
  tail -n 1 "$BUILD.time" | awk -v l="$label" '{ printf "%s: %.1f s (CPU %.1f s)\n", l, $1, $2 + $3 }'
}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
echo "host compiler: $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
timed "host build (ASan+UBSan), clean, empty compiler cache" ninja -C "$BUILD"
# Where that build's time went (wall seconds of each step while two ran at once: shares, not CPU).
awk -F'\t' 'NR > 1 { t = ($2 - $1) / 1000; total += t
    n = $4; sub(/\.dir\/.*/, "", n); sub(/.*CMakeFiles\//, "", n); if (n == $4) n = "(links, archives, other)"
    target[n] += t; if (t > top[5]) { top[5] = t; name[5] = $4; for (i = 5; i > 1 && top[i] > top[i-1]; i--) {
      x = top[i]; top[i] = top[i-1]; top[i-1] = x; y = name[i]; name[i] = name[i-1]; name[i-1] = y } } }
  END { printf "  steps: %.0f s in all; the five longest:\n", total
        for (i = 1; i <= 5; i++) printf "    %5.1f s  %s\n", top[i], name[i]
        for (n in target) printf "  %6.1f s  %s\n", target[n], n | "sort -rn | head -n 8" }' "$BUILD/.ninja_log"
ninja -C "$BUILD" -t clean >/dev/null
timed "host build (ASan+UBSan), clean, warm compiler cache" ninja -C "$BUILD"

# Incremental builds after a real edit (a comment appended, so neither ninja nor ccache can skip it).
HEADER="$ROOT/host/platform/include/vp/Clock.h"
DRIVER="$ROOT/PlatformDriversPkg/OptionRomPkg/Bus/Usb/UsbNetworking/Tarn/DriverBinding.cpp"
cp "$HEADER" "$BUILD/header.bak"
cp "$DRIVER" "$BUILD/driver.bak"
MODEL_HEADER="$ROOT/host/models/touch/include/touch/TouchController.h"
restore() {
  cp "$BUILD/header.bak" "$HEADER"
  cp "$BUILD/driver.bak" "$DRIVER"
  [ ! -f "$BUILD/model.bak" ] || cp "$BUILD/model.bak" "$MODEL_HEADER"
}
trap restore EXIT
echo "// bench $(date +%s%N)" >>"$HEADER"
timed "host build, incremental after editing one platform header (vp/Clock.h)" ninja -C "$BUILD"
restore
ninja -C "$BUILD" >/dev/null  # the restored header is newer again: rebuild before the next figure
echo "// bench $(date +%s%N)" >>"$DRIVER"
timed "host build, incremental after editing one driver source (Tarn/DriverBinding.cpp)" ninja -C "$BUILD"
restore
ninja -C "$BUILD" >/dev/null
cp "$MODEL_HEADER" "$BUILD/model.bak"
echo "// bench $(date +%s%N)" >>"$MODEL_HEADER"
timed "host build, incremental after editing one model header (touch/TouchController.h)" ninja -C "$BUILD"
cp "$BUILD/model.bak" "$MODEL_HEADER"
ninja -C "$BUILD" >/dev/null
echo "// bench $(date +%s%N)" >>"$DRIVER"
timed "edit one driver source to its suite's result (build + ctest -R tarn)" \
  bash -c "ninja -C '$BUILD' && cd '$BUILD' && ctest -j$JOBS -R 'Tarn|tarn' -E '^firmware_'"
restore
ninja -C "$BUILD" >/dev/null

# The sanitizer-free configuration for editing.
rm -rf "$BUILD-nosan"
cmake -S "$ROOT" -B "$BUILD-nosan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOST_SANITIZE=OFF >/dev/null
timed "host build without sanitizers (-DHOST_SANITIZE=OFF), clean, empty compiler cache" ninja -C "$BUILD-nosan"
rm -rf "$BUILD-nosan"

# The whole test command as on a fresh clone (firmware images incremental, host build from clean with an
# empty compiler cache, every test).
rm -rf "$BUILD-test" "$BUILD-test-ccache"
timed "whole test command (scripts/test.sh), fresh host build directory, empty compiler cache" \
  env HOST_BUILD_DIR="$BUILD-test" CCACHE_DIR="$BUILD-test-ccache" "$ROOT/scripts/test.sh"
rm -rf "$BUILD-test" "$BUILD-test-ccache"

echo "== Host suite against simulated firmware time"
times="$BUILD/firmware-time.txt"
rm -f "$times"
t0=$(now)
(cd "$BUILD" && VP_FIRMWARE_TIME_FILE="$times" ctest -j"$JOBS" -E '^firmware_smoke$' >/dev/null) || true
t1=$(now)
tests=$(wc -l <"$times" 2>/dev/null || echo 0)
simulated=$(awk '{ s += $2 } END { printf "%.1f", s / 1e9 }' "$times" 2>/dev/null || echo 0)
wall=$(elapsed "$t0" "$t1")
echo "host suite: $tests tests, wall $wall s on $JOBS jobs, simulated firmware time $simulated s" \
     "($(awk -v s="$simulated" -v w="$wall" 'BEGIN { if (w > 0) printf "%.0f", s / w; else print "-" }')x real time)"

echo "== Benchmarks"
# Callgrind figures need a build without the sanitizers (valgrind cannot run them).
CG_BUILD="$ROOT/build/bench-callgrind"
if cmake -S "$ROOT" -B "$CG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOST_SANITIZE=OFF >/dev/null &&
   ninja -C "$CG_BUILD" bench_tarn_frames >/dev/null; then
  echo "-- bench_tarn_frames"
  "$CG_BUILD/host/bench/tarn/bench_tarn_frames"
else
  echo "-- bench_tarn_frames: build failed"
fi
find "$BUILD/host/bench" -type f -executable -name 'bench_*' 2>/dev/null | sort | while read -r bench; do
  echo "-- $(basename "$bench")"
  "$bench"
done

echo "== TFTP through Tarn against virtio-net (OVMF IA32 under QEMU)"
# The emulated adapter stands in for hardware, so it is built without the sanitizers (in the callgrind
# build): with them it spends about ten times as long on each USB transfer, which the download would count
# against the driver.
cmake -S "$ROOT" -B "$CG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOST_SANITIZE=OFF >/dev/null
ninja -C "$CG_BUILD" tarn_emulator >/dev/null
EMULATOR="$CG_BUILD/host/emulator/tarn_emulator"
python3 "$ROOT/tests/firmware/tarn_bench.py" --emulator "$EMULATOR" \
  --out "$ROOT/build/bench-tarn" || echo "(the TFTP benchmark stopped early)"

echo "== Network boot: power-on to the booted application's first line through Tarn against virtio-net (OVMF IA32)"
python3 "$ROOT/tests/firmware/netboot_bench.py" --emulator "$EMULATOR" \
  --out "$ROOT/build/bench-netboot" || echo "(the network boot benchmark stopped early)"
