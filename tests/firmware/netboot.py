#!/usr/bin/env python3
"""Firmware test of a network boot through the Ethernet driver: OVMF boots an application by PXE over Tarn.

Two boots of OVMF (IA32, or X64 with --arch x64) with the emulated adapter (tarn_emulator, as in tarn.py)
and one variable store:
  set-up boot: what an integrator does once, in the UEFI shell: `bcfg driver add` makes Tarn.efi (on the
         FAT disk) a Driver#### option, and every Boot#### option is removed so that the boot manager
         builds its own list on the next boot (the shell's option comes back last); `reset -s`.
  network boot: nobody types anything. The boot manager loads Tarn from its Driver#### option, connects
         the adapter and the firmware's network stack on Tarn's child, offers the PXE option on it and
         boots it: DHCP (libslirp's boot-file option names NetworkBootApp.efi), TFTP brings the file, the
         application prints "NetworkBootApp: booted from <device path>" and shuts the machine down. The
         shell would run a startup.nsh that says so and shuts down: it must not be reached.
Checks: the set-up commands report what they did; in the network boot the PXE download, the application's
line naming a device under the adapter's USB node (USB(...)/MAC(...)), no shell, QEMU ending by the
application's shutdown; the emulator saw no protocol error in either boot. Prints the time from power-on
(QEMU's start) to the application's line.

Usage (from the repository root):

    python3 tests/firmware/netboot.py --emulator build/host/host/emulator/tarn_emulator
        [--arch ia32|x64] [--idle empty|nak|nak:MS] [--efi-dir DIR] [--out build/firmware-netboot]
        [--timeout 240]

Prints one line per check and a final "N passed, N failed" line; exits 0 only when every check passed.
The serial logs, the emulator's logs and results stay in --out.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import (  # noqa: E402  (the shared harness of the firmware tests)
    REPO_ROOT,
    Results,
    ShellSession,
    Timeout,
    add_arch_argument,
    copy_vars,
    image_dir,
    missing_tools,
)
from tarn import check_emulator, qemu_command, start_emulator, stop_emulator  # noqa: E402

DRIVER = "Tarn.efi"
APP = "NetworkBootApp.efi"
APP_LINE = re.compile(r"NetworkBootApp: booted from ([^\n]*)\n")  # the whole line, not a part that came first
# Tarn's child as the PXE driver's device: the adapter's USB node, the child's MAC node, PXE's IPv4 node.
THROUGH_TARN = re.compile(r"USB\([^)]*\).*/MAC\([0-9A-Fa-f]{12},0x1\)/IPv4\(")
SHELL_MARK = "NETBOOT-TEST: the shell was reached"
PXE_START = re.compile(r">>Start PXE over IPv4")
NBP_DOWNLOADED = re.compile(r"NBP file downloaded successfully|Succeed to download NBP file", re.I)
# The boot manager gave up on Tarn's PXE option (it goes on with the next one; no need to wait for the rest).
PXE_FAILED = re.compile(r'BdsDxe: failed to load Boot[0-9A-Fa-f]{4} "UEFI PXEv4[^\n]*')
BOOT_OPTION = re.compile(r"Option: (\d+)\. Variable: (Boot[0-9A-Fa-f]{4})")
DRIVER_OPTION = re.compile(r"Option: 00\. Variable: Driver0000\s*\n\s*Desc\s*-\s*Tarn\s*\n\s*DevPath\s*-\s*\S*HD\([^\n]*\\Tarn\.efi")


def idle_answer(value):
    """--idle: empty, nak, or nak:MS."""
    if value in ("empty", "nak") or re.fullmatch(r"nak:[1-9][0-9]{0,4}", value):
        return value
    raise argparse.ArgumentTypeError("empty, nak or nak:MS")


def set_up(session, results):
    """The integrator's set-up in the shell: Tarn as Driver0000, no Boot#### option left."""
    output = session.run(f'bcfg driver add 0 fs0:\\{DRIVER} "Tarn"', timeout=30)
    results.check(re.search(r"Add Driver0000 as 0", output) is not None,
                  "set-up: bcfg driver add adds Driver0000", " ".join(output.split())[:160])
    results.check(DRIVER_OPTION.search(session.run("bcfg driver dump", timeout=30)) is not None,
                  "set-up: Driver0000 is Tarn")
    removed = 0
    for _ in range(16):
        options = BOOT_OPTION.findall(session.run("bcfg boot dump", timeout=30))
        if not options:
            break
        session.run("bcfg boot rm 0", timeout=30)
        removed += 1
    results.check(not BOOT_OPTION.findall(session.run("bcfg boot dump", timeout=30)),
                  f"set-up: every Boot#### option removed ({removed})")


def network_boot(session, results, started):
    """Waits for the application's line; returns the seconds from QEMU's start to it, or None."""
    try:
        match = session.wait_for("|".join((APP_LINE.pattern, re.escape(SHELL_MARK), PXE_FAILED.pattern)), 0,
                                 session.deadline - time.monotonic())
    except Timeout as error:
        results.check(False, "network boot: the application's line", str(error))
        return None
    if PXE_FAILED.match(match.group(0)):
        results.check(False, "network boot: the PXE option on Tarn's child boots", match.group(0))
        return None
    seconds = time.monotonic() - started
    text = session.text()
    before = text[:match.start()]
    results.check(SHELL_MARK not in match.group(0), "network boot: the shell is not reached")
    if SHELL_MARK in match.group(0):
        return None
    results.check(PXE_START.search(before) is not None, "network boot: the boot manager starts PXE over IPv4")
    results.check(NBP_DOWNLOADED.search(before) is not None, "network boot: the boot file downloaded")
    results.check("Shell>" not in before and "UEFI Interactive Shell" not in before,
                  "network boot: no shell before the application")
    source = match.group(1).strip()
    results.check(THROUGH_TARN.search(source) is not None,
                  "network boot: the application came from Tarn's child (USB(...)/MAC(...)/IPv4(...))", source)
    results.check(session.wait_exit(30), "network boot: the application shuts the machine down")
    print(f"INFO  power-on to the application's line: {seconds:.1f} s")
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--emulator", required=True, help="the tarn_emulator program of the host build")
    add_arch_argument(parser)
    parser.add_argument("--efi-dir", help="where Tarn.efi is (default: the architecture's build/efi)")
    parser.add_argument("--out", default=os.path.join(REPO_ROOT, "build", "firmware-netboot"))
    parser.add_argument("--timeout", type=float, default=240.0, help="bound for the whole run, in seconds")
    parser.add_argument("--idle", default="empty", type=idle_answer,
                        help="the chip's answer to a bulk-in read with no frame waiting: empty, nak, or nak:MS "
                             "(NAK until a frame arrives or the chip's idle timer of MS ms runs out)")
    args = parser.parse_args()

    results = Results()
    if missing_tools(results, args.emulator, arch=args.arch):
        return 1
    driver = os.path.join(args.efi_dir or image_dir(args.arch, "build", "efi"), DRIVER)
    app = os.path.join(image_dir(args.arch, "build", "firmware-test"), APP)

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="fw-netboot-", dir="/tmp")
    fat_dir = os.path.join(work, "fat")
    tftp_dir = os.path.join(work, "tftp")
    os.makedirs(fat_dir)
    os.makedirs(tftp_dir)
    vars_file = os.path.join(work, "vars.fd")
    copy_vars(args.arch, vars_file)
    for source, folder in ((driver, fat_dir), (app, tftp_dir)):
        if results.check(os.path.isfile(source), f"{os.path.basename(source)}: present"):
            shutil.copyfile(source, os.path.join(folder, os.path.basename(source)))

    started = time.monotonic()
    deadline = started + args.timeout
    session = None
    emulator = None
    try:
        # Set-up boot.
        with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="") as f:
            f.write("fs0:\r\n")
        emulator, usb_socket, setup_result = start_emulator(args.emulator, work, args.out, tftp_dir, args.idle,
                                                            tag="-setup")
        if not results.check(os.path.exists(usb_socket), "set-up: the emulator listens"):
            raise Timeout("no emulator socket")
        session = ShellSession(qemu_command(fat_dir, vars_file, usb_socket, arch=args.arch),
                               os.path.join(args.out, "serial-setup.log"), deadline)
        session.wait_for_shell(args.timeout)
        with session.stage("set-up"):
            set_up(session, results)
        with session.stage("shut down"):
            session.send("reset -s")
            results.check(session.wait_exit(30), "set-up: firmware shuts down on reset -s")
        session.close()
        with open(os.path.join(args.out, "session-setup.log"), "w") as f:
            f.write(session.text())
        session = None
        stop_emulator(emulator)
        emulator = None
        check_emulator(results, setup_result)

        # Network boot: the same disks and variable store; the shell, if reached, says so and ends.
        with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="") as f:
            f.write(f"echo {SHELL_MARK}\r\nreset -s\r\n")
        emulator, usb_socket, boot_result = start_emulator(args.emulator, work, args.out, tftp_dir, args.idle,
                                                           tag="-boot", boot_file=APP)
        if not results.check(os.path.exists(usb_socket), "network boot: the emulator listens"):
            raise Timeout("no emulator socket")
        boot_started = time.monotonic()
        session = ShellSession(qemu_command(fat_dir, vars_file, usb_socket, arch=args.arch),
                               os.path.join(args.out, "serial-boot.log"), deadline)
        with session.stage("network boot"):
            network_boot(session, results, boot_started)
    except Timeout as error:
        results.check(False, "firmware answers in time", f"{error} (bound {args.timeout:.0f} s)")
        boot_result = None
    finally:
        if session is not None:
            session.close()
            with open(os.path.join(args.out, "session-boot.log"), "w") as f:
                f.write(session.text())
        if emulator is not None:
            stop_emulator(emulator)
        shutil.rmtree(work, ignore_errors=True)

    if boot_result:
        check_emulator(results, boot_result)
    print(f"INFO  run time {time.monotonic() - started:.1f} s")
    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
