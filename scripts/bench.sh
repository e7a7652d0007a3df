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

rm -rf "$BUILD"
t0=$(now)
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$BUILD" >/dev/null
t1=$(now)
touch "$ROOT/PlatformDriversPkg/OptionRomPkg/Bus/Usb/UsbNetworking/Tarn/DriverBinding.cpp"
t2=$(now); ninja -C "$BUILD" >/dev/null; t3=$(now)
echo "host suite (ASan+UBSan): clean $(elapsed "$t0" "$t1") s, incremental (one driver source touched) $(elapsed "$t2" "$t3") s"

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
