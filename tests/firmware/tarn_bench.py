#!/usr/bin/env python3
"""Benchmark (prints figures, asserts nothing): TFTP download time through Tarn against virtio-net.

One QEMU (OVMF IA32) with two network interfaces on two separate user-mode networks that serve the same
random file from the same folder: the emulated adapter driven by Tarn (tarn_emulator, libslirp) and a
virtio-net-pci device driven by the firmware's own VirtioNetDxe on QEMU's user network (slirp, restricted).
Both get a DHCP lease (asked for together; the script prints how long each interface took to its first lease,
polling `ifconfig -l`, so each figure is good to about the length of one poll); then the shell's `tftp`
downloads the file through each interface in turn, --rounds times, and the script prints each time, the
medians and their ratio. On a busy machine QEMU waits for a CPU part of the time, so each download also gets
QEMU's own time (wall-clock time less the time its busiest thread waited for a CPU, as the firmware tests
bound their waits), the CPU time QEMU and the emulator used and the time the emulator waited for a CPU (time a
chip never loses, on the driver's side of the ratio; the emulator runs at a raised priority where the user may
raise it), and the ratio is given on QEMU's own time too, for the whole command and for the transfer alone (up
to the last block, without the file's write to the FAT disk, which is the same file on the same disk on both
sides).

Usage (from the repository root):

    python3 tests/firmware/tarn_bench.py --emulator build/nosan/host/emulator/tarn_emulator
        [--efi-dir build/efi] [--rounds 3] [--size 1049576] [--idle empty|nak|nak:MS]

The emulator should come from a build without the sanitizers (`-DHOST_SANITIZE=OFF`, as scripts/bench.sh
builds it): it stands in for hardware, and with the sanitizers it spends about ten times as long on each
USB transfer.

With --idle nak (a chip that NAKs an idle read without end) the firmware may hang inside a read the stack
makes from its poll timer; the script then reports how far it came.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smoke import PROMPT, REPO_ROOT, ShellSession, Timeout, idle_answer, shell_disk  # noqa: E402
from stages import ProcessClock, Span  # noqa: E402
from tarn import (  # noqa: E402
    BLOCK_SIZE, DRIVER, GATEWAY, LEASE, REMOTE_FILE, TFTP_FAILED, qemu_command, start_emulator, stop_emulator,
)

TARN_MAC = "02:5A:7E:10:33:C4"
VIRTIO_MAC = "52:54:00:12:34:56"


def interfaces(session):
    """{MAC in upper case: (interface name, IPv4 address or None)} from `ifconfig -l`."""
    found = {}
    for block in re.split(r"\nname\s*:\s*", "\n" + session.run("ifconfig -l", timeout=60))[1:]:
        name = block.split()[0]
        mac = re.search(r"mac addr\s*:\s*([0-9A-Fa-f:]+)", block)
        address = LEASE.search(block)
        if mac:
            found[mac.group(1).upper()] = (name, address.group(1) if address and address.group(1) != "10.0.2.0" else None)
    return found


def timed(session, command, timeout=60):
    t0 = time.monotonic()
    session.run(command, timeout=timeout)
    return time.monotonic() - t0


def download(session, command):
    """Runs a `tftp` command; returns its output and (wall, CPU, waited) seconds of the transfer alone: from
    the command to the end of the progress line, which the shell ends when the last block is in, before it
    writes the file to the disk."""
    start = len(session.text())
    span = Span(session.clock)
    session.send(command)
    what = f"'{command}' did not finish"
    echo = session.wait_for(re.escape(command) + r"\n", start, 300, what)
    end = session.wait_for(r" Kb\n|" + re.escape(PROMPT), echo.end(), 300, what)
    transfer = span.measure()
    prompt = session.wait_for(re.escape(PROMPT), end.start(), 300, what)
    return session.text()[echo.end():prompt.start()], transfer


EMULATOR_NICE = -10
KINDS = {"00": "register write", "80": "register read", "82": "bulk-in", "03": "bulk-out"}


def block_figures(trace_file):
    """Lines of figures per TFTP block through Tarn from the emulator's transfer trace: the downloads are the
    runs of frames sent with less than a second between two of them."""
    events = []
    with open(trace_file) as f:
        for line in f:
            t, way, endpoint, length, _ = line.split()
            events.append((int(t), way, endpoint, int(length)))
    sent = [i for i, e in enumerate(events) if e[1] == ">" and e[2] == "03"]
    runs, run = [], sent[:1]
    for i in sent[1:]:
        if events[i][0] - events[run[-1]][0] > 1_000_000:
            runs.append(run)
            run = []
        run.append(i)
    runs = [r for r in runs + [run] if len(r) > 100]
    if not runs:
        return ["no download in the emulator's trace"]
    cycles, counts, service, gaps = [], {}, {}, {}
    for r in runs:
        cycles += [events[b][0] - events[a][0] for a, b in zip(r, r[1:])]
        asked, last = {}, None
        for t, way, endpoint, length in events[r[0]:r[-1]]:
            kind = KINDS.get(endpoint, endpoint)
            if way == ">":
                counts[kind] = counts.get(kind, 0) + 1
                asked[endpoint] = t
                if last:
                    gaps.setdefault((last[1], kind), []).append(t - last[0])
            else:
                if endpoint in asked:
                    service.setdefault(kind, []).append(t - asked.pop(endpoint))
                if kind == "bulk-in" and length == 0:
                    counts["empty"] = counts.get("empty", 0) + 1
                last = (t, kind)
    blocks = len(cycles)
    slow = [c for c in cycles if c > 2000]
    lines = [f"per TFTP block through Tarn ({blocks} blocks, emulator trace): "
             + ", ".join(f"{counts.get(k, 0) / blocks:.2f} {k}s" for k in ("register write", "bulk-in", "bulk-out"))
             + f" ({counts.get('empty', 0)} bulk-in reads empty in all)",
             f"  block time: median {statistics.median(cycles) / 1000:.2f} ms, mean {statistics.mean(cycles) / 1000:.2f} ms; "
             f"{len(slow) * 100 / blocks:.0f} % of the blocks took over 2 ms, {sum(slow) * 100 / sum(cycles):.0f} % of the time",
             "  the chip (emulator) per transfer, median: "
             + ", ".join(f"{k} {statistics.median(v):.0f} us" for k, v in sorted(service.items()) if len(v) > blocks // 2),
             "  the firmware with QEMU's xHCI and usbredir, from an answer to the next request, median (mean): "
             + ", ".join(f"{a} -> {b} {statistics.median(v):.0f} us ({statistics.mean(v):.0f})"
                         for (a, b), v in sorted(gaps.items(), key=lambda kv: -len(kv[1])) if len(v) > blocks // 2)]
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--efi-dir", default=os.path.join(REPO_ROOT, "build", "efi"))
    parser.add_argument("--out", default=os.path.join(REPO_ROOT, "build", "bench-tarn"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", type=int, default=1024 * 1024 + 1000)
    parser.add_argument("--idle", default="empty", type=idle_answer,
                        help="the chip's answer to an idle bulk-in read: empty, nak, or nak:MS")
    parser.add_argument("--timeout", type=float, default=900.0)
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-tarn-", dir="/tmp")
    fat_dir, vars_file = shell_disk(work, "ia32")
    tftp_dir = os.path.join(work, "tftp")
    os.makedirs(tftp_dir)
    with open(os.path.join(tftp_dir, REMOTE_FILE), "wb") as f:
        f.write(os.urandom(args.size))
    shutil.copyfile(os.path.join(args.efi_dir, DRIVER), os.path.join(fat_dir, DRIVER))

    started = time.monotonic()
    trace_file = os.path.join(args.out, "emulator-bench-trace.txt")
    emulator, usb_socket, _ = start_emulator(args.emulator, work, args.out, tftp_dir, args.idle, "-bench",
                                             trace=trace_file)
    # The emulator stands in for a chip, which answers a transfer without waiting for a host CPU; on a busy
    # machine it would otherwise wait for one on every transfer, at Tarn's cost alone. It uses little CPU.
    try:
        os.setpriority(os.PRIO_PROCESS, emulator.pid, EMULATOR_NICE)
        print(f"emulator at nice {EMULATOR_NICE}")
    except OSError as error:
        print(f"emulator at the default priority ({error.strerror} raising it to nice {EMULATOR_NICE})")
    # QEMU's user network, restricted like the emulator's; no option ROM, so the firmware's own virtio
    # driver runs the device.
    nic = ["-netdev", f"user,id=n0,restrict=on,net=10.0.2.0/24,tftp={tftp_dir}",
           "-device", f"virtio-net-pci,netdev=n0,mac={VIRTIO_MAC.lower()},romfile=",
           # No network boot attempts before the shell: only the disk has a boot index, so the firmware
           # tries the disk and then starts the shell.
           "-global", "ide-hd.bootindex=0",
           "-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=n",
           "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=n"]
    session = ShellSession(qemu_command(fat_dir, vars_file, usb_socket, nic), os.path.join(args.out, "serial.log"),
                           started + args.timeout)
    times = {"tarn": [], "virtio-net": []}
    own_times = {"tarn": [], "virtio-net": []}
    transfer_times = {"tarn": [], "virtio-net": []}
    emulator_clock = ProcessClock(emulator.pid)
    status = 0
    try:
        session.wait_for_shell(120)
        idle_before = timed(session, "echo idle")
        session.run(f"load fs0:\\{DRIVER}", timeout=300)
        names = {}
        asked = {}
        for mac, label in ((TARN_MAC, "tarn"), (VIRTIO_MAC, "virtio-net")):
            found = interfaces(session)
            if mac not in found:
                raise Timeout(f"no interface with MAC {mac}: {found}")
            names[label] = found[mac][0]
            session.run(f"ifconfig -s {names[label]} dhcp", timeout=60)
            asked[mac] = time.monotonic()
        leased = {}
        limit = time.monotonic() + 60
        while time.monotonic() < limit and len(leased) < 2:
            found = interfaces(session)
            for mac in (TARN_MAC, VIRTIO_MAC):
                if found.get(mac, (None, None))[1] and mac not in leased:
                    leased[mac] = time.monotonic() - asked[mac]
            time.sleep(0.2)
        lease_times = {label: leased.get(mac) for mac, label in ((TARN_MAC, "tarn"), (VIRTIO_MAC, "virtio-net"))}
        print("first lease after 'ifconfig -s ... dhcp': "
              + ", ".join(f"{label} {f'{t:.1f} s' if t is not None else 'none within 60 s'}"
                          for label, t in lease_times.items()))
        if lease_times["tarn"] and lease_times["virtio-net"]:
            print(f"first lease ratio Tarn/virtio-net {lease_times['tarn'] / lease_times['virtio-net']:.2f}")
        print(f"shell command 'echo idle': {idle_before:.2f} s before Tarn was loaded, "
              f"{timed(session, 'echo idle'):.2f} s with both interfaces leased and idle")
        for round_ in range(args.rounds):
            for label in ("tarn", "virtio-net"):
                span, emulator_span = Span(session.clock), Span(emulator_clock)
                output, transfer = download(session, f"tftp -i {names[label]} -s {BLOCK_SIZE} {GATEWAY} "
                                            f"{REMOTE_FILE} fs0:\\{label}.bin")
                seconds, cpu, waited = span.measure()
                _, emulator_cpu, emulator_waited = emulator_span.measure()
                failed = TFTP_FAILED.search(output)
                print(f"round {round_ + 1} {label:10s} ({names[label]}): {seconds:6.2f} s wall, "
                      f"{seconds - waited:6.2f} s QEMU's own (QEMU CPU {cpu:.2f} s, emulator CPU {emulator_cpu:.2f} s, "
                      f"emulator waited {emulator_waited:.2f} s for a CPU), "
                      f"transfer {transfer[0]:.2f} s wall, {transfer[0] - transfer[2]:.2f} s QEMU's own"
                      + (f"  FAILED: {failed.group(0)}" if failed else ""))
                if not failed:
                    times[label].append(seconds)
                    own_times[label].append(seconds - waited)
                    transfer_times[label].append(transfer[0] - transfer[2])
        session.send("reset -s")
        session.wait_exit(30)
    except Timeout as error:
        print(f"benchmark stopped: {error}")
        status = 1
    finally:
        session.close()
        with open(os.path.join(args.out, "session.log"), "w") as f:
            f.write(session.text())
        stop_emulator(emulator)
        shutil.rmtree(work, ignore_errors=True)

    result_file = os.path.join(args.out, "emulator-bench-result.json")
    if os.path.exists(result_file):
        with open(result_file) as f:
            u = json.load(f)["usbredir"]
        print(f"emulator: {u['control']} control transfers, {u['bulk_in']} bulk-in reads answered "
              f"({u['bulk_in_empty']} empty), {u['cancelled']} given up by the firmware after their time-out, "
              f"{u['bulk_out']} frames sent")
    if times["tarn"] and os.path.exists(trace_file):
        for line in block_figures(trace_file):
            print(line)
    if times["tarn"] and times["virtio-net"]:
        tarn, virtio = statistics.median(times["tarn"]), statistics.median(times["virtio-net"])
        print(f"TFTP download of {args.size} bytes (blksize {BLOCK_SIZE}, median of {args.rounds}): "
              f"Tarn {tarn:.2f} s ({args.size / tarn / 1024:.0f} KiB/s), virtio-net {virtio:.2f} s "
              f"({args.size / virtio / 1024:.0f} KiB/s), ratio Tarn/virtio-net {tarn / virtio:.2f} "
              f"(throughput {virtio / tarn:.2f}x virtio-net's)")
        for what, seconds in (("the same", own_times), ("the transfer alone", transfer_times)):
            tarn, virtio = statistics.median(seconds["tarn"]), statistics.median(seconds["virtio-net"])
            print(f"{what} in QEMU's own time (median of {args.rounds}): Tarn {tarn:.2f} s, virtio-net "
                  f"{virtio:.2f} s, ratio Tarn/virtio-net {tarn / virtio:.2f} (throughput {virtio / tarn:.2f}x "
                  "virtio-net's)")
    return status


if __name__ == "__main__":
    sys.exit(main())
