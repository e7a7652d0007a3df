#!/usr/bin/env bash
# Builds the four driver images of PlatformDriversPkg with EDK2 (GCC5, DEBUG)
# for IA32 and for X64 (one EDK2 build of each platform description for both
# architectures) and checks them.
#
#   scripts/build-firmware.sh            incremental build (fast on re-runs; nothing
#                                        at all when no input and no image changed
#                                        since the last successful run)
#   scripts/build-firmware.sh --clean    remove the EDK2 build output first
#
#   FIRMWARE_ARCHS="IA32" scripts/build-firmware.sh   one architecture only
#
# Environment: EDK2 tree .cache/edk2 (set up by scripts/setup.sh); EDK2
# WORKSPACE, Conf and Build output under .cache/edk2-workspace; PACKAGES_PATH
# is the repository root followed by the EDK2 tree.
# Output (IA32):
#         build/efi/{Tarn,TouchFirmwareUpdate,EcFirmwareUpdate,SwSmiI2cCommand}.efi
#         build/firmware-test/{TscTimerLibCheck,NetworkBootApp}.efi (test images
#         for tests/firmware)
#         build/firmware-test/updaters/*.efi (the firmware test build of
#         PlatformDriversPkg/Test/FirmwareTest.dsc, for tests/firmware/updaters.py)
# Output (X64): the same names under build/efi/X64/ and build/firmware-test/X64/.
#
# Checks (the script fails when one fails, and then removes the images from
# the output directories): every IA32 image is PE32 (optional header magic
# 0x10b) for i386 and every X64 image PE32+ (magic 0x20b) for x86-64, with
# the subsystem its module type gives (Tarn 0xC runtime driver; the other
# drivers 0xB boot-service driver; the test application 0xA), and no
# module's link map shows a dynamic static initialiser (.init_array, .ctors,
# _GLOBAL__sub_I_): such an initialiser never runs in firmware.
#
# DEBUG rather than RELEASE: the code is the same (the debug library is the
# null one either way) but DEBUG keeps symbol files next to the images and
# treats set-but-unused variables as errors.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
EDK2="$ROOT/.cache/edk2"
WS="$ROOT/.cache/edk2-workspace"
TARGET=DEBUG
read -r -a ARCHS <<<"${FIRMWARE_ARCHS:-IA32 X64}"
TOOLCHAIN=GCC5

[ -x "$EDK2/BaseTools/Source/C/bin/GenFw" ] || {
  echo "build-firmware: EDK2 BaseTools not built; run scripts/setup.sh" >&2; exit 1; }

for arch in "${ARCHS[@]}"; do
  case $arch in IA32|X64) ;; *) echo "build-firmware: unknown architecture '$arch' (IA32, X64)" >&2; exit 1 ;; esac
done
mkdir -p "$WS/Conf"

# One EDK2 build at a time in this workspace (test and benchmark scripts call
# this script too).
exec 9>"$WS/.build.lock"
flock 9

if [ "${1:-}" = "--clean" ]; then
  rm -rf "$WS/Build"
fi

# build_platform DSC LOG: runs the EDK2 build of one platform description
# for every architecture.
build_platform() {
  local dsc=$1 log=$2 arch_args=()
  for arch in "${ARCHS[@]}"; do arch_args+=(-a "$arch"); done
  if ! build -p "$dsc" "${arch_args[@]}" -t "$TOOLCHAIN" -b "$TARGET" -n "$(nproc)" >"$log" 2>&1; then
    # Compiler and linker messages, without the (very long) command lines.
    grep -v '^"' "$log" | grep -E -B1 -A6 "error:|error [0-9A-F]{4}:|undefined reference" | head -n 60 || true
    echo "build-firmware: EDK2 build of $dsc failed; full log in $log" >&2
    exit 1
  fi
}

# image name | module directory under the package | expected subsystem |
# build directory | output directory, for every architecture: IA32 images in
# build/efi and build/firmware-test as before, X64 images in an X64/
# directory beside them.
MODULES=()
for arch in "${ARCHS[@]}"; do
  build_dir="$WS/Build/PlatformDriversPkg/${TARGET}_${TOOLCHAIN}/$arch"
  test_build_dir="$WS/Build/PlatformDriversFirmwareTest/${TARGET}_${TOOLCHAIN}/$arch"
  out="$ROOT/build/efi"
  test_out="$ROOT/build/firmware-test"
  if [ "$arch" != IA32 ]; then
    out="$out/$arch"
    test_out="$test_out/$arch"
  fi
  mkdir -p "$out" "$test_out/updaters"
  MODULES+=(
    "Tarn|OptionRomPkg/Bus/Usb/UsbNetworking/Tarn|0xc|$build_dir|$out"
    "TouchFirmwareUpdate|FirmwareUpdate/TouchFirmwareUpdate|0xb|$build_dir|$out"
    "EcFirmwareUpdate|FirmwareUpdate/EcFirmwareUpdate|0xb|$build_dir|$out"
    "SwSmiI2cCommand|SwSmiI2cCommand|0xb|$build_dir|$out"
    # Test images for the firmware tests, not deliverables: a UEFI application
    # of the product build, and the firmware test build (Test/FirmwareTest.dsc):
    # the updaters with their image bases in RAM, the I2C bridge driver and the
    # application that calls the updaters.
    "TscTimerLibCheck|Test/TscTimerLibCheck|0xa|$build_dir|$test_out"
    "NetworkBootApp|Test/NetworkBootApp|0xa|$build_dir|$test_out"
    "TouchFirmwareUpdate|FirmwareUpdate/TouchFirmwareUpdate|0xb|$test_build_dir|$test_out/updaters"
    "EcFirmwareUpdate|FirmwareUpdate/EcFirmwareUpdate|0xb|$test_build_dir|$test_out/updaters"
    "I2cBridgeDxe|Test/I2cBridge/I2cBridgeDxe|0xb|$test_build_dir|$test_out/updaters"
    "UpdaterRunner|Test/UpdaterRunner|0xa|$test_build_dir|$test_out/updaters"
  )
done

# inputs: what the builds read, as paths, sizes and modification times: every file of the package (the
# only directory of this repository on PACKAGES_PATH), the EDK2 configuration templates (edksetup.sh makes
# the workspace's configuration from them) and tools, this script, and the architectures.
inputs() {
  echo "${ARCHS[*]} $TARGET $TOOLCHAIN"
  find "$ROOT/PlatformDriversPkg" "$EDK2/BaseTools/Conf" "$EDK2/BaseTools/Source/C/bin" \
    "$ROOT/scripts/build-firmware.sh" -printf '%p %s %T@\n' | LC_ALL=C sort
}
# outputs: every image, as built and as copied, as paths, sizes and modification times ("missing" for one
# that is not there).
outputs() {
  local entry name build_dir dest
  for entry in "${MODULES[@]}"; do
    IFS='|' read -r name _ _ build_dir dest <<<"$entry"
    for f in "$build_dir/$name.efi" "$dest/$name.efi"; do
      if [ -f "$f" ]; then find "$f" -printf '%p %s %T@\n'; else echo "$f missing"; fi
    done
  done
}

# A run after a successful one whose inputs and images have not changed since (scripts/test.sh after
# scripts/setup.sh, or a second test run) has nothing to build: the EDK2 build would only parse both
# platform descriptions again to find that out (about 10 CPU-s).
STAMP="$WS/.images-$(IFS=_; echo "${ARCHS[*]}")"
before=$(inputs)
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$before"$'\n'"$(outputs)" ]; then
  echo "build-firmware: images up to date (${ARCHS[*]}); drivers in build/efi, test images in build/firmware-test" \
    "(X64 images in an X64/ directory of each)"
  exit 0
fi
rm -f "$STAMP"

# edksetup.sh is not written for 'set -u'.
set +u
export WORKSPACE="$WS"
export CONF_PATH="$WS/Conf"
export EDK_TOOLS_PATH="$EDK2/BaseTools"
export PACKAGES_PATH="$ROOT:$EDK2"
# shellcheck disable=SC1091
. "$EDK2/edksetup.sh" BaseTools >/dev/null
set -u

build_platform PlatformDriversPkg/PlatformDriversPkg.dsc "$WS/build.log"
build_platform PlatformDriversPkg/Test/FirmwareTest.dsc "$WS/build-test.log"

# check_image NAME EFI MAP SUBSYSTEM: prints one line per failed check and
# returns non-zero when the image is not what its architecture (the name of
# its build directory) and module type should give.
check_image() {
  local name=$1 efi=$2 map=$3 subsystem=$4 ok=0 header magic sub initialisers format want_magic
  case ${efi%/*} in
    */X64) format=pei-x86-64 want_magic=020b ;;
    *) format=pei-i386 want_magic=010b ;;
  esac
  header=$(objdump -p "$efi" 2>&1) || { echo "  $name: objdump cannot read $efi"; return 1; }
  magic=$(awk '$1 == "Magic" {print $2; exit}' <<<"$header")
  sub=$(awk '$1 == "Subsystem" {print $2; exit}' <<<"$header")
  if ! grep -q "file format $format\$" <<<"$header" || [ "$magic" != "$want_magic" ]; then
    echo "  $name: not a $format image with magic $want_magic (format: $(grep -o 'file format .*' <<<"$header"), magic: $magic)"
    ok=1
  fi
  if [ -z "$sub" ] || [ $((16#$sub)) -ne $((subsystem)) ]; then
    echo "  $name: subsystem 0x${sub:-?}, expected $subsystem"
    ok=1
  fi
  if [ ! -f "$map" ]; then
    echo "  $name: link map $map missing"
    ok=1
  else
    initialisers=$(grep -E '\.init_array|\.ctors|_GLOBAL__sub_I_' "$map" | sed 's/^[[:space:]]*//' | sort -u | head -n 5 || true)
    if [ -n "$initialisers" ]; then
      echo "  $name: dynamic static initialiser in the link map (it would never run):"
      sed 's/^/      /' <<<"$initialisers"
      ok=1
    fi
  fi
  return $ok
}

failed=0
for entry in "${MODULES[@]}"; do
  IFS='|' read -r name dir subsystem build_dir _ <<<"$entry"
  efi="$build_dir/$name.efi"
  map="$build_dir/PlatformDriversPkg/$dir/$name/DEBUG/$name.map"
  check_image "$name" "$efi" "$map" "$subsystem" || failed=1
done

if [ $failed -ne 0 ]; then
  # Leave no image behind that a later test could take for a good one.
  for entry in "${MODULES[@]}"; do
    IFS='|' read -r name _ _ _ dest <<<"$entry"
    rm -f "$dest/$name.efi"
  done
  echo "build-firmware: image checks failed" >&2
  exit 1
fi

for entry in "${MODULES[@]}"; do
  IFS='|' read -r name _ _ build_dir dest <<<"$entry"
  cp -p "$build_dir/$name.efi" "$dest/$name.efi"
done
printf '%s\n%s\n' "$before" "$(outputs)" >"$STAMP"
echo "build-firmware: images checked (${ARCHS[*]}); drivers in build/efi, test images in build/firmware-test" \
  "(X64 images in an X64/ directory of each)"
