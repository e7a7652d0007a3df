#!/usr/bin/env bash
# Runs every test: the host suite (driver sources on the virtual platform, ASan+UBSan, GoogleTest, one
# process per test) and the firmware tests (the IA32 images in OVMF IA32, some also the X64
# images in OVMF X64, under QEMU), all through ctest.
# Needs scripts/setup.sh to have run once. Ends with the line "N passed, N failed".
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${HOST_BUILD_DIR:-$ROOT/build/host}
JOBS=${JOBS:-$(nproc)}

# Images are rebuilt incrementally so the smoke test always sees the current sources.
"$ROOT/scripts/build-firmware.sh" || { echo "0 passed, 1 failed"; exit 1; }

mkdir -p "$ROOT/build"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >"$ROOT/build/cmake-configure.log" 2>&1 \
  || { cat "$ROOT/build/cmake-configure.log"; echo "0 passed, 1 failed"; exit 1; }
ninja -C "$BUILD" || { echo "0 passed, 1 failed"; exit 1; }

log="$BUILD/ctest.log"
(cd "$BUILD" && ctest -j"$JOBS" --output-on-failure --timeout 300 "$@") 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
if [ -z "$summary" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
echo "$((total - failed)) passed, $failed failed"
exit $status
