#!/usr/bin/env bash
# Prints the project's figures (nothing here is asserted):
#   - clean and incremental build times of the IA32 images and of the host suite
#   - wall time of the host suite next to the simulated firmware time its tests covered
#   - every benchmark executable under host/bench (each prints its own figures)
# Needs scripts/setup.sh to have run once. Uses build/bench-host*, so it does not disturb build/host.
#   scripts/bench.sh --host-build             only the host build's figures (scripts/bench-host-build.sh)
#   BENCH_BASELINE=REV scripts/bench.sh ...   the host build's figures for revision REV too (before/after)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/bench-host"
JOBS=${JOBS:-$(nproc)}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

echo "== Build times"
if [ "${1:-}" != "--host-build" ]; then
  t0=$(now); "$ROOT/scripts/build-firmware.sh" --clean >/dev/null; t1=$(now)
  touch "$ROOT/PlatformDriversPkg/OptionRomPkg/Bus/Usb/UsbNetworking/Tarn/DriverBinding.cpp"
  t2=$(now); "$ROOT/scripts/build-firmware.sh" >/dev/null; t3=$(now)
  echo "firmware images (IA32): clean $(elapsed "$t0" "$t1") s, incremental (one driver source touched) $(elapsed "$t2" "$t3") s"
fi

# Host build: clean with an empty and with a warm compiler cache, a platform-header and a model-header
# edit, the host tests (scripts/bench-host-build.sh, in build directories of their own with private
# compiler caches). BENCH_BASELINE=REV measures a snapshot of revision REV the same way first, for a
# before/after comparison.
if [ -n "${BENCH_BASELINE:-}" ]; then
  rev=$(git -C "$ROOT" rev-parse --short "$BENCH_BASELINE")
  snapshot="$ROOT/build/bench-baseline-src"
  rm -rf "$snapshot"
  mkdir -p "$snapshot/.cache"
  git -C "$ROOT" archive "$rev" | tar -x -C "$snapshot"
  ln -s "$(readlink -f "$ROOT/.cache/edk2")" "$snapshot/.cache/edk2"
  "$ROOT/scripts/bench-host-build.sh" "before ($rev)" "$snapshot" "$ROOT/build/bench-baseline-host"
  rm -rf "$snapshot" "$ROOT/build/bench-baseline-host" "$ROOT/build/bench-baseline-host-ccache"
fi
"$ROOT/scripts/bench-host-build.sh" "now ($(git -C "$ROOT" rev-parse --short HEAD))" "$ROOT" "$BUILD-figures"
rm -rf "$BUILD-figures" "$BUILD-figures-ccache"
[ "${1:-}" != "--host-build" ] || exit 0

# The build the figures below start from (its own compiler cache, warm after the first run).
export CCACHE_DIR="$BUILD-ccache"
rm -rf "$BUILD"
timed() {  # timed LABEL command...: runs the command, prints LABEL with its wall and CPU seconds
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$BUILD.time" "$@" >/dev/null 2>&1 || label="$label (FAILED)"
  tail -n 1 "$BUILD.time" | awk -v l="$label" '{ printf "%s: %.1f s (CPU %.1f s)\n", l, $1, $2 + $3 }'
}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$BUILD" >/dev/null
ninja -C "$BUILD" benchmarks >/dev/null  # not in the default build

# Incremental builds after a real edit (a comment appended, so neither ninja nor ccache can skip it).
DRIVER="$ROOT/PlatformDriversPkg/OptionRomPkg/Bus/Usb/UsbNetworking/Tarn/DriverBinding.cpp"
cp "$DRIVER" "$BUILD/driver.bak"
restore() {
  cp "$BUILD/driver.bak" "$DRIVER"
}
trap restore EXIT
echo "// bench $(date +%s%N)" >>"$DRIVER"
timed "host build, incremental after editing one driver source (Tarn/DriverBinding.cpp)" ninja -C "$BUILD"
restore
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
(cd "$BUILD" && VP_FIRMWARE_TIME_FILE="$times" ctest -j"$JOBS" -E '^firmware_' >/dev/null) || true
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
