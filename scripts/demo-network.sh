#!/usr/bin/env bash
# Boots OVMF IA32 under QEMU with the emulated USB Ethernet adapter and leaves you at the UEFI shell with
# the network up: startup.nsh loads Tarn.efi (the shell's load connects the firmware's network stack to
# it), asks for a DHCP lease, shows it and pings the gateway. The adapter emulator (tarn_emulator) serves
# a user-mode network: DHCP and TFTP at 10.0.2.2 from the folder given (default: an empty temporary one);
# nothing leaves the machine. Try `tftp 10.0.2.2 FILE` with a file of that folder, `ping 10.0.2.2`,
# `ifconfig -l eth0`. Leave with `reset -s` (or Ctrl-A X); the emulator ends with QEMU.
#
#   scripts/demo-network.sh [TFTP_FOLDER]
#
# Needs scripts/setup.sh (or scripts/build-firmware.sh and the host build) to have run once.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
EMULATOR="$ROOT/build/host/host/emulator/tarn_emulator"
DRIVER="$ROOT/build/efi/Tarn.efi"
[ -x "$EMULATOR" ] || ninja -C "$ROOT/build/host" tarn_emulator >/dev/null
[ -f "$DRIVER" ] || "$ROOT/scripts/build-firmware.sh" >/dev/null

WORK=$(mktemp -d /tmp/demo-network-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
TFTP=${1:-"$WORK/tftp"}
mkdir -p "$WORK/fat" "$TFTP"
cp "$DRIVER" "$WORK/fat/"
cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$WORK/vars.fd"
printf 'fs0:\r\nload fs0:\\Tarn.efi\r\nifconfig -s eth0 dhcp\r\nstall 15000000\r\nifconfig -l eth0\r\nping -n 3 10.0.2.2\r\n' \
  >"$WORK/fat/startup.nsh"

"$EMULATOR" --socket "$WORK/usb.sock" --tftp "$TFTP" --result "$WORK/emulator-result.json" \
  --log "$WORK/emulator.log" --accept-timeout 30 &
emulator=$!
for _ in $(seq 100); do [ -S "$WORK/usb.sock" ] && break; sleep 0.05; done

qemu-system-i386 -machine q35,smm=on,accel=tcg -m 256 \
  -global driver=cfi.pflash01,property=secure,value=on \
  -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd \
  -drive if=pflash,format=raw,unit=1,file="$WORK/vars.fd" \
  -drive format=raw,file=fat:rw:"$WORK/fat" \
  -nographic -serial mon:stdio -net none \
  -device qemu-xhci,id=xhci \
  -chardev socket,id=ur0,path="$WORK/usb.sock" -device usb-redir,chardev=ur0,bus=xhci.0
wait "$emulator" || true
echo "emulator: $(tr -d '\n' <"$WORK/emulator-result.json" | grep -o '"protocol_errors": [0-9]*' | head -1)"
