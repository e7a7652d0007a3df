#!/usr/bin/env python3
"""Benchmark (prints figures, asserts nothing): power-on to the first line of a network-booted application,
through Tarn against virtio-net.

One set-up boot prepares a variable store as tests/firmware/netboot.py does (Tarn as Driver0000, no Boot####
option). Then, --rounds times each, the same QEMU (OVMF, the same FAT disk, a copy of that variable store)
boots NetworkBootApp.efi by PXE:
  tarn:        through the emulated adapter (xHCI, usb-redir, tarn_emulator's DHCP with the boot file);
  virtio-net:  through a virtio-net-pci device driven by the firmware's own VirtioNetDxe (no option ROM) on
               QEMU's user network (restricted, DHCP with the same boot file, TFTP from the same folder).
Tarn is loaded from its Driver#### option in both, so the only difference is the network path. The time is
taken from QEMU's start to the application's line on the serial console.

Usage (from the repository root):

    python3 tests/firmware/netboot_bench.py --emulator build/host/host/emulator/tarn_emulator
        [--arch ia32|x64] [--rounds 3] [--out build/bench-netboot]
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import (  # noqa: E402
    NO_DISPLAY, REPO_ROOT, ShellSession, Timeout, add_arch_argument, copy_vars, firmware_args, image_dir,
)
from netboot import APP, APP_LINE, DRIVER, SHELL_MARK, set_up  # noqa: E402
from smoke import Results  # noqa: E402
from tarn import qemu_command, start_emulator, stop_emulator  # noqa: E402

VIRTIO_MAC = "52:54:00:12:34:56"


def virtio_command(arch, fat_dir, vars_file, tftp_dir):
    """The same QEMU as tarn.qemu_command without the adapter, with virtio-net on QEMU's user network."""
    return firmware_args(arch, vars_file) + [
        "-m", "256",
        "-drive", f"format=raw,file=fat:rw:{fat_dir}",
        "-nographic", *NO_DISPLAY, "-serial", "mon:stdio",
        "-netdev", f"user,id=n0,restrict=on,net=10.0.2.0/24,tftp={tftp_dir},bootfile={APP}",
        "-device", f"virtio-net-pci,netdev=n0,mac={VIRTIO_MAC.lower()},romfile=",
    ]


def cpu_seconds(pid):
    """User and system CPU time of a process so far (all its threads), in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


def time_boot(command, log, timeout):
    """(wall seconds, QEMU's CPU seconds) from QEMU's start to the application's line, or None (the shell came
    first, or no line). The CPU seconds hardly depend on the machine's load; the wall time does."""
    started = time.monotonic()
    session = ShellSession(command, log, started + timeout)
    try:
        match = session.wait_for(APP_LINE.pattern + "|" + re.escape(SHELL_MARK), 0, timeout)
        seconds, cpu = time.monotonic() - started, cpu_seconds(session.proc.pid)
        session.wait_exit(30)
        return None if SHELL_MARK in match.group(0) else (seconds, cpu)
    except Timeout:
        return None
    finally:
        session.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--emulator", required=True)
    add_arch_argument(parser)
    parser.add_argument("--out", default=os.path.join(REPO_ROOT, "build", "bench-netboot"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=180.0, help="bound for one boot, in seconds")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-netboot-", dir="/tmp")
    fat_dir, tftp_dir = os.path.join(work, "fat"), os.path.join(work, "tftp")
    os.makedirs(fat_dir)
    os.makedirs(tftp_dir)
    prepared = os.path.join(work, "prepared-vars.fd")
    vars_file = os.path.join(work, "vars.fd")
    copy_vars(args.arch, prepared)
    shutil.copyfile(os.path.join(image_dir(args.arch, "build", "efi"), DRIVER), os.path.join(fat_dir, DRIVER))
    shutil.copyfile(os.path.join(image_dir(args.arch, "build", "firmware-test"), APP), os.path.join(tftp_dir, APP))
    times = {"tarn": [], "virtio-net": []}
    cpu = {"tarn": [], "virtio-net": []}
    status = 0
    try:
        with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="") as f:
            f.write("fs0:\r\n")
        emulator, usb_socket, _ = start_emulator(args.emulator, work, args.out, tftp_dir, "empty", "-setup")
        session = ShellSession(qemu_command(fat_dir, prepared, usb_socket, arch=args.arch),
                               os.path.join(args.out, "serial-setup.log"), time.monotonic() + args.timeout)
        try:
            session.wait_for_shell(args.timeout)
            results = Results()
            set_up(session, results)
            session.send("reset -s")
            session.wait_exit(30)
        finally:
            session.close()
            stop_emulator(emulator)
        if results.failed:
            raise Timeout("the set-up boot failed")
        with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="") as f:
            f.write(f"echo {SHELL_MARK}\r\nreset -s\r\n")

        for round_ in range(args.rounds):
            for label in ("tarn", "virtio-net"):
                shutil.copyfile(prepared, vars_file)
                log = os.path.join(args.out, f"serial-{label}-{round_ + 1}.log")
                if label == "tarn":
                    emulator, usb_socket, _ = start_emulator(args.emulator, work, args.out, tftp_dir, "empty",
                                                             "-boot", boot_file=APP)
                    timed = time_boot(qemu_command(fat_dir, vars_file, usb_socket, arch=args.arch), log,
                                      args.timeout)
                    stop_emulator(emulator)
                else:
                    timed = time_boot(virtio_command(args.arch, fat_dir, vars_file, tftp_dir), log, args.timeout)
                print(f"round {round_ + 1} {label:10s}: "
                      + (f"{timed[0]:6.2f} s ({timed[1]:.2f} s QEMU CPU)" if timed else f"no line (see {log})"))
                if timed:
                    times[label].append(timed[0])
                    cpu[label].append(timed[1])
    except Timeout as error:
        print(f"benchmark stopped: {error}")
        status = 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if times["tarn"] and times["virtio-net"]:
        tarn, virtio = statistics.median(times["tarn"]), statistics.median(times["virtio-net"])
        tarn_cpu, virtio_cpu = statistics.median(cpu["tarn"]), statistics.median(cpu["virtio-net"])
        print(f"power-on to the network-booted application's first line (OVMF {args.arch.upper()}, median of "
              f"{args.rounds}): Tarn {tarn:.2f} s, virtio-net {virtio:.2f} s, difference {tarn - virtio:+.2f} s; "
              f"QEMU CPU Tarn {tarn_cpu:.2f} s, virtio-net {virtio_cpu:.2f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
