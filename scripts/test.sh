#!/usr/bin/env bash
# Runs every test: the host suite (driver sources on the virtual platform, ASan+UBSan, GoogleTest, one
# process per test) and the firmware tests (the IA32 images in OVMF IA32, some also the X64
# images in OVMF X64, under QEMU), all through ctest.
# Needs scripts/setup.sh to have run once. Ends with the line "N passed, N failed".
#
# Without arguments the firmware tests start as soon as the host programs they need are built
# (target firmware_test_programs) and run, three QEMUs at a time (the build's qemu slots,
# FIRMWARE_TEST_QEMUS) and the longest first, beside the rest of the host build and the host tests: much
# of a firmware run is the guest waiting on its timers, and their waits are bounded by QEMU's own time,
# so sharing the machine does not fail them. They run at a lower priority than the build
# (FIRMWARE_TEST_NICE, default 5): a guest that spins while it waits for its timers or for the emulator
# takes whatever CPU it is given, and at the build's own priority it takes it from the build, which then
# ends later (on 2 cores: ~45 CPU-seconds less in all and ~20 s sooner at 5 than at 0). Arguments go to
# one ctest run over everything, as before (e.g. scripts/test.sh -R tarn).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${HOST_BUILD_DIR:-$ROOT/build/host}
JOBS=${JOBS:-$(nproc)}
FIRMWARE_TEST_NICE=${FIRMWARE_TEST_NICE:-5}
case "$FIRMWARE_TEST_NICE" in
  ''|*[!0-9]*) echo "FIRMWARE_TEST_NICE must be a whole number from 0 to 19, not '$FIRMWARE_TEST_NICE'"
               echo "0 passed, 1 failed"; exit 1 ;;
esac

# Images are rebuilt incrementally so the smoke test always sees the current sources.
"$ROOT/scripts/build-firmware.sh" || { echo "0 passed, 1 failed"; exit 1; }

mkdir -p "$ROOT/build"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >"$ROOT/build/cmake-configure.log" 2>&1 \
  || { cat "$ROOT/build/cmake-configure.log"; echo "0 passed, 1 failed"; exit 1; }

# counts LOG: "PASSED TOTAL" from ctest's summary line in LOG; nothing when there is none.
counts() {
  grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 |
    sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/' | awk '{ print $2 - $1, $2 }'
}

log="$BUILD/ctest.log"
fwlog="$BUILD/ctest-firmware.log"
fw=""
if [ $# -eq 0 ]; then
  ninja -C "$BUILD" firmware_test_programs || { echo "0 passed, 1 failed"; exit 1; }
  # -j: as many as the build's qemu slots allow. Every run's output, its stage times (TIME lines) included,
  # is kept in ctest-firmware.xml (JUnit) in the build directory, passed runs' too.
  (cd "$BUILD" && nice -n "$FIRMWARE_TEST_NICE" ctest -j16 --output-on-failure --test-output-size-passed 1000000 \
     --output-junit "$BUILD/ctest-firmware.xml" -R '^firmware_') \
    >"$fwlog" 2>&1 &
  fw=$!
fi
if ! ninja -C "$BUILD"; then
  [ -n "$fw" ] && { kill -- "$fw" 2>/dev/null; wait "$fw"; }
  echo "0 passed, 1 failed"
  exit 1
fi

if [ -z "$fw" ]; then
  (cd "$BUILD" && ctest -j"$JOBS" --output-on-failure --timeout 300 "$@") 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  read -r passed total < <(counts "$log")
else
  (cd "$BUILD" && ctest -j"$JOBS" --output-on-failure --timeout 300 -E '^firmware_') 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  echo "== firmware tests (ran beside the host build and the host tests)"
  wait "$fw"
  fwstatus=$?
  cat "$fwlog"
  [ "$fwstatus" -ne 0 ] && status=$fwstatus
  read -r passed total < <(counts "$log")
  read -r fwpassed fwtotal < <(counts "$fwlog")
  if [ -n "${passed:-}" ] && [ -n "${fwpassed:-}" ]; then
    passed=$((passed + fwpassed))
    total=$((total + fwtotal))
  else
    passed=""
  fi
fi
if [ -z "${passed:-}" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "$passed passed, $((total - passed)) failed"
exit $status
