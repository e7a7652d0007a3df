#!/usr/bin/env python3
"""Checks of the firmware tests' clock (stages.py) on a real process: once the process has ended, its CPU
time and its threads' waits for a CPU read as the last figures read while it ran, so a stage that ends
with QEMU (a shut-down, a network boot ending by the application) still reports what it waited."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stages import ProcessClock, Span  # noqa: E402

# Busy for a tenth of a second, then waits for its input to end.
CHILD = "import sys, time\nend = time.process_time() + 0.1\nwhile time.process_time() < end: pass\nsys.stdin.read()"


class ProcessClockOfAnEndedProcess(unittest.TestCase):
    def test_the_last_figures_stay(self):
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE)
        try:
            clock = ProcessClock(child.pid)
            span = Span(clock)
            limit = time.monotonic() + 30
            while clock.cpu() < 0.05 and time.monotonic() < limit:
                time.sleep(0.01)
            running = clock.queue_delays()
            self.assertIn(child.pid, running)
            cpu = clock.cpu()
            self.assertGreater(cpu, 0.0)
        finally:
            child.stdin.close()
            child.wait()
        ended = clock.queue_delays()
        self.assertIn(child.pid, ended)
        self.assertGreaterEqual(ended[child.pid], running[child.pid])
        self.assertGreaterEqual(clock.cpu(), cpu)
        wall, used, waited = span.measure()
        self.assertGreaterEqual(used, cpu)
        self.assertGreaterEqual(waited, 0.0)
        self.assertLessEqual(waited, wall)


if __name__ == "__main__":
    unittest.main()
