#!/usr/bin/env python3
"""Firmware test of the Ethernet driver: DHCP, ping and TFTP in OVMF through the emulated adapter.

Boots OVMF IA32 (or with --arch x64 OVMF X64 and the X64 image) under QEMU with an xHCI controller and a usb-redir device whose other end is the adapter
emulator (tarn_emulator, from the host build): the same adapter model as the host tests, with a
user-mode network (libslirp: DHCP server, TFTP server rooted at a test folder, nothing leaves the
machine) on its cable. The firmware's own USB stack enumerates the adapter and its own network stack runs
on top of Tarn.

The shell (startup.nsh only changes to FS0:; the test types the commands and reads their output):
  run 1: `load Tarn.efi` (the shell's load connects every handle, so Tarn binds the adapter and the
         firmware's network stack binds Tarn's child); `ifconfig -s eth0 dhcp`; the lease
         (`ifconfig -l eth0`); `ping` of the gateway 10.0.2.2; `tftp` of a random file of 1 MiB + 1000
         bytes into the FAT folder; `disconnect` of the adapter's USB handle; `unload` of the driver.
  run 2: load Tarn.efi again and `connect -r` (the whole network stack on Tarn's child); the adapter's
         handle disconnected and connected again (`connect -r`); DHCP again, the lease, a second download.
  --cable: in run 1 after the ping, the emulator pulls the adapter's cable and plugs it back (signals):
         `ifconfig -l eth0` shows the medium gone and then present with a lease, the stack asks the DHCP
         server again after the plug (the emulator counts its messages), two ping replies.
Checks: the lease in 10.0.2.0/24, ping replies, both downloaded files byte for byte against the original
(read from the FAT folder after QEMU has gone), the driver's child and binding gone after the disconnect
and unload, the stack bound again after the reconnect, and from the emulator's result: no protocol error,
no frame refused by the adapter, QEMU closed the connection.

Usage (from the repository root):

    python3 tests/firmware/tarn.py --emulator build/host/host/emulator/tarn_emulator
        [--arch ia32|x64] [--efi-dir build/efi] [--out build/firmware-tarn] [--timeout 300]
        [--idle empty|nak|nak:MS] [--run-one-only] [--cable]

Prints one line per check and a final "N passed, N failed" line; exits 0 only when every check passed.
The serial log, the shell session, the emulator's log and result stay in --out.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stages import Bound  # noqa: E402
from smoke import (  # noqa: E402  (the shared harness of the firmware tests)
    LOAD_RESULT,
    NO_DISPLAY,
    UNLOAD_RESULT,
    Results,
    ShellSession,
    Timeout,
    add_emulator_arguments,
    close_session,
    copy_smoke_images,
    find_driver_handle,
    firmware_args,
    image_dir,
    missing_tools,
    shell_disk,
    smoke_checks,
    test_arguments,
)

DRIVER = "Tarn.efi"
SMOKE_VOLUME = "fs1:"  # the second disk (qemu_command's second_disk)
DRIVER_NAME = "Velmar Tarn Ethernet Driver 2.0.0_20130923"
REMOTE_FILE = "payload.bin"
FILE_SIZE = 1024 * 1024 + 1000
BLOCK_SIZE = 1428  # the largest TFTP block that fits one 1500-byte frame with the network's headers
GATEWAY = "10.0.2.2"
LEASE = re.compile(r"ipv4 address\s*:\s*(10\.0\.2\.\d+)")
PING_STAT = re.compile(r"(\d+) packets transmitted, (\d+) received")
# Seconds between two looks at the lease (`ifconfig -l`, a quick command): the lease comes some seconds
# after the request, on the guest's own timers.
LEASE_POLL = 0.25
TFTP_FAILED = re.compile(r"Unable to [^\n]*|No network interface card found|not found", re.I)


def qemu_command(fat_dir, vars_file, usb_socket, nic=None, arch="ia32", post_file=None, second_disk=None):
    """OVMF (IA32 or X64) with the emulated adapter on xHCI; nic: extra QEMU network arguments (benchmark);
    post_file: where the bytes written to port 0x80 go (none recorded without); second_disk: a folder the
    firmware sees as a second FAT disk (FS1:)."""
    post = ["-chardev", f"file,id=post,path={post_file}",
            "-device", "isa-debugcon,iobase=0x80,chardev=post"] if post_file else []
    second = ["-drive", f"format=raw,file=fat:rw:{second_disk}"] if second_disk else []
    return firmware_args(arch, vars_file) + [
        "-m", "256",
        "-drive", f"format=raw,file=fat:rw:{fat_dir}",
    ] + second + [
        "-nographic", *NO_DISPLAY, "-serial", "mon:stdio",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", f"socket,id=ur0,path={usb_socket}",
        "-device", "usb-redir,chardev=ur0,bus=xhci.0",
    ] + post + (nic or ["-net", "none"])


def start_emulator(emulator, work, out, tftp_dir, idle, tag="", boot_file=None, trace=None):
    """Starts the emulator and waits for its socket; returns (process, socket, result file). boot_file: the
    file its DHCP server offers for a network boot; trace: a file for its transfer trace."""
    usb_socket = os.path.join(work, f"usb{tag}.sock")
    result_file = os.path.join(out, f"emulator{tag}-result.json")
    if os.path.exists(result_file):
        os.remove(result_file)
    process = subprocess.Popen(
        [emulator, "--socket", usb_socket, "--tftp", tftp_dir, "--result", result_file,
         "--log", os.path.join(out, f"emulator{tag}.log"), "--accept-timeout", "60", "--idle", idle]
        + (["--boot-file", boot_file] if boot_file else []) + (["--trace", trace] if trace else []),
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(out, f"emulator{tag}.stderr"), "wb"),
    )
    limit = time.monotonic() + 20
    while not os.path.exists(usb_socket) and process.poll() is None and time.monotonic() < limit:
        time.sleep(0.05)
    return process, usb_socket, result_file


def stop_emulator(process):
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def usb_handle(session):
    """The shell handle of the adapter (the one USB I/O handle with a USB device path)."""
    for line in session.run("dh -p UsbIo").splitlines():
        match = re.match(r"\s*([0-9A-Fa-f]+): .*USB\(", line)
        if match:
            return match.group(1)
    return None


# Tarn's own GUID on its child, next to the Simple Network protocol (the PXE driver's children carry a
# Simple Network protocol of their own).
TARN_CHILD_GUID = "27E5D3B6-7839-47C2-8618-5D2190729BC7"


def snp_handles(session):
    """Tarn's children: the Simple Network handles that carry the driver's GUID."""
    return re.findall(r"^\s*([0-9A-Fa-f]+): .*" + TARN_CHILD_GUID, session.run("dh -p SimpleNetwork"), re.M)


def stack_bound(session):
    dump = session.run("dh -p SimpleNetwork")
    child = next((l for l in dump.splitlines() if TARN_CHILD_GUID in l), "")
    return all(name in child for name in ("ManagedNetworkServiceBinding", "ARPServiceBinding", "IPv4Config2",
                                          "UDPv4ServiceBinding", "MTFTPv4ServiceBinding"))


def load(session, results, what):
    with session.stage("load"):
        output = session.run(f"load fs0:\\{DRIVER}", timeout=120)
    match = LOAD_RESULT.search(output)
    status = (match.group("ok") or match.group("err") or "").strip() if match else " ".join(output.split())[:120]
    return results.check(status == "Success", f"{what}: load {DRIVER} reports Success", f"got {status}")


def lease(session, results, what, timeout=60):
    """Asks for DHCP and waits for the lease (timeout: seconds of QEMU's time); returns the address or None."""
    started = time.monotonic()
    address = None
    with session.stage("DHCP lease"):
        session.run("ifconfig -s eth0 dhcp", timeout=60)
        bound = Bound(session.clock, timeout)
        while not bound.exceeded():
            match = LEASE.search(session.run("ifconfig -l eth0", timeout=60))
            if match and match.group(1) != "10.0.2.0":
                address = match.group(1)
                break
            time.sleep(LEASE_POLL)
    results.check(address is not None, f"{what}: DHCP lease in 10.0.2.0/24", "no address after DHCP")
    if address:
        print(f"INFO  {what}: leased {address} after {time.monotonic() - started:.1f} s")
    return address


def ping(session, results, what, count=4):
    with session.stage("ping"):
        output = session.run(f"ping -n {count} {GATEWAY}", timeout=60)
    match = PING_STAT.search(output)
    received = int(match.group(2)) if match else 0
    results.check(
        match is not None and int(match.group(1)) == count and received == count,
        f"{what}: {count} echo replies from {GATEWAY}", " ".join(output.split())[-160:],
    )


MEDIA_STATE = re.compile(r"Media State\s*:\s*(Media present|Media disconnected|Media state unknown)")
CABLE_PLUGGED = re.compile(r"cable plugged back after (\d+) DHCP client messages")


def media_state(session):
    """The media state `ifconfig -l eth0` shows, and the lease it shows (or None)."""
    output = session.run("ifconfig -l eth0", timeout=60)
    state, address = MEDIA_STATE.search(output), LEASE.search(output)
    return (state.group(1) if state else None,
            address.group(1) if address and address.group(1) != "10.0.2.0" else None)


def cable(session, results, emulator, timeout=60):
    """The cable pulled after the lease and plugged back: the firmware shows the medium gone, and back;
    the network stack then asks for its address again (DHCP client messages after the plug, counted by
    the emulator: see cable_dhcp) and the gateway answers pings."""
    what = "cable"
    results.check(media_state(session)[0] == "Media present", f"{what}: ifconfig shows the medium present")
    with session.stage("cable pulled"):
        emulator.send_signal(signal.SIGUSR1)
        bound, state = Bound(session.clock, timeout), None
        while not bound.exceeded() and state != "Media disconnected":
            time.sleep(0.5)
            state = media_state(session)[0]
    results.check(state == "Media disconnected", f"{what}: ifconfig shows the medium gone once pulled",
                  f"media state {state}")
    with session.stage("cable plugged back"):
        emulator.send_signal(signal.SIGUSR2)
        bound, state, address = Bound(session.clock, timeout), None, None
        while not bound.exceeded() and (state != "Media present" or address is None):
            time.sleep(LEASE_POLL)
            state, address = media_state(session)
    results.check(state == "Media present" and address is not None,
                  f"{what}: the medium present again with a lease", f"media state {state}, address {address}")
    ping(session, results, what, count=2)


def cable_dhcp(results, log_file, result):
    """Checks that the stack asked for its address again after the plug (from the emulator's log and
    result)."""
    with open(log_file, errors="replace") as f:
        plugged = CABLE_PLUGGED.findall(f.read())
    before = int(plugged[-1]) if plugged else None
    after = result["wire"].get("dhcp_requests", 0) if result else 0
    results.check(before is not None and after > before, "cable: DHCP asked again after the plug",
                  f"{before} DHCP client messages before the plug, {after} at the end")


def download(session, results, what, local):
    started = time.monotonic()
    with session.stage("TFTP download"):
        output = session.run(f"tftp -s {BLOCK_SIZE} {GATEWAY} {REMOTE_FILE} fs0:\\{local}", timeout=240)
    seconds = time.monotonic() - started
    failure = TFTP_FAILED.search(output)
    results.check(failure is None, f"{what}: tftp of {FILE_SIZE} bytes reports no error",
                  failure.group(0) if failure else "")
    print(f"INFO  {what}: download took {seconds:.1f} s ({FILE_SIZE / seconds / 1024:.0f} KiB/s)")
    return seconds


def unload(session, results, what):
    with session.stage("unload"):
        handle = find_driver_handle(session, DRIVER_NAME)
        if not results.check(handle is not None, f"{what}: drivers lists \"{DRIVER_NAME}\""):
            return
        output = session.run(f"unload -n {handle}", timeout=60)
    match = UNLOAD_RESULT.search(output)
    status = match.group("status") if match else " ".join(output.split())[:120]
    results.check(status == "Success", f"{what}: unload -n {handle} reports Success", f"got {status}")
    results.check(find_driver_handle(session, DRIVER_NAME) is None, f"{what}: drivers no longer lists it")


def run_one(session, results, device, emulator=None):
    """Run 1: load (connects all), DHCP, lease, ping, (with emulator: the cable pulled and plugged back),
    download, disconnect, unload."""
    what = "run 1"
    load(session, results, what)
    results.check(len(snp_handles(session)) == 1, f"{what}: one Simple Network child after the load")
    lease(session, results, what)
    ping(session, results, what)
    if emulator is not None:
        cable(session, results, emulator)
    download(session, results, what, "run1.bin")
    session.run(f"disconnect {device}", timeout=60)
    results.check(not snp_handles(session), f"{what}: no Simple Network child after disconnect {device}")
    unload(session, results, what)


def run_two(session, results, device):
    """Run 2: load, connect -r, adapter disconnected and reconnected, DHCP again, download again."""
    what = "run 2"
    load(session, results, what)
    with session.stage("connect -r"):
        session.run("connect -r", timeout=120)
    results.check(len(snp_handles(session)) == 1, f"{what}: one Simple Network child after connect -r")
    results.check(stack_bound(session), f"{what}: the network stack bound on the child (MNP, ARP, IPv4, UDP, TFTP)")
    session.run(f"disconnect {device}", timeout=60)
    results.check(not snp_handles(session), f"{what}: the child gone after disconnect {device}")
    with session.stage(f"connect -r {device}"):
        session.run(f"connect -r {device}", timeout=120)
    results.check(len(snp_handles(session)) == 1, f"{what}: the child back after connect -r {device}")
    results.check(stack_bound(session), f"{what}: the network stack bound again")
    lease(session, results, what)
    ping(session, results, what, count=2)
    download(session, results, what, "run2.bin")
    session.run(f"disconnect {device}", timeout=60)
    unload(session, results, what)


def flush_downloads(session):
    """Writes to FS0: after the downloads, so that they reach the host folder whole."""
    # Seen here: without a later write to the disk, the tail of the last file written (about 50 KB)
    # never reached the host folder behind QEMU's FAT disk; later writes bring it through (in OVMF X64
    # a small one was not enough when run 1's file was the last: a copy of the driver is).
    session.run("echo done > fs0:\\done.txt")
    session.run(f"cp fs0:\\{DRIVER} fs0:\\flush.bin")


def check_downloads(results, fat_dir, names, payload, out):
    """Checks each downloaded file (in the FAT folder, once QEMU has ended) against the payload byte for
    byte; a file that differs is kept in `out` with the payload."""
    for local in names:
        path = os.path.join(fat_dir, local)
        data = open(path, "rb").read() if os.path.exists(path) else b""
        if data != payload and os.path.exists(path):
            shutil.copyfile(path, os.path.join(out, local))
            with open(os.path.join(out, REMOTE_FILE), "wb") as f:
                f.write(payload)
        results.check(data == payload, f"{local}: the downloaded file equals the original byte for byte",
                      f"{len(data)} bytes, first difference at "
                      f"{next((i for i, (a, b) in enumerate(zip(data, payload)) if a != b), min(len(data), FILE_SIZE))}")


def check_emulator(results, result_file):
    try:
        with open(result_file) as f:
            result = json.load(f)
    except (OSError, ValueError) as error:
        results.check(False, "the emulator wrote its result", str(error))
        return None
    results.check(result["connected"] and result["closed_by_peer"], "the emulator served QEMU until QEMU closed")
    results.check(
        result["protocol_errors"] == 0, "the emulator saw no protocol error",
        f"{result['protocol_errors']}: {result['errors'][:3]} {result['adapter']['violations'][:3]}"
        f" {result['adapter']['tx_refusals'][:3]} {result['wire']['guest_error_lines'][:3]}",
    )
    results.check(result["adapter"]["configuration"] in (0, 1) and result["usbredir"]["set_configurations"] >= 1,
                  "the firmware configured the adapter")
    u, w = result["usbredir"], result["wire"]
    print(f"INFO  usbredir: {u['control']} control ({u['vendor']} vendor), {u['bulk_out']} bulk out, "
          f"{u['bulk_in']} bulk in ({u['bulk_in_empty']} empty, {u['bulk_in_waited']} waited, "
          f"{u['cancelled']} cancelled, {u.get('resent', 0)} sent again after a crossing cancel), {u['resets']} resets")
    print(f"INFO  wire: {w['to_network']} frames out, {w['from_network']} in, {w['taken_by_adapter']} taken; "
          f"adapter overruns {result['adapter']['overruns']}")
    return result


def main() -> int:
    parser = test_arguments(__doc__, "firmware-tarn", 300.0, "where Tarn.efi is (default: the architecture's build/efi)")
    add_emulator_arguments(parser)
    parser.add_argument("--run-one-only", action="store_true",
                        help="run 1 only (load, lease, ping, download, disconnect, unload): the short run")
    parser.add_argument("--smoke", action="store_true",
                        help="first, in the same boot, the checks of smoke.py: each driver image loads as it should "
                             "(the updaters find no I2C here), and the test applications pass")
    parser.add_argument("--test-efi-dir", help="with --smoke: where the test applications are (default: the "
                        "architecture's build/firmware-test)")
    parser.add_argument("--cable", action="store_true",
                        help="in run 1, after the ping: the adapter's cable pulled and plugged back (the medium "
                             "shown gone and back, DHCP asked again, ping)")
    args = parser.parse_args()
    args.efi_dir = args.efi_dir or image_dir(args.arch, "build", "efi")
    args.test_efi_dir = args.test_efi_dir or image_dir(args.arch, "build", "firmware-test")

    results = Results()
    if missing_tools(results, args.emulator, arch=args.arch):
        return 1

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="fw-tarn-", dir="/tmp")
    fat_dir, vars_file = shell_disk(work, args.arch)
    tftp_dir = os.path.join(work, "tftp")
    os.makedirs(tftp_dir)
    payload = os.urandom(FILE_SIZE)
    with open(os.path.join(tftp_dir, REMOTE_FILE), "wb") as f:
        f.write(payload)
    # The smoke checks' images are on a disk of their own: with them on the disk the downloads go to, the
    # tail of run 1's file (from byte 1024000 on) did not reach the host folder, twice in two runs, despite
    # the writes after it (see "shut down").
    post_file = smoke_dir = None
    if args.smoke:
        post_file = os.path.join(args.out, "post.bin")
        if os.path.exists(post_file):
            os.remove(post_file)
        smoke_dir = os.path.join(work, "smoke")
        os.makedirs(smoke_dir)
        smoke_cases, smoke_apps = copy_smoke_images(results, args.efi_dir, args.test_efi_dir, smoke_dir)
    source = os.path.join(args.efi_dir, DRIVER)
    if results.check(os.path.isfile(source), f"{DRIVER}: present in {args.efi_dir}"):
        shutil.copyfile(source, os.path.join(fat_dir, DRIVER))

    started = time.monotonic()
    emulator, usb_socket, result_file = start_emulator(args.emulator, work, args.out, tftp_dir, args.idle)
    session = None
    try:
        if not results.check(os.path.exists(usb_socket), "the emulator listens"):
            raise Timeout("no emulator socket")
        session = ShellSession(qemu_command(fat_dir, vars_file, usb_socket, arch=args.arch, post_file=post_file,
                                            second_disk=smoke_dir),
                               os.path.join(args.out, "serial.log"), started + args.timeout)
        session.wait_for_shell(args.timeout)
        results.check(True, "OVMF boots to the UEFI shell on FS0:")
        if args.smoke:
            with session.stage("smoke"):
                listing = session.run(f"ls {SMOKE_VOLUME}\\")
                if results.check(all(case.image in listing for case in smoke_cases),
                                 f"the smoke checks' images are on {SMOKE_VOLUME}", " ".join(listing.split())[:160]):
                    smoke_checks(session, post_file, results, smoke_cases, smoke_apps, SMOKE_VOLUME)
        device = usb_handle(session)
        if not results.check(device is not None, "the firmware enumerated the adapter (a USB I/O handle)"):
            raise Timeout("no adapter")
        with session.stage("run 1"):
            run_one(session, results, device, emulator if args.cable else None)
        if not args.run_one_only:
            with session.stage("run 2"):
                run_two(session, results, device)
        with session.stage("shut down"):
            flush_downloads(session)
            session.send("reset -s")
            results.check(session.wait_exit(30), "firmware shuts down on reset -s")
    except Timeout as error:
        results.check(False, "firmware answers in time", f"{error} (bound {args.timeout:.0f} s)")
    finally:
        if session is not None:
            close_session(session, os.path.join(args.out, "session.log"))
        stop_emulator(emulator)

    check_downloads(results, fat_dir, ("run1.bin",) if args.run_one_only else ("run1.bin", "run2.bin"), payload,
                    args.out)
    result = check_emulator(results, result_file)
    if args.cable:
        cable_dhcp(results, os.path.join(args.out, "emulator.log"), result)
    shutil.rmtree(work, ignore_errors=True)
    print(f"INFO  run time {time.monotonic() - started:.1f} s")
    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
