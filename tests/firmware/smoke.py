#!/usr/bin/env python3
"""Firmware smoke test: the driver images in OVMF IA32 under QEMU.

Boots OVMF IA32 (q35 with SMM, TCG) with the images on a FAT disk, drives the
UEFI shell over the serial console and checks, per image, what the table
IMAGES below expects: the status `load` reports, the bytes the image writes
to I/O port 0x80 while it loads (captured with isa-debugcon), whether it
stays resident, the protocols its image handle carries (or that no handle
carries), and for driver-model drivers that `drivers` lists the driver by
name and that `unload` removes it again. Then it runs the test applications
of TEST_APPS (built by scripts/build-firmware.sh into build/firmware-test),
each line they report being one check.

Under ctest these checks run in the boot of the Ethernet driver's test (tarn.py --smoke), which boots
the same firmware with the same images anyway; this script runs them in a boot of their own. It is also
the shared harness of the firmware tests: the QEMU session on the shell, the checks' results, the
firmwares and the options every test takes.

Usage (from the repository root; needs qemu-system-i386 and ovmf-ia32):

    python3 tests/firmware/smoke.py [--arch ia32|x64] [--efi-dir build/efi] [--timeout 120]
                                    [--test-efi-dir build/firmware-test]
                                    [--out build/firmware-smoke]

Prints one line per check and a final "N passed, N failed" line; exits 0
only when every check passed. The whole run is bounded by --timeout seconds of
QEMU's own time (stages.py): a hang fails the run, naming the stage; each stage
prints its times (TIME lines). The serial log (serial.log, raw), the port 0x80 bytes
(post.bin) and the shell session (session.log, escapes stripped) stay in
--out for inspection.
"""

import argparse
import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stages import Bound, ProcessClock, Stages, Timeout  # noqa: E402  (waits and stage times)

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"


@dataclass(frozen=True)
class Firmware:
    """One OVMF build and how QEMU starts it."""

    qemu: str
    code: str
    vars: str  # the variable store's template; every run takes its own copy
    machine: Tuple[str, ...]
    # Where scripts/build-firmware.sh puts this architecture's images, under build/efi and
    # build/firmware-test.
    image_subdir: str
    package: str  # the Debian package that has the firmware


# OVMF IA32 (Debian's ovmf-ia32) exists only with SMM and the Secure Boot code (which stays off with the
# empty variable store template). OVMF X64 (Debian's ovmf) is taken in its plain build: no SMM, no Secure
# Boot, the 4 MiB flash layout; q35 as for IA32.
FIRMWARES = {
    "ia32": Firmware(
        qemu="qemu-system-i386", code=OVMF_CODE, vars=OVMF_VARS,
        machine=("-machine", "q35,smm=on,accel=tcg", "-global", "driver=cfi.pflash01,property=secure,value=on"),
        image_subdir="", package="ovmf-ia32",
    ),
    "x64": Firmware(
        qemu="qemu-system-x86_64", code="/usr/share/OVMF/OVMF_CODE_4M.fd", vars="/usr/share/OVMF/OVMF_VARS_4M.fd",
        machine=("-machine", "q35,accel=tcg"), image_subdir="X64", package="ovmf",
    ),
}


def firmware_args(arch: str, vars_file: str) -> list:
    """The QEMU program, machine and flash arguments of one architecture's OVMF; vars_file: the run's own
    copy of the variable store (see copy_vars)."""
    firmware = FIRMWARES[arch]
    return [firmware.qemu, *firmware.machine,
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={firmware.code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={vars_file}"]


def copy_vars(arch: str, vars_file: str):
    """Gives a run its own copy of the architecture's empty variable store."""
    shutil.copyfile(FIRMWARES[arch].vars, vars_file)


def image_dir(arch: str, *parts: str) -> str:
    """Where the build puts an architecture's images: image_dir("x64", "build", "efi") is build/efi/X64."""
    return os.path.join(REPO_ROOT, *parts, FIRMWARES[arch].image_subdir)


def add_arch_argument(parser):
    parser.add_argument("--arch", choices=sorted(FIRMWARES), default="ia32",
                        help="the firmware to boot: OVMF IA32 (qemu-system-i386) or OVMF X64 (qemu-system-x86_64)")


def test_arguments(doc: str, out: str, timeout: float, efi_help: str,
                   timeout_help: str = "bound for the whole run, in seconds") -> argparse.ArgumentParser:
    """The options every firmware test takes: --arch, --efi-dir (efi_help; no default, each test picks its
    architecture's), --out (default build/OUT) and --timeout (default `timeout`)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    add_arch_argument(parser)
    parser.add_argument("--efi-dir", help=efi_help)
    parser.add_argument("--out", default=os.path.join(REPO_ROOT, "build", out),
                        help=f"where the logs and results stay (default: build/{out})")
    parser.add_argument("--timeout", type=float, default=timeout, help=timeout_help)
    return parser


def idle_answer(value: str) -> str:
    """--idle: empty, nak, or nak:MS (the chip NAKs until a frame arrives or its idle timer of MS ms ends)."""
    if value in ("empty", "nak") or re.fullmatch(r"nak:[1-9][0-9]{0,4}", value):
        return value
    raise argparse.ArgumentTypeError("empty, nak or nak:MS")


IDLE_HELP = ("the chip's answer to a bulk-in read with no frame waiting: empty, nak (NAK until a frame arrives) or "
             "nak:MS (NAK until a frame arrives or for MS ms, then empty)")


def add_emulator_arguments(parser, idle_repeats: bool = False):
    """--emulator (the adapter emulator of the host build) and --idle (IDLE_HELP); with idle_repeats, --idle
    may be given more than once and is a list (empty when not given)."""
    parser.add_argument("--emulator", required=True, help="the tarn_emulator program of the host build")
    if idle_repeats:
        parser.add_argument("--idle", type=idle_answer, action="append", default=[],
                            help=IDLE_HELP + "; once per run")
    else:
        parser.add_argument("--idle", type=idle_answer, default="empty", help=IDLE_HELP)


def shell_disk(work: str, arch: str) -> Tuple[str, str]:
    """The FAT folder of a run (its startup.nsh only changes to FS0:) and the run's own copy of the variable
    store, both in `work`: (fat folder, variable store)."""
    fat_dir = os.path.join(work, "fat")
    os.makedirs(fat_dir)
    write_startup(fat_dir, "fs0:")
    vars_file = os.path.join(work, "vars.fd")
    copy_vars(arch, vars_file)
    return fat_dir, vars_file


def write_startup(fat_dir: str, *lines: str):
    """The shell's startup.nsh on the FAT folder: these lines."""
    with open(os.path.join(fat_dir, "startup.nsh"), "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in lines))


def close_session(session, log_path: str):
    """Ends QEMU (if it still runs) and keeps the shell session's text (escapes stripped) in log_path."""
    session.close()
    with open(log_path, "w") as f:
        f.write(session.text())

TOUCH_FIRMWARE_UPDATE_PROTOCOL_GUID = "89E107E3-F806-444D-B91E-455148C07BEF"
EC_FIRMWARE_UPDATE_PROTOCOL_GUID = "4473D0CF-966C-4C11-9CBF-62A87CF9BFF4"


@dataclass
class ImageCase:
    """What one image is expected to do when the shell loads it."""

    image: str
    # Status text that `load` reports ("Success", "Not Found", ...); None when
    # the image cannot be loaded from the shell at all (see skip_reason).
    load: Optional[str]
    # Bytes written to port 0x80 (8-bit writes only) while the image loads.
    post_codes: bytes = b""
    # Driver-model driver: the name `drivers` lists after the load; the test
    # then unloads the driver and checks that `drivers` no longer lists it.
    driver_name: Optional[str] = None
    # Version of that driver's binding, as `drivers` lists it (checked when given).
    driver_version: Optional[int] = None
    # Protocol GUIDs that the image's handle must carry after the load.
    protocols: Tuple[str, ...] = ()
    # Protocol GUIDs that no handle may carry after the load.
    absent_protocols: Tuple[str, ...] = ()
    skip_reason: str = ""


# Expectations per image, in load order.
IMAGES = [
    ImageCase(
        image="Tarn.efi",
        load="Success",
        driver_name="Velmar Tarn Ethernet Driver 2.0.0_20130923",
        driver_version=0x0A,
    ),
    # OVMF has no platform I2C protocol: the updaters' entries fail and
    # install nothing; the touch updater posts 0x22 first (its 16-bit write
    # of 0 before it does not show on the debug port).
    ImageCase(
        image="TouchFirmwareUpdate.efi",
        load="Not Found",
        post_codes=b"\x22",
        absent_protocols=(TOUCH_FIRMWARE_UPDATE_PROTOCOL_GUID,),
    ),
    ImageCase(
        image="EcFirmwareUpdate.efi",
        load="Not Found",
        absent_protocols=(EC_FIRMWARE_UPDATE_PROTOCOL_GUID,),
    ),
    ImageCase(
        image="SwSmiI2cCommand.efi",
        load=None,
        skip_reason="SMM driver: only the SMM core can load it",
    ),
]

# Test applications run from the shell; each prints lines "<Name>: PASS what"
# or "<Name>: FAIL what ..." and ends with "<Name>: done".
TEST_APPS = [
    "TscTimerLibCheck.efi",  # TscTimerLib: calibration, configuration table, delays
]

PROMPT = "FS0:\\> "
# Seconds the console reader and a wait let output gather before they look at it (see ShellSession).
SETTLE = 0.02
ANSI_ESCAPE = re.compile(r"\x1b(?:\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[@-Z\\-_])")
# An escape sequence cut off at the end of what has arrived so far; dropped
# too, so that offsets into the text stay valid when the rest arrives.
ANSI_ESCAPE_PARTIAL = re.compile(r"\x1b(?:\[[0-9;?]*[ -/]*|[()])?$")
LOAD_RESULT = re.compile(
    r"Image '(?P<file>[^']*)' (?:loaded at [0-9A-Fa-f]+ - (?P<ok>[^\n]+)"
    r"|error in StartImage: (?P<err>[^\n]+)|is not an? (?P<not>image|driver))"
)
UNLOAD_RESULT = re.compile(r"Unload - Handle \[[0-9A-Fa-f]+\] Result (?P<status>[^\n]+?)\.?\s*$", re.M)


class Results:
    """Counts checks and prints one line per check."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok: bool, what: str, detail: str = "") -> bool:
        if ok:
            self.passed += 1
            print(f"PASS  {what}")
        else:
            self.failed += 1
            print(f"FAIL  {what}" + (f": {detail}" if detail else ""))
        sys.stdout.flush()
        return ok


class ShellSession:
    """QEMU running OVMF, with the UEFI shell on the serial console.

    Every wait is bounded by QEMU's own time (see stages.py): `timeout` seconds of it for one wait, and
    the seconds up to `deadline` (a time.monotonic() value) at the start for the whole session."""

    def __init__(self, qemu_args, serial_log_path, deadline):
        self.deadline = deadline
        self.raw = bytearray()
        self.converted = 0  # bytes of raw that text() has converted
        self.converted_text = ""  # their text
        self.held = ""  # an escape sequence cut off at the end of them
        self.cond = threading.Condition()
        self.exited = False
        self.serial_log = open(serial_log_path, "wb")
        self.proc = subprocess.Popen(
            qemu_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        self.clock = ProcessClock(self.proc.pid)
        self.stages = Stages(self.clock)
        self.bound = Bound(self.clock, max(0.0, deadline - time.monotonic()))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self.cond:
                if not chunk:
                    self.exited = True
                    self.cond.notify_all()
                    return
                self.raw.extend(chunk)
                self.serial_log.write(chunk)
                self.serial_log.flush()
                self.cond.notify_all()
            # QEMU passes the console on a few bytes at a time; taking it in larger pieces costs this
            # process far fewer wake-ups (the pipe holds 64 KiB, far more than arrives meanwhile).
            time.sleep(SETTLE)

    def text(self) -> str:
        """The console output so far, escapes and carriage returns removed. Only what arrived since the last
        call is converted (an escape sequence cut off at the end waits for its rest), so the text only ever
        grows and offsets into it stay valid."""
        with self.cond:
            new = bytes(self.raw[self.converted:])
            self.converted = len(self.raw)
        if new:
            chunk = self.held + new.decode("latin-1")
            partial = ANSI_ESCAPE_PARTIAL.search(chunk)
            cut = partial.start() if partial else len(chunk)
            self.held = chunk[cut:]
            self.converted_text += ANSI_ESCAPE.sub("", chunk[:cut]).replace("\r", "")
        return self.converted_text

    def stage(self, name: str):
        """A named stage of the run (a context manager): prints its times, and names it when a wait in it
        runs out."""
        return self.stages.stage(name)

    def wait_until(self, what: str, done, timeout: float, poll: float = 0.5):
        """Calls done() until it returns a true value (returned) while the console grows or every poll
        seconds; Timeout naming `what` after `timeout` seconds of QEMU's time or when QEMU has ended."""

        def check():
            result = done()
            if not result and self.exited:
                raise Timeout(f"{what}: the firmware stopped")
            return result

        def sleep(seconds):
            started = time.monotonic()
            with self.cond:
                if not self.exited:
                    self.cond.wait(seconds)
            # Looks again at most every SETTLE seconds: a long output is not searched again for each
            # piece of it.
            time.sleep(max(0.0, min(seconds, SETTLE) - (time.monotonic() - started)))

        return self.stages.wait(what, check, (Bound(self.clock, timeout), self.bound), poll, sleep)

    def wait_for(self, pattern: str, start: int, timeout: float, what: Optional[str] = None) -> re.Match:
        """Waits until pattern appears in the text after offset start."""
        regex = re.compile(pattern)
        return self.wait_until(what or "the firmware did not answer", lambda: regex.search(self.text(), start),
                               timeout)

    def wait_for_shell(self, timeout: float):
        """Waits for the shell's prompt on FS0: after the boot (the stage "boot to the shell")."""
        # The shell counts down before it runs startup.nsh; a key skips the wait.
        with self.stage("boot to the shell"):
            what = "no UEFI shell prompt on FS0"
            if "Press ESC" in self.wait_for(r"Press ESC in \d+ seconds|" + re.escape(PROMPT), 0, timeout, what)[0]:
                self.send("")
                self.wait_for(re.escape(PROMPT), 0, timeout, what)

    def send(self, line: str):
        self.proc.stdin.write(line.encode("ascii") + b"\r")
        self.proc.stdin.flush()

    def run(self, command: str, timeout: float = 30) -> str:
        """Runs one shell command and returns its output (without the prompt)."""
        start = len(self.text())
        self.send(command)
        what = f"'{command}' did not finish"
        echo = self.wait_for(re.escape(command) + r"\n", start, timeout, what)
        prompt = self.wait_for(re.escape(PROMPT), echo.end(), timeout, what)
        return self.text()[echo.end():prompt.start()]

    def wait_exit(self, timeout: float) -> bool:
        """Waits for QEMU to end (bounded like any wait); True when it did."""
        try:
            self.stages.wait("QEMU did not end", lambda: self.proc.poll() is not None,
                             (Bound(self.clock, timeout), self.bound), poll=0.1)
            return True
        except Timeout:
            return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        self.serial_log.close()


# No display adapter: the firmware's console is the serial line alone. With one (QEMU's default VGA, even
# without a window), the firmware also draws every character on the screen in guest code, which costs QEMU
# a few CPU seconds per run (about one for a boot to the shell) for nothing these tests read.
NO_DISPLAY = ("-vga", "none")


def qemu_command(fat_dir: str, vars_file: str, post_file: str, arch: str = "ia32"):
    return firmware_args(arch, vars_file) + [
        "-drive", f"format=raw,file=fat:rw:{fat_dir}",
        "-nographic", *NO_DISPLAY, "-serial", "mon:stdio",
        "-net", "none",
        "-chardev", f"file,id=post,path={post_file}",
        "-device", "isa-debugcon,iobase=0x80,chardev=post",
    ]


def missing_tools(results: Results, *programs: str, arch: str = "ia32") -> bool:
    """Checks that QEMU, the architecture's firmware and the given host programs are there. When one is
    missing it fails the run: prints the final line and returns True."""
    firmware = FIRMWARES[arch]
    for tool in (shutil.which(firmware.qemu) or firmware.qemu, firmware.code) + programs:
        if not tool or not os.path.exists(tool):
            results.check(False, f"{tool} present",
                          f"install qemu-system-x86 and {firmware.package}; build the host tree")
            print(f"{results.passed} passed, {results.failed} failed")
            return True
    return False


def port80_size(post_file: str) -> int:
    try:
        return os.path.getsize(post_file)
    except OSError:
        return 0


def port80_since(post_file: str, offset: int) -> bytes:
    try:
        with open(post_file, "rb") as f:
            f.seek(offset)
            return f.read()
    except OSError:
        return b""


def find_driver(session: ShellSession, name: str) -> Optional[list]:
    """Returns the `drivers -sfo` fields of the driver with that name."""
    # DriversInfo,"handle","version","type","cfg","diag","#dev","#child","name","image"
    for fields in csv.reader(session.run("drivers -sfo").splitlines()):
        if len(fields) >= 9 and fields[0] == "DriversInfo" and fields[8] == name:
            return fields
    return None


def find_driver_handle(session: ShellSession, name: str) -> Optional[str]:
    """Returns the handle (hex text) of the driver whose name `drivers` gives."""
    fields = find_driver(session, name)
    return fields[1] if fields else None


def check_image(session: ShellSession, case: ImageCase, post_file: str, results: Results, volume: str = "fs0:"):
    """Loads one image (from `volume`) and runs the checks its case asks for."""
    offset = port80_size(post_file)
    output = session.run(f"load {volume}\\{case.image}", timeout=60)
    match = LOAD_RESULT.search(output)
    if match is None:
        status = "no load result (" + " ".join(output.split())[:120] + ")"
    elif match.group("not"):
        status = f"not a {match.group('not')}"
    else:
        status = (match.group("ok") or match.group("err")).strip()
    results.check(status == case.load, f"{case.image}: load reports {case.load}", f"got {status}")

    # Give a write that is still on its way to the chardev file a moment.
    time.sleep(0.2)
    codes = port80_since(post_file, offset)
    results.check(
        codes == case.post_codes,
        f"{case.image}: port 0x80 bytes during load {case.post_codes.hex() or '(none)'}",
        f"got {codes.hex() or '(none)'}",
    )

    # An image whose entry fails is unloaded again by the firmware.
    resident = f"LoadedImage(\\{case.image})" in session.run("dh -p LoadedImage")
    expect_resident = case.load == "Success"
    results.check(
        resident == expect_resident,
        f"{case.image}: image {'stays' if expect_resident else 'does not stay'} resident",
    )

    for guid in case.protocols:
        dump = session.run(f"dh -p {guid}")
        loaded_here = re.search(re.escape(guid) + r".*" + re.escape(case.image), dump) is not None
        results.check(loaded_here, f"{case.image}: image handle carries {guid}", " ".join(dump.split())[:160])

    for guid in case.absent_protocols:
        dump = session.run(f"dh -p {guid}")
        installed = re.search(r"^[0-9A-F]+: ", dump, re.M) is not None
        results.check(not installed, f"{case.image}: no handle carries {guid}", " ".join(dump.split())[:160])

    if case.driver_name:
        fields = find_driver(session, case.driver_name)
        if not results.check(fields is not None, f"{case.image}: drivers lists \"{case.driver_name}\""):
            return
        handle = fields[1]
        if case.driver_version is not None:
            results.check(
                fields[2] == f"{case.driver_version:X}",
                f"{case.image}: drivers lists version 0x{case.driver_version:X}",
                f"got {fields[2]}",
            )
        output = session.run(f"unload -n {handle}")
        match = UNLOAD_RESULT.search(output)
        status = match.group("status") if match else " ".join(output.split())[:120]
        results.check(status == "Success", f"{case.image}: unload -n {handle} reports Success", f"got {status}")
        results.check(
            find_driver_handle(session, case.driver_name) is None,
            f"{case.image}: drivers no longer lists it after unload",
        )


def run_test_app(session: ShellSession, app: str, results: Results, volume: str = "fs0:"):
    """Runs a test application (from `volume`) and turns each line it reports into a check."""
    name = app[: -len(".efi")]
    output = session.run(f"{volume}\\{app}", timeout=60)
    for match in re.finditer(rf"^{re.escape(name)}: (PASS|FAIL) (.*)$", output, re.M):
        results.check(match.group(1) == "PASS", f"{name}: {match.group(2)}")
    results.check(
        re.search(rf"^{re.escape(name)}: done", output, re.M) is not None,
        f"{name}: runs to the end",
        " ".join(output.split())[-160:],
    )


def copy_smoke_images(results: Results, efi_dir: str, test_efi_dir: str, fat_dir: str):
    """Puts the images of IMAGES (from efi_dir) and TEST_APPS (from test_efi_dir) on the FAT folder, a check
    each that it is there; returns the (cases, apps) that are."""
    cases = []
    for case in IMAGES:
        source = os.path.join(efi_dir, case.image)
        if results.check(os.path.isfile(source), f"{case.image}: present in {efi_dir}"):
            shutil.copyfile(source, os.path.join(fat_dir, case.image))
            cases.append(case)
    apps = []
    for app in TEST_APPS:
        source = os.path.join(test_efi_dir, app)
        if results.check(os.path.isfile(source), f"{app}: present in {test_efi_dir}"):
            shutil.copyfile(source, os.path.join(fat_dir, app))
            apps.append(app)
    return cases, apps


def smoke_checks(session: ShellSession, post_file: str, results: Results, cases, apps, volume: str = "fs0:"):
    """In the shell: each image case's checks, then each test application (all on `volume`), a stage each."""
    for case in cases:
        if case.load is None:
            print(f"SKIP  {case.image}: not loaded ({case.skip_reason})")
            continue
        with session.stage(case.image):
            check_image(session, case, post_file, results, volume)
    for app in apps:
        with session.stage(app):
            run_test_app(session, app, results, volume)


def main() -> int:
    parser = test_arguments(__doc__, "firmware-smoke", 120.0, "where the driver images are (default: build/efi)")
    parser.add_argument("--test-efi-dir", help="where the test applications are (default: build/firmware-test)")
    args = parser.parse_args()
    args.efi_dir = args.efi_dir or image_dir(args.arch, "build", "efi")
    args.test_efi_dir = args.test_efi_dir or image_dir(args.arch, "build", "firmware-test")

    results = Results()
    if missing_tools(results, arch=args.arch):
        return 1

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="fw-smoke-", dir=args.out)
    fat_dir, vars_file = shell_disk(work, args.arch)
    post_file = os.path.join(args.out, "post.bin")
    serial_log = os.path.join(args.out, "serial.log")
    if os.path.exists(post_file):
        os.remove(post_file)
    cases, apps = copy_smoke_images(results, args.efi_dir, args.test_efi_dir, fat_dir)

    deadline = time.monotonic() + args.timeout
    session = ShellSession(qemu_command(fat_dir, vars_file, post_file, args.arch), serial_log, deadline)
    try:
        try:
            session.wait_for_shell(args.timeout)
            results.check(True, "OVMF boots to the UEFI shell on FS0:")
            smoke_checks(session, post_file, results, cases, apps)
            with session.stage("shut down"):
                session.send("reset -s")
                results.check(session.wait_exit(30), "firmware shuts down on reset -s")
        except Timeout as error:
            results.check(False, "firmware answers in time", f"{error} (bound {args.timeout:.0f} s)")
    finally:
        close_session(session, os.path.join(args.out, "session.log"))
        shutil.rmtree(work, ignore_errors=True)

    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
