#!/usr/bin/env python3
"""Firmware test of a network boot through the Ethernet driver: OVMF boots an application by PXE over Tarn.

Boots of OVMF (IA32, or X64 with --arch x64) with the emulated adapter (tarn_emulator, as in tarn.py):
a set-up boot, then one network boot per --idle way of the chip (each from its own copy of the variable
store the set-up left):
  set-up boot: what an integrator does once, in the UEFI shell: `bcfg driver add` makes Tarn.efi (on the
         FAT disk) a Driver#### option, and every Boot#### option is removed so that the boot manager
         builds its own list on the next boot (the shell's option comes back last); `reset -s`.
  network boot: nobody types anything. The boot manager loads Tarn from its Driver#### option, connects
         the adapter and the firmware's network stack on Tarn's child, offers the PXE option on it and
         boots it: DHCP (libslirp's boot-file option names NetworkBootApp.efi), TFTP brings the file, the
         application prints "NetworkBootApp: booted from <device path>" and shuts the machine down. The
         shell would run a startup.nsh that says so and shuts down: it must not be reached.
With --run-one-idle IDLE the set-up boot's chip answers idle reads the IDLE way, and before the set-up the
boot makes the Ethernet driver's run 1 of tarn.py (load, lease, ping, a download checked byte for byte,
disconnect, unload; its checks named "idle IDLE: run 1: ..."), which needs a shell boot with the adapter
just as the set-up does.
Checks: the set-up commands report what they did; in the network boot the PXE download, the application's
line naming a device under the adapter's USB node (USB(...)/MAC(...)), no shell, QEMU ending by the
application's shutdown; the emulator saw no protocol error in either boot, and a NAKing chip (idle nak...)
kept some of the firmware's idle reads waiting. Prints the time from power-on
(QEMU's start) to the application's line. With more than one --idle, each network boot's checks are named
after its chip ("idle nak:100: network boot: ...").

Usage (from the repository root):

    python3 tests/firmware/netboot.py --emulator build/host/host/emulator/tarn_emulator
        [--arch ia32|x64] [--idle empty|nak|nak:MS ...] [--run-one-idle empty|nak|nak:MS] [--efi-dir DIR]
        [--out build/firmware-netboot] [--timeout 180]

--timeout bounds each boot (stages.py: QEMU's own time, a wall-clock limit FIRMWARE_TEST_SLACK times it).

Prints one line per check and a final "N passed, N failed" line; exits 0 only when every check passed.
The serial logs, the emulator's logs and results stay in --out.
"""

import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import (  # noqa: E402  (the shared harness of the firmware tests)
    Results,
    ShellSession,
    Timeout,
    add_emulator_arguments,
    close_session,
    idle_answer,
    image_dir,
    missing_tools,
    shell_disk,
    test_arguments,
    write_startup,
)
from tarn import (  # noqa: E402
    FILE_SIZE,
    REMOTE_FILE,
    check_downloads,
    check_emulator,
    flush_downloads,
    qemu_command,
    run_one,
    start_emulator,
    stop_emulator,
    usb_handle,
)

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


# What the Ethernet driver's run 1 adds to the set-up boot's bound (seconds of QEMU's time; it takes about
# 25 s alone).
RUN_ONE_TIMEOUT = 120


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


def set_up_boot(args, results, fat_dir, vars_file, work, tftp_dir, deadline):
    """The integrator's set-up boot (its emulator answers idle reads the --run-one-idle way, else the first
    --idle way), with --run-one-idle first the Ethernet driver's run 1 (tarn.py: load, lease, ping, download,
    disconnect, unload); True when it shut down by itself."""
    idle = args.run_one_idle or args.idle[0]
    emulator, usb_socket, setup_result = start_emulator(args.emulator, work, args.out, tftp_dir, idle,
                                                        tag="-setup")
    session = None
    try:
        if not results.check(os.path.exists(usb_socket), "set-up: the emulator listens"):
            raise Timeout("no emulator socket")
        session = ShellSession(qemu_command(fat_dir, vars_file, usb_socket, arch=args.arch),
                               os.path.join(args.out, "serial-setup.log"), deadline)
        session.wait_for_shell(args.timeout)
        if args.run_one_idle:
            named = NamedResults(results, f"idle {idle}")
            device = usb_handle(session)
            if named.check(device is not None, "the firmware enumerated the adapter (a USB I/O handle)"):
                with session.stage(f"run 1, idle {idle}"):
                    run_one(session, named, device)
        with session.stage("set-up"):
            set_up(session, results)
        with session.stage("shut down"):
            if args.run_one_idle:
                flush_downloads(session)
            session.send("reset -s")
            down = results.check(session.wait_exit(30), "set-up: firmware shuts down on reset -s")
    finally:
        if session is not None:
            close_session(session, os.path.join(args.out, "session-setup.log"))
        stop_emulator(emulator)
    check_idle_reads(results, check_emulator(results, setup_result), idle, "set-up")
    return down


def check_idle_reads(results, result, idle, what):
    """With a NAKing chip (idle nak...), some of the firmware's reads must have waited for a frame or the
    chip's idle timer (from the emulator's result)."""
    if result is not None and idle.startswith("nak"):
        waited = result["usbredir"]["bulk_in_waited"]
        results.check(waited > 0, f"{what}: the chip kept idle reads waiting (idle {idle})", f"{waited} waited")


def boot_once(args, results, idle, fat_dir, vars_file, work, tftp_dir, deadline):
    """One network boot with a chip that answers idle reads the `idle` way, from vars_file; its checks are
    named after `idle` when there is more than one."""
    tag = f"-boot-{idle.replace(':', '')}" if len(args.idle) > 1 else "-boot"
    emulator, usb_socket, boot_result = start_emulator(args.emulator, work, args.out, tftp_dir, idle,
                                                       tag=tag, boot_file=APP)
    named = results if len(args.idle) == 1 else NamedResults(results, f"idle {idle}")
    session = None
    try:
        if not named.check(os.path.exists(usb_socket), "network boot: the emulator listens"):
            raise Timeout("no emulator socket")
        boot_started = time.monotonic()
        session = ShellSession(qemu_command(fat_dir, vars_file, usb_socket, arch=args.arch),
                               os.path.join(args.out, f"serial{tag}.log"), deadline)
        with session.stage(f"network boot, idle {idle}"):
            network_boot(session, named, boot_started)
    finally:
        if session is not None:
            close_session(session, os.path.join(args.out, f"session{tag}.log"))
        stop_emulator(emulator)
    check_idle_reads(named, check_emulator(named, boot_result), idle, "network boot")


class NamedResults:
    """Results whose check texts start with a name (the boot they belong to)."""

    def __init__(self, results, name):
        self.results = results
        self.name = name

    def check(self, ok, what, detail=""):
        return self.results.check(ok, f"{self.name}: {what}", detail)


def main() -> int:
    parser = test_arguments(__doc__, "firmware-netboot", 180.0,
                            "where Tarn.efi is (default: the architecture's build/efi)",
                            "bound for each boot, in seconds")
    add_emulator_arguments(parser, idle_repeats=True)
    parser.add_argument("--run-one-idle", type=idle_answer, metavar="IDLE",
                        help="in the set-up boot, first the Ethernet driver's run 1 of tarn.py (load, lease, ping, "
                             f"a download of {FILE_SIZE} bytes checked byte for byte, disconnect, unload) with a "
                             "chip that answers idle reads the IDLE way (the set-up boot's chip)")
    args = parser.parse_args()
    args.idle = args.idle or ["empty"]

    results = Results()
    if missing_tools(results, args.emulator, arch=args.arch):
        return 1
    driver = os.path.join(args.efi_dir or image_dir(args.arch, "build", "efi"), DRIVER)
    app = os.path.join(image_dir(args.arch, "build", "firmware-test"), APP)

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="fw-netboot-", dir="/tmp")
    fat_dir, prepared = shell_disk(work, args.arch)
    tftp_dir = os.path.join(work, "tftp")
    os.makedirs(tftp_dir)
    for source, folder in ((driver, fat_dir), (app, tftp_dir)):
        if results.check(os.path.isfile(source), f"{os.path.basename(source)}: present"):
            shutil.copyfile(source, os.path.join(folder, os.path.basename(source)))
    payload = os.urandom(FILE_SIZE)
    if args.run_one_idle:
        with open(os.path.join(tftp_dir, REMOTE_FILE), "wb") as f:
            f.write(payload)

    started = time.monotonic()
    set_up_bound = args.timeout + (RUN_ONE_TIMEOUT if args.run_one_idle else 0)
    try:
        try:
            set_up_boot(args, results, fat_dir, prepared, work, tftp_dir, time.monotonic() + set_up_bound)
        except Timeout as error:
            results.check(False, "set-up: firmware answers in time", f"{error} (bound {set_up_bound:.0f} s)")
            raise
        finally:
            if args.run_one_idle:
                check_downloads(NamedResults(results, f"idle {args.run_one_idle}"), fat_dir, ("run1.bin",),
                                payload, args.out)
        # Network boots: each from its own copy of the set-up's variable store, on the same FAT disk, where
        # the shell, if reached, says so and ends.
        write_startup(fat_dir, f"echo {SHELL_MARK}", "reset -s")
        vars_file = os.path.join(work, "boot-vars.fd")
        for idle in args.idle:
            shutil.copyfile(prepared, vars_file)
            try:
                boot_once(args, results, idle, fat_dir, vars_file, work, tftp_dir, time.monotonic() + args.timeout)
            except Timeout as error:
                results.check(False, f"network boot, idle {idle}: firmware answers in time",
                              f"{error} (bound {args.timeout:.0f} s)")
    except Timeout:
        pass
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"INFO  run time {time.monotonic() - started:.1f} s")
    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
