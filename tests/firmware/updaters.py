#!/usr/bin/env python3
"""Firmware test of the updaters: full updates in OVMF against the device models.

Boots OVMF IA32 (or with --arch x64 OVMF X64 and the X64 images) under QEMU with the firmware test build (scripts/build-firmware.sh puts it in
build/firmware-test/updaters): the test platform's I2C bridge driver, both updaters built with their
image bases in RAM, and the UpdaterRunner application. The bridge driver's six I2C handles reach a
host-side bridge process (i2c_bridge, from the host build) over a second UART (I/O port 0x3E8, a QEMU
socket chardev); there the touch controller and EC models answer the transfers. The bridge also
writes the test images into the FAT disk, and the bridge driver places them at the updaters' image
bases.

Checks: the shell loads the driver and both updaters; the six handles come back from the firmware in
bus order 0 to 5 and reach the right devices; a long write and read-back through the link; the
updaters' members return what a good update returns; and, from the bridge's result file once QEMU is
gone, the models' flash equals the images, the EC left flash mode with 0x21, and the link counts.
The POST codes on port 0x80 must match the run.

With --cmos-request only the EC members run (and the touch update with --touch-too), with two QEMU debug ports standing in for the second CMOS
bank that q35 lacks (0x73 reads 0x55, the update request): the update must end with 0x22 and clear the
byte (index 12 selected twice at 0x72, 0x00 written to 0x73).

With --ec-fails-first the EC refuses one data frame of the first EC update: that update shows the fail
screen, reports the error and sends no exit command, leaving the EC in flash mode; a second run of the EC
members then reflashes it and ends flash mode once.

With --lossy SEED the bridge puts a seeded lossy line on the link (frames dropped, damaged, duplicated,
delayed, stray sync bytes, both ways): the result must be the same, and the link's counts of
retransmissions answered from the last response, damaged requests and false starts are printed and must
not be zero.

The texts of the status boxes are read from the console log as the user sees them: start, erasing,
success and the wait text of the EC update, start and success of the touch update, the fail text of a
failed EC update.

Time: the updaters' fixed pauses (about 60 s of firmware time) pass faster than real time because
QEMU counts time by instructions here (-icount), so the run stays short on a busy machine.

Usage (from the repository root):

    python3 tests/firmware/updaters.py --bridge build/host/host/bridge/i2c_bridge
        [--arch ia32|x64] [--efi-dir build/firmware-test/updaters] [--out build/firmware-updaters]
        [--timeout 420] [--screenshot docs/updater-console.png] [--cmos-request] [--ec-fails-first]
        [--touch-too] [--lossy SEED]

Prints one line per check and a final "N passed, N failed" line; exits 0 only when every check
passed. The serial log, the port 0x80 bytes, the shell session, the bridge's log and result stay in
--out.
"""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import (  # noqa: E402  (the shared harness of the firmware tests)
    LOAD_RESULT,
    NO_DISPLAY,
    PROMPT,
    Results,
    ShellSession,
    Timeout,
    close_session,
    firmware_args,
    image_dir,
    missing_tools,
    port80_since,
    shell_disk,
    test_arguments,
)

DRIVERS = ["I2cBridgeDxe.efi", "TouchFirmwareUpdate.efi", "EcFirmwareUpdate.efi"]
RUNNER = "UpdaterRunner.efi"
IMAGES = ["TouchImage.bin", "EcImage.bin"]

# Instructions count time: 2^9 ns of firmware time per instruction, so the firmware's busy waits (the
# updaters' pauses, the bridge driver's wait for a lost response) pass faster than real time, and an idle
# firmware's clock jumps to its next timer (sleep=off). The step trades two costs in QEMU's CPU time: a
# larger one brings more timer interrupts per instruction (at 2^10 ns the boot and the loads cost about half
# as much again), a smaller one more instructions per busy wait (at 2^8 ns the lossy run's lost frames cost
# twice as much). Measured per run (QEMU's CPU seconds, IA32): 2^7 26, 2^8 21, 2^9 22, 2^10 33.
ICOUNT = "shift=9,sleep=off"
# The lossy link's run (--lossy) is mostly the bridge driver waiting out its time-out for each lost or late
# frame (some 40 of them, a minute of firmware time each, spent polling the UART): there 2^10 ns halves
# the instructions of each wait. Measured, all processes' CPU seconds (IA32, the screen drawn on the serial
# line only): lossy run 31 and 37 at 2^10 against 41 and 44 at 2^9; the plain run 27 and 25 against 27
# and 23. Each wait still lasts far longer in QEMU's CPU time than the bridge takes to answer, and an
# answer that misses it only costs a retransmission.
ICOUNT_LOSSY = "shift=10,sleep=off"


def qemu_command(fat_dir, vars_file, post_file, bridge_socket, monitor_socket, cmos_files=None, arch="ia32",
                 picture=True, icount=ICOUNT):
    """picture: with QEMU's display adapter (no window), for a picture of the console; without, the console is
    the serial line alone (smoke.NO_DISPLAY). icount: QEMU's -icount (ICOUNT, ICOUNT_LOSSY)."""
    # q35 has no second CMOS bank: ports 0x72/0x73 read 0xFF. For the run with the EC's request byte
    # set, two debug ports stand in for it: 0x72 records the index writes, 0x73 records the data writes
    # and reads 0x55 (the request) at every index.
    cmos = []
    if cmos_files:
        cmos = [
            "-chardev", f"file,id=cmosindex,path={cmos_files[0]}",
            "-device", "isa-debugcon,iobase=0x72,chardev=cmosindex",
            "-chardev", f"file,id=cmosdata,path={cmos_files[1]}",
            "-device", "isa-debugcon,iobase=0x73,chardev=cmosdata,readback=0x55",
        ]
    return firmware_args(arch, vars_file) + [
        "-icount", icount,
        "-m", "256",
        "-drive", f"format=raw,file=fat:rw:{fat_dir}",
        "-display", "none", *(() if picture else NO_DISPLAY),
        "-serial", "stdio",
        "-monitor", f"unix:{monitor_socket},server=on,wait=off",
        "-net", "none",
        "-chardev", f"file,id=post,path={post_file}",
        "-device", "isa-debugcon,iobase=0x80,chardev=post",
        "-chardev", f"socket,id=bridge,path={bridge_socket}",
        "-device", "isa-serial,chardev=bridge,iobase=0x3e8,irq=5",
    ] + cmos


# The firmware's screen holds its 100 x 31 console, characters of 8 x 19 pixels.
SCREEN_AT_LEAST = (800, 589)


# A binary PPM's header: width, height, maxval.
PPM_HEADER = re.compile(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s")


def ppm_size(ppm: bytes):
    """(width, height) of a binary PPM, or None."""
    fields = PPM_HEADER.match(ppm)
    return (int(fields.group(1)), int(fields.group(2))) if fields else None


def ppm_to_png(ppm: bytes) -> bytes:
    """A binary PPM (P6, maxval 255) as a PNG (colour type 2)."""
    fields = PPM_HEADER.match(ppm)
    if not fields or int(fields.group(3)) != 255:
        raise ValueError("not a P6 PPM with maxval 255")
    width, height = int(fields.group(1)), int(fields.group(2))
    pixels = ppm[fields.end():fields.end() + width * height * 3]
    rows = b"".join(b"\x00" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def screendump(monitor_socket, ppm_path, timeout=10.0) -> bool:
    """Asks QEMU's monitor for a picture of the graphics console; True when the file arrived."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mon:
            mon.settimeout(timeout)
            mon.connect(monitor_socket)
            mon.sendall(f"screendump {ppm_path}\n".encode())
            limit = time.monotonic() + timeout
            while time.monotonic() < limit:
                if os.path.exists(ppm_path) and os.path.getsize(ppm_path) > 0:
                    time.sleep(0.5)  # let QEMU finish writing it
                    return True
                time.sleep(0.1)
    except OSError:
        pass
    return False


def load(session, results, image):
    # -nc: without it the shell, after the image's entry point, connects every handle in the firmware again.
    # These images bind no controller (their entry points install what they offer), so that connect
    # has nothing to do with them; it cost QEMU about 0.8 s of CPU per image.
    output = session.run(f"load -nc fs0:\\{image}", timeout=60)
    match = LOAD_RESULT.search(output)
    status = (match.group("ok") or match.group("err") or "").strip() if match else " ".join(output.split())[:120]
    results.check(status == "Success", f"{image}: load reports Success", f"got {status}")


def runner_lines(output):
    """The lines UpdaterRunner printed, without its prefix."""
    # The status box moves the cursor, so a line may start after the box's text.
    return [m.group(1).strip() for m in re.finditer(r"UpdaterRunner: ([^\n]*)", output)]


def check_buses(results, lines):
    order = next((l for l in lines if l.startswith("I2C handles")), "")
    results.check(
        order == "I2C handles 6, bus order 0 1 2 3 4 5",
        "LocateHandleBuffer returns the six I2C handles in bus order 0..5",
        f"got '{order}'",
    )


# Which device answers behind which handle index: the EC's bus is index 0, the touch controller's 5.
EC_HANDLE, TOUCH_HANDLE = 0, 5


def check_probes(results, lines):
    for index in range(6):
        for address, home in ((0x20, EC_HANDLE), (0x2C, TOUCH_HANDLE)):
            expected = "Success" if index == home else "No Response"
            line = f"handle index {index} probe 0x{address:02X} {expected}"
            results.check(line in lines, line)


# What a good run of each member returns, as UpdaterRunner prints it.
TOUCH_RESULTS = ["UpdateTouchFirmware returned Success"]
EC_RESULTS = [
    "CheckFlashId returned Success",
    "NoOperation returned Success",
    "UpdateEcFirmware returned Success",
]

# What a failed EC update (a data frame refused) returns.
EC_FAILED_RESULTS = [
    "CheckFlashId returned Success",
    "NoOperation returned Success",
    "UpdateEcFirmware returned Device Error",
]

# The texts of the status boxes that a user sees, as they reach the console log.
EC_TEXTS = ["EC update start", "Erasing...", "EC update success", "Wait for EC Ready"]
EC_FAILED_TEXTS = ["EC update start", "Erasing...", "EC update fail!"]
TOUCH_TEXTS = ["Touch FW update start", "Touch FW update success"]

# The data frame the EC refuses with --ec-fails-first: half way through the image.
EC_REFUSED_DATA_FRAME = 1000


def check_texts(results, output, seen, absent, what):
    """The box texts a user sees in the console output of one run."""
    for text in seen:
        results.check(text in output, f"{what}: the console shows \"{text}\"")
    for text in absent:
        results.check(text not in output, f"{what}: the console does not show \"{text}\"")


# The EC's progress bar half way, once the EC's box is up: the moment of the picture.
PICTURE_AFTER = r"Update EC Firmware"
PICTURE_AT = r"ooooo\.\.\.\.\."


def take_picture(session, results, start, timeout, monitor_socket, out_dir, screenshot):
    """Waits for the EC's progress bar half way, then has QEMU draw the console into a PNG."""
    # A run that ends (the prompt comes back) without the bar half way has no picture to give.
    ended = re.escape(PROMPT)
    try:
        box = session.wait_for(f"{PICTURE_AFTER}|{ended}", start, timeout)
        if box.group(0) == PROMPT or session.wait_for(f"{PICTURE_AT}|{ended}", box.end(), timeout).group(0) == PROMPT:
            raise Timeout("the run ended")
    except Timeout:
        results.check(False, "the EC update's progress bar reaches half way")
        return
    ppm = os.path.join(out_dir, "console.ppm")
    if os.path.exists(ppm):
        os.remove(ppm)
    taken = screendump(monitor_socket, ppm)
    size = None
    if taken:
        with open(ppm, "rb") as f:
            picture = f.read()
        size = ppm_size(picture)
        png = ppm_to_png(picture)
        for path in filter(None, (os.path.join(out_dir, "console.png"), screenshot)):
            with open(path, "wb") as f:
                f.write(png)
    results.check(taken, "a picture of the console during the EC update")
    # Without a display adapter QEMU still answers, with a picture of its own text console (640 x 384).
    results.check(size is not None and size[0] >= SCREEN_AT_LEAST[0] and size[1] >= SCREEN_AT_LEAST[1],
                  "the picture is of the firmware's screen (its 100 x 31 console)", f"got {size}")


def run_updates(session, results, options, timeout, picture=None):
    """Runs UpdaterRunner with options and returns its output; picture: the arguments of take_picture
    after the first three, to take one during the EC update."""
    command = f"fs0:\\{RUNNER} {options}"
    start = len(session.text())
    session.send(command)
    echo = session.wait_for(re.escape(command) + r"\n", start, 30)
    if picture:
        take_picture(session, results, echo.end(), timeout, *picture)
    prompt = session.wait_for(re.escape(PROMPT), echo.end(), timeout)
    return session.text()[echo.end():prompt.start()]


def check_scratch(results, lines):
    for expected, what in (
        ("scratch write 302 bytes Success", "a 302-byte write crosses the link"),
        ("scratch read 300 bytes Success, same", "a 300-byte read-back returns what was written"),
        ("absent read No Response, buffer untouched", "a read from an absent address fails and leaves the buffer alone"),
    ):
        results.check(expected in lines, what, f"lines: {lines}")


def check_devices(results, result, ec_only, cmos_request, ec_fails_first):
    """The models' state after the run, from the bridge's result."""
    ec, touch = result["ec"], result["touch"]
    results.check(ec["flash_equals_image"], "EC model: flash equals the 64 KiB image")
    # Without the request byte (q35's missing bank reads 0xFF) the update ends the normal way. A failed
    # update sends no exit command.
    end = 0x22 if cmos_request else 0x21
    results.check(ec["exits"] == [end], f"EC model: flash mode left once, with 0x{end:02X}", f"got {ec['exits']}")
    if ec_fails_first:
        # The planted refusal of a data frame, then the flash commands the EC does not take in flash mode.
        expected = ["wire fault on command 0xB0", "command 0x5A out of order"]
        results.check(ec["refusals"] == expected, "EC model: refused only the planted data frame and, in flash "
                      "mode, the flash commands of the second run", f"got {ec['refusals'][:3]}")
    else:
        results.check(not ec["refusals"], "EC model: refused nothing", f"got {ec['refusals'][:3]}")
    if ec_only:
        results.check(
            touch["flash_commands"] == 0 and touch["resets"] == 0, "touch model: left alone by the EC-only run"
        )
        return
    results.check(touch["firmware_equals_image"], "touch model: firmware equals the image's")
    results.check(touch["config_equals_image"], "touch model: configuration equals the image's")
    results.check(
        touch["lockdown_equals_image"],
        f"touch model: the image's {touch['lockdown_blocks']} lockdown blocks written",
    )
    results.check(touch["config_id"] == "IC05", "touch model: configuration ID IC05", f"got {touch['config_id']}")
    results.check(
        not touch["flash_programming"] and not touch["register_access_mode"],
        "touch model: out of flash programming and register access mode",
    )
    results.check(
        touch["failed_flash_commands"] == 0 and not touch["refusals"],
        "touch model: no flash command failed, nothing refused",
        f"failed {touch['failed_flash_commands']}, refusals {touch['refusals'][:3]}",
    )
    results.check(touch["resets"] == 1, "touch model: reset once", f"got {touch['resets']}")


def main() -> int:
    parser = test_arguments(__doc__, "firmware-updaters", 420.0, "the firmware test build's images (default: "
                            "the architecture's build/firmware-test/updaters)")
    parser.add_argument("--bridge", required=True, help="the i2c_bridge program of the host build")
    parser.add_argument("--screenshot", help="write a PNG of the console during the update here")
    parser.add_argument(
        "--cmos-request", action="store_true",
        help="only the EC members, with the CMOS request byte reading 0x55: the update must end with 0x22",
    )
    parser.add_argument(
        "--ec-fails-first", action="store_true",
        help="the EC refuses a data frame of the first EC update; a second run must recover it",
    )
    parser.add_argument("--touch-too", action="store_true", help="with --cmos-request: the touch update as well")
    parser.add_argument("--lossy", type=int, help="a lossy link with this seed between the firmware and the bridge")
    args = parser.parse_args()
    args.efi_dir = args.efi_dir or os.path.join(image_dir(args.arch, "build", "firmware-test"), "updaters")

    results = Results()
    if missing_tools(results, args.bridge, arch=args.arch):
        return 1

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="fw-updaters-", dir="/tmp")
    fat_dir, vars_file = shell_disk(work, args.arch)
    bridge_socket = os.path.join(work, "bridge.sock")
    monitor_socket = os.path.join(work, "monitor.sock")
    post_file = os.path.join(args.out, "post.bin")
    result_file = os.path.join(args.out, "bridge-result.json")
    cmos_files = (os.path.join(args.out, "cmos-index.bin"), os.path.join(args.out, "cmos-data.bin"))
    for stale in (post_file, result_file) + cmos_files:
        if os.path.exists(stale):
            os.remove(stale)

    for image in DRIVERS + [RUNNER]:
        source = os.path.join(args.efi_dir, image)
        if results.check(os.path.isfile(source), f"{image}: present in {args.efi_dir}"):
            shutil.copyfile(source, os.path.join(fat_dir, image))

    started = time.monotonic()
    deadline = started + args.timeout
    bridge = subprocess.Popen(
        [args.bridge, "--socket", bridge_socket, "--images", fat_dir, "--result", result_file,
         "--log", os.path.join(args.out, "bridge.log"), "--accept-timeout", "60"]
        + (["--lossy", str(args.lossy)] if args.lossy is not None else [])
        + (["--ec-refuse-data", str(EC_REFUSED_DATA_FRAME)] if args.ec_fails_first else []),
        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
    )
    session = None
    try:
        while not os.path.exists(bridge_socket) and bridge.poll() is None and time.monotonic() < started + 20:
            time.sleep(0.05)
        if not results.check(os.path.exists(bridge_socket), "the bridge listens"):
            raise Timeout("no bridge socket")
        for image in IMAGES:
            results.check(os.path.isfile(os.path.join(fat_dir, image)), f"the bridge wrote {image}")

        session = ShellSession(
            qemu_command(fat_dir, vars_file, post_file, bridge_socket, monitor_socket,
                         cmos_files if args.cmos_request else None, args.arch, picture=not args.cmos_request,
                         icount=ICOUNT if args.lossy is None else ICOUNT_LOSSY),
            os.path.join(args.out, "serial.log"), deadline,
        )
        session.wait_for_shell(args.timeout)
        results.check(True, "OVMF boots to the UEFI shell on FS0:")

        with session.stage("load the drivers"):
            for image in DRIVERS:
                load(session, results, image)

        with session.stage("buses and scratch"):
            lines = runner_lines(session.run(f"fs0:\\{RUNNER} -buses -scratch", timeout=60))
        check_buses(results, lines)
        check_probes(results, lines)
        check_scratch(results, lines)
        results.check("done" in lines, f"{RUNNER} -buses -scratch runs to the end", f"lines: {lines}")

        post_before = len(port80_since(post_file, 0))
        if args.ec_fails_first:
            with session.stage("failing EC update"):
                output = run_updates(session, results, "-ec", args.timeout)
            lines = runner_lines(output)
            for line in EC_FAILED_RESULTS:
                results.check(line in lines, f"first EC update: {line}", f"lines: {lines}")
            check_texts(results, output, EC_FAILED_TEXTS, ["EC update success", "Wait for EC Ready"],
                        "failed EC update")
        # The touch updater posts 0x87 when the controller has left flash programming after its reset (its
        # 16-bit write of 0 before the code does not show on the debug port); a good EC update posts nothing.
        touch = not args.cmos_request or args.touch_too
        options = "-touch -ec" if touch else "-ec"
        expected_lines = (TOUCH_RESULTS if touch else []) + EC_RESULTS
        expected_post = b"\x87" if touch else b""
        picture = None if args.cmos_request else (monitor_socket, args.out, args.screenshot)
        with session.stage("touch and EC updates" if touch else "EC update"):
            output = run_updates(session, results, options, args.timeout, picture)
        lines = runner_lines(output)
        for line in expected_lines:
            results.check(line in lines, line, f"lines: {lines}")
        results.check("done" in lines, f"{RUNNER} {options} runs to the end", f"lines: {lines}")
        check_texts(results, output, EC_TEXTS + (TOUCH_TEXTS if touch else []), ["update fail!"], "good updates")
        time.sleep(0.2)
        post = port80_since(post_file, post_before)
        results.check(
            post == expected_post,
            f"port 0x80 bytes during the updates {expected_post.hex() or '(none)'}",
            f"got {post.hex() or '(none)'}",
        )
        if args.cmos_request:
            # The request byte read (index 12, then a read of 0x73), then cleared (index 12, 0x00).
            index, data = (port80_since(path, 0) for path in cmos_files)
            results.check(index == b"\x0c\x0c", "CMOS index 12 selected twice at port 0x72", f"got {index.hex()}")
            results.check(data == b"\x00", "CMOS request byte cleared: 0x00 written to port 0x73", f"got {data.hex()}")

        with session.stage("shut down"):
            session.send("reset -s")
            results.check(session.wait_exit(30), "firmware shuts down on reset -s")
    except Timeout as error:
        results.check(False, "firmware answers in time", f"{error} (bound {args.timeout:.0f} s)")
    finally:
        if session is not None:
            close_session(session, os.path.join(args.out, "session.log"))
        try:
            bridge.wait(timeout=15)
        except subprocess.TimeoutExpired:
            bridge.kill()
            bridge.wait()
        shutil.rmtree(work, ignore_errors=True)

    result = None
    try:
        with open(result_file) as f:
            result = json.load(f)
    except (OSError, ValueError) as error:
        results.check(False, "the bridge wrote its result", str(error))
    if result is not None:
        link = result["link"]
        results.check(link["hellos"] == 1, "the bridge driver greeted the bridge once", f"got {link['hellos']}")
        if args.lossy is None:
            results.check(
                link["bad_frames"] == 0 and link["bad_requests"] == 0,
                "no damaged or refused frame on the link",
                f"bad frames {link['bad_frames']}, refused {link['bad_requests']}",
            )
        else:
            results.check(link["bad_requests"] == 0, "no intact request refused", f"got {link['bad_requests']}")
            for count, what in (("replays", "retransmissions answered from the last response"),
                                ("bad_frames", "damaged requests refused"), ("resyncs", "false starts passed over")):
                results.check(link[count] > 0, f"lossy link: {what}", f"got {link[count]}")
            lossy = result["lossy"]
            for direction in ("requests", "responses"):
                counts = lossy[direction]
                print(f"INFO  lossy link, {direction}: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
            print(f"INFO  link counts: replays {link['replays']}, bad frames {link['bad_frames']}, "
                  f"resyncs {link['resyncs']}, skipped bytes {link['skipped_bytes']}, abandoned {link['abandoned']}")
        configures = {bus["index"]: bus["configure"] for bus in result["buses"] if bus["configure"]}
        results.check(
            configures == {0: [1]},
            "the EC updater configured the EC's bus (index 0) once, with 1, and no other bus",
            f"got {configures}",
        )
        check_devices(results, result, args.cmos_request and not args.touch_too, args.cmos_request,
                      args.ec_fails_first)
        print(f"INFO  link: {link['requests']} requests, {link['replays']} retransmissions")

    print(f"INFO  run time {time.monotonic() - started:.1f} s")
    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
