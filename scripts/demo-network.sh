#!/usr/bin/env bash
# Shows the Ethernet driver in OVMF under QEMU with the emulated USB Ethernet adapter (tarn_emulator: the
# adapter model over usbredir, with a user-mode network on its cable: DHCP and TFTP at 10.0.2.2; nothing
# leaves the machine).
#
#   scripts/demo-network.sh [--x64] [TFTP_FOLDER]
#       The UEFI shell with the network up: startup.nsh loads Tarn.efi (the shell's load connects the
#       firmware's network stack to it), asks for a DHCP lease, waits until the gateway answers (at most a
#       minute), shows the lease and pings the gateway. The TFTP server serves the files of TFTP_FOLDER
#       (default build/demo-network/tftp, created with a small hello.txt): `tftp 10.0.2.2 NAME` copies one
#       into the shell's current directory, FS0:, which is build/demo-network/fs0 on this machine (kept
#       after the demo). Also `ping 10.0.2.2`, `ifconfig -l eth0`. Leave with `reset -s` (or Ctrl-A X).
#
#   scripts/demo-network.sh [--x64] --boot FILE.efi
#       A network boot through Tarn, as a machine without a built-in network card gets provisioned: a
#       first, quiet boot sets up the variable store the way an integrator would (in the shell: `bcfg
#       driver add` makes Tarn.efi a Driver#### option; the Boot#### options are removed so that the boot
#       manager lists its own, the shell last). Then the machine boots on your terminal: the boot manager
#       loads Tarn, offers PXE on Tarn's child and boots it; DHCP names FILE.efi (libslirp's boot-file
#       option), TFTP brings it and it runs. FILE.efi must be an application of the firmware's
#       architecture; build/firmware-test/NetworkBootApp.efi (X64/ for --x64) prints where it came from
#       and shuts the machine down. Ctrl-A X leaves QEMU.
#
# --x64 uses OVMF X64 (qemu-system-x86_64, Debian's ovmf) and the X64 images instead of OVMF IA32.
# Works right after scripts/setup.sh: the emulator is built on first use in build/demo-network/host (a
# host build of its own, without sanitizers), and the images by scripts/build-firmware.sh when missing.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO="$ROOT/build/demo-network"
EMULATOR="$DEMO/host/host/emulator/tarn_emulator"

ARCH_DIR="" QEMU=qemu-system-i386
CODE=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd VARS=/usr/share/OVMF/OVMF32_VARS_4M.fd
MACHINE=(-machine q35,smm=on,accel=tcg -global driver=cfi.pflash01,property=secure,value=on)
BOOT_FILE="" TFTP=""
while [ $# -gt 0 ]; do
  case $1 in
    --x64)
      ARCH_DIR=/X64 QEMU=qemu-system-x86_64
      CODE=/usr/share/OVMF/OVMF_CODE_4M.fd VARS=/usr/share/OVMF/OVMF_VARS_4M.fd
      MACHINE=(-machine q35,accel=tcg) ;;
    --boot)
      [ $# -ge 2 ] && [ -f "$2" ] || { echo "demo-network: --boot needs an existing .efi file" >&2; exit 2; }
      BOOT_FILE=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift ;;
    -*) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
    *) TFTP=$1 ;;
  esac
  shift
done

DRIVER="$ROOT/build/efi$ARCH_DIR/Tarn.efi"
mkdir -p "$DEMO"
if [ ! -x "$EMULATOR" ]; then
  echo "demo-network: building the adapter emulator (once) ..."
  cmake -S "$ROOT" -B "$DEMO/host" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOST_SANITIZE=OFF -DHOST_PCH=OFF \
    >"$DEMO/cmake.log" 2>&1 || { cat "$DEMO/cmake.log"; exit 1; }
  ninja -C "$DEMO/host" tarn_emulator >"$DEMO/build.log" 2>&1 || { tail -n 40 "$DEMO/build.log"; exit 1; }
fi
[ -f "$DRIVER" ] || "$ROOT/scripts/build-firmware.sh" >/dev/null

WORK=$(mktemp -d /tmp/demo-network-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
FAT="$WORK/fat"
if [ -z "$BOOT_FILE" ]; then
  # The shell's FS0: and the default TFTP folder stay after the demo, so downloads can be looked at.
  FAT="$DEMO/fs0"
  if [ -z "$TFTP" ]; then
    TFTP="$DEMO/tftp"
    [ -d "$TFTP" ] || { mkdir -p "$TFTP" && echo "Hello from the TFTP server at 10.0.2.2" >"$TFTP/hello.txt"; }
  fi
fi
TFTP=${TFTP:-"$WORK/tftp"}
mkdir -p "$FAT" "$TFTP"
cp "$DRIVER" "$FAT/"
cp "$VARS" "$WORK/vars.fd"

# run_qemu SERIAL_ARGS... [-- EMULATOR_ARGS...]: OVMF with the adapter; the emulator ends with QEMU.
run_qemu() {
  local serial=() extra=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do serial+=("$1"); shift; done
  [ $# -gt 0 ] && shift && extra=("$@")
  rm -f "$WORK/usb.sock"
  "$EMULATOR" --socket "$WORK/usb.sock" --tftp "$TFTP" --result "$WORK/emulator-result.json" \
    --log "$WORK/emulator.log" --accept-timeout 30 "${extra[@]}" &
  local emulator=$!
  for _ in $(seq 100); do [ -S "$WORK/usb.sock" ] && break; sleep 0.05; done
  "$QEMU" "${MACHINE[@]}" -m 256 \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$CODE" \
    -drive if=pflash,format=raw,unit=1,file="$WORK/vars.fd" \
    -drive format=raw,file=fat:rw:"$FAT" \
    "${serial[@]}" -net none \
    -device qemu-xhci,id=xhci \
    -chardev socket,id=ur0,path="$WORK/usb.sock" -device usb-redir,chardev=ur0,bus=xhci.0
  wait "$emulator" || true
  echo "emulator: $(tr -d '\n' <"$WORK/emulator-result.json" | grep -o '"protocol_errors": [0-9]*' | head -1)"
}

if [ -z "$BOOT_FILE" ]; then
  # The lease is there once the gateway answers: before it, ping fails for want of a source address.
  sed 's/$/\r/' >"$FAT/startup.nsh" <<'NSH'
fs0:
load fs0:\Tarn.efi
ifconfig -s eth0 dhcp
for %a run (1 60)
  ping -n 1 10.0.2.2 > nul
  if %lasterror% == 0x0 then
    goto leased
  endif
  stall 1000000
endfor
echo "No lease within a minute."
:leased
ifconfig -l eth0
ping -n 3 10.0.2.2
echo "tftp 10.0.2.2 NAME copies NAME from the TFTP folder to FS0:. Leave with reset -s."
NSH
  echo "demo-network: TFTP folder $TFTP; FS0: is $FAT"
  run_qemu -nographic -serial mon:stdio
  exit 0
fi

cp "$BOOT_FILE" "$TFTP/"
echo "demo-network: set-up boot (Tarn as Driver0000, the boot options cleared) ..."
{
  printf 'fs0:\r\nbcfg driver add 0 fs0:\\Tarn.efi "Tarn"\r\n'
  for _ in 1 2 3 4 5 6 7 8; do printf 'bcfg boot rm 0\r\n'; done
  printf 'bcfg driver dump\r\nreset -s\r\n'
} >"$FAT/startup.nsh"
run_qemu -display none -serial file:"$WORK/setup.log"
# (The serial log carries the console's escape sequences.)
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$WORK/setup.log" | grep -aq 'Variable: Driver0000' ||
  { echo "demo-network: the set-up boot did not add the Driver0000 option" >&2; exit 1; }
# The shell is the boot manager's last option: if the network boot fails, say so there and stop.
printf 'echo "demo-network: the network boot failed; this is the shell"\r\nreset -s\r\n' >"$FAT/startup.nsh"
echo "demo-network: network boot of $(basename "$BOOT_FILE") through Tarn (Ctrl-A X leaves QEMU)"
run_qemu -nographic -serial mon:stdio -- --boot-file "$(basename "$BOOT_FILE")"
