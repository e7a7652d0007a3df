"""Waits and stage times for the firmware tests.

QEMU runs the guest by translation (TCG) and is CPU-bound: on a machine busy with builds it gets a core only
part of the time and the guest runs slower than real time. A wait bounded by wall-clock seconds alone then
fails a sound run. Each wait here is bounded instead by the time QEMU had to run: wall-clock time less the
time its busiest thread spent ready but waiting for a CPU (the kernel's run-queue delay from
/proc/PID/task/*/schedstat). On a quiet machine that equals wall-clock time; on a starved one the bound
stretches with the starvation. A generous wall-clock limit (the bound times FIRMWARE_TEST_SLACK, 4 unless
set) still ends every wait.

A run is cut into named stages (`with stages.stage("boot")`); each prints its wall-clock time, the CPU
QEMU used and the time it waited for a CPU when it ends, and a wait that runs out raises Timeout naming
the stage, what it waited for, and whether QEMU starved or had its time and did not answer.
"""

import contextlib
import os
import time
from typing import Dict, List, Optional, Tuple

SLACK = float(os.environ.get("FIRMWARE_TEST_SLACK", "4"))
CHECK_EVERY = 0.25  # seconds between two checks of a wait's bounds
_TICK = os.sysconf("SC_CLK_TCK")


class Timeout(Exception):
    """The firmware did not answer within the time left."""


class ProcessClock:
    """The CPU time a process used and the time its threads waited for a CPU, from /proc."""

    def __init__(self, pid: Optional[int]):
        self.pid = pid
        self.last_cpu = 0.0
        self.last_delays: Dict[int, float] = {}

    def cpu(self) -> float:
        """User + system seconds of the whole process (threads that ended included); once the process is
        gone, the last figure read."""
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            self.last_cpu = (int(fields[11]) + int(fields[12])) / _TICK
        except (OSError, IndexError, ValueError, TypeError):
            pass
        return self.last_cpu

    def queue_delays(self) -> Dict[int, float]:
        """Seconds each thread spent ready to run but waiting for a CPU, by thread id; for a thread that has
        ended (or once the process is gone), the last figure read, as for cpu()."""
        try:
            tids = os.listdir(f"/proc/{self.pid}/task")
        except (OSError, TypeError):
            tids = []
        for tid in tids:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    self.last_delays[int(tid)] = int(f.read().split()[1]) / 1e9
            except (OSError, IndexError, ValueError):
                pass
        return dict(self.last_delays)


class Span:
    """Wall-clock time, QEMU's CPU time and its run-queue delay since a starting point."""

    def __init__(self, clock: ProcessClock):
        self.clock = clock
        self.wall0 = time.monotonic()
        self.cpu0 = clock.cpu()
        self.delays0 = clock.queue_delays()

    def measure(self) -> Tuple[float, float, float]:
        """(wall seconds, CPU seconds, seconds the busiest-waiting thread waited for a CPU) so far."""
        wall = time.monotonic() - self.wall0
        cpu = max(0.0, self.clock.cpu() - self.cpu0)
        waited = max((d - self.delays0.get(tid, 0.0) for tid, d in self.clock.queue_delays().items()), default=0.0)
        return wall, cpu, min(max(waited, 0.0), wall)

    def describe(self) -> str:
        wall, cpu, waited = self.measure()
        return f"{wall:.1f} s wall, QEMU ran {cpu:.1f} s and waited {waited:.1f} s for a CPU"


class Bound:
    """A limit of `seconds` of QEMU's own time (wall-clock time less its waits for a CPU), and of
    `seconds` times SLACK of wall-clock time."""

    def __init__(self, clock: ProcessClock, seconds: float, slack: float = SLACK):
        self.span = Span(clock)
        self.seconds = seconds
        self.wall_limit = self.span.wall0 + seconds * slack

    def exceeded(self) -> Optional[str]:
        """None while time is left; else why the time is up (whether QEMU starved or had its time)."""
        wall, cpu, waited = self.span.measure()
        if wall - waited >= self.seconds:
            return (f"QEMU had its {self.seconds:.0f} s ({wall:.1f} s wall, ran {cpu:.1f} s, "
                    f"waited {waited:.1f} s for a CPU): the guest did not get there")
        if time.monotonic() >= self.wall_limit:
            load = os.getloadavg()[0]
            return (f"wall-clock limit {self.wall_limit - self.span.wall0:.0f} s passed while QEMU waited "
                    f"{waited:.1f} s for a CPU and ran {cpu:.1f} s (load average {load:.1f}): starved")
        return None

    def wall_left(self) -> float:
        return max(0.0, self.wall_limit - time.monotonic())


class Stages:
    """The named stages of a run, timed against one QEMU process."""

    def __init__(self, clock: ProcessClock, printer=print):
        self.clock = clock
        self.printer = printer
        self.current: List[str] = []
        self.times: List[Tuple[str, str]] = []

    def name(self) -> str:
        return " / ".join(self.current) if self.current else "(no stage)"

    @contextlib.contextmanager
    def stage(self, name: str):
        """Times the block as stage `name`; a Timeout leaving it names the stage."""
        self.current.append(name)
        span = Span(self.clock)
        full = self.name()
        try:
            yield
        except Timeout as error:
            if not str(error).startswith("stage '"):
                raise Timeout(f"stage '{full}': {error}") from None
            raise
        finally:
            self.current.pop()
            text = span.describe()
            self.times.append((full, text))
            self.printer(f"TIME  {full}: {text}")

    def wait(self, what: str, done, bounds, poll: float = 0.5, sleep=None):
        """Calls done() until it returns a true value, which it returns; raises Timeout naming `what` when
        one of the bounds (None entries skipped) is exceeded first. sleep(seconds) waits between calls (it
        may return early, e.g. when the console grows); the bounds, which read QEMU's times from /proc, are
        checked at most every CHECK_EVERY seconds."""
        bounds = [b for b in bounds if b is not None]
        checked = None
        while True:
            result = done()
            if result:
                return result
            now = time.monotonic()
            if checked is None or now - checked >= CHECK_EVERY or now >= min((b.wall_limit for b in bounds), default=now):
                checked = now
                for bound in bounds:
                    reason = bound.exceeded()
                    if reason:
                        raise Timeout(f"{what}: {reason}")
            wait = min([poll] + [b.wall_left() for b in bounds])
            (sleep or time.sleep)(max(wait, 0.01))
