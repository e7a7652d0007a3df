#!/usr/bin/env python3
"""Prints where the host tests' CPU time goes (figures only, nothing asserted).

Run in a host build directory (default build/host, built): every host ctest entry is run as ctest runs
it (its command, working directory and environment), two at a time; prints the
suite's CPU seconds (user + system, children included), the entries that cost most, and for each test
executable the fixed cost of one of its processes (a run whose filter matches no test: start-up,
registering its tests, the leak check at exit), the median of several runs. On a shared machine
compare CPU seconds, not wall time.

  scripts/bench-host-tests.py [--build DIR] [--top N] [--jobs N] [--starts N] [--only-starts]
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import time


def entries(build):
    """The host ctest entries: (name, command, working directory, environment)."""
    listing = json.loads(subprocess.check_output(
        ['ctest', '--show-only=json-v1', '-E', '^firmware_'], cwd=build))
    found = []
    for test in listing['tests']:
        props = {p['name']: p['value'] for p in test.get('properties', [])}
        env = dict(os.environ)
        env.update(dict(item.split('=', 1) for item in props.get('ENVIRONMENT', [])))
        found.append((test['name'], test['command'], props.get('WORKING_DIRECTORY', build), env))
    return found


def cpu_of(command, cwd, env):
    """CPU seconds (user + system, its children included) of one run of command, and its exit status."""
    child = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime, child.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(os.path.dirname(__file__), '..', 'build', 'host'))
    parser.add_argument('--top', type=int, default=15)
    parser.add_argument('--jobs', type=int, default=2)
    parser.add_argument('--starts', type=int, default=5, help='runs per executable for its fixed cost')
    parser.add_argument('--only-starts', action='store_true', help='only the fixed cost per executable')
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tests = entries(build)

    # Fixed cost per process of each test executable (gtest executables only: they take a filter).
    by_exe = {}
    for name, command, cwd, env in tests:
        if any(arg.startswith('--gtest_filter=') for arg in command[1:]):
            by_exe.setdefault(command[0], [0, cwd, env])[0] += 1
    print(f'== Fixed cost of one process (a filter that matches no test; median of {args.starts} runs)')
    fixed_total = 0.0
    for exe, (count, cwd, env) in sorted(by_exe.items()):
        costs = [cpu_of([exe, '--gtest_filter=NoSuchSuite.NoSuchTest'], cwd, env)[0] for _ in range(args.starts)]
        cost = statistics.median(costs)
        fixed_total += cost * count
        print(f'{cost:6.3f} CPU-s x {count:3d} entries  {os.path.basename(exe)}')
    print(f'fixed cost of the gtest entries: {fixed_total:.1f} CPU-s')
    if args.only_starts:
        return 0

    print(f'== Every host entry, {args.jobs} at a time')
    start = time.time()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda t: (t[0],) + cpu_of(t[1], t[2], t[3]), tests))
    wall = time.time() - start
    total = sum(cpu for _, cpu, _ in results)
    failed = [name for name, _, status in results if status != 0]
    print(f'host suite: {total:.1f} CPU-s over {len(results)} entries ({wall:.0f} s wall), '
          f'{len(failed)} failed{": " + ", ".join(failed[:5]) if failed else ""}')
    print('the entries costing most:')
    for name, cpu, _ in sorted(results, key=lambda r: -r[1])[:args.top]:
        print(f'{cpu:7.2f} CPU-s  {name}')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
