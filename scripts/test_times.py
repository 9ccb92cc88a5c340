#!/usr/bin/env python3
"""Runs the CTest tests of a build folder the way CTest would (its commands, environments,
fixtures and costs) and prints, per test, its wall time and the CPU time of everything it
started, the database servers included: which tests wait and which burn CPU.

    python3 scripts/test_times.py [--build-dir build-test] [-j 4] [--cpus 0,1] [-R REGEX] [--tsv FILE]
                                  [--logs DIR]

--logs keeps the whole output of every failed test in DIR (the screen gets its last lines).

The CPU figure needs a cpuacct cgroup (cgroup v1, as root); without one only wall times are
printed. --cpus pins every test (and what it starts) to those CPUs, as taskset -c does.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

CGROUP_ROOT = "/sys/fs/cgroup/cpuacct"


def read_tests(build_dir):
    out = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    tests = []
    for t in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        tests.append({
            "name": t["name"],
            "command": t.get("command", []),
            "env": props.get("ENVIRONMENT", []),
            "cwd": props.get("WORKING_DIRECTORY", build_dir),
            "cost": float(props.get("COST", 0)),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "setup": props.get("FIXTURES_SETUP", []),
            "required": props.get("FIXTURES_REQUIRED", []),
        })
    return tests


class Group:
    """A cpuacct cgroup that a test's process tree is put in."""

    def __init__(self, parent, name):
        self.path = os.path.join(parent, name) if parent else None
        if self.path:
            os.makedirs(self.path, exist_ok=True)

    def enter(self):
        if self.path:
            with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    def cpu_seconds(self):
        if not self.path:
            return float("nan")
        with open(os.path.join(self.path, "cpuacct.usage")) as f:
            return int(f.read()) / 1e9

    def close(self):
        if not self.path:
            return
        # Daemons a test left (a database server on its way down) are waited for a moment.
        for _ in range(100):
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                if not f.read().strip():
                    break
            time.sleep(0.1)
        cpu = self.cpu_seconds()
        try:
            os.rmdir(self.path)
        except OSError:
            pass
        return cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build-test")
    ap.add_argument("-j", type=int, default=4)
    ap.add_argument("--cpus", default="")
    ap.add_argument("-R", default="")
    ap.add_argument("--tsv", default="")
    ap.add_argument("--logs", default="")
    args = ap.parse_args()

    tests = read_tests(args.build_dir)
    if args.R:
        wanted = re.compile(args.R)
        needed = {f for t in tests if wanted.search(t["name"]) for f in t["required"]}
        tests = [t for t in tests if wanted.search(t["name"]) or set(t["setup"]) & needed]
    cpus = {int(c) for c in args.cpus.split(",")} if args.cpus else None

    root = None
    if os.access(CGROUP_ROOT, os.W_OK):
        root = os.path.join(CGROUP_ROOT, "korvani-test-times-%d" % os.getpid())
        os.makedirs(root)

    pending = sorted(tests, key=lambda t: (-bool(t["setup"]), -t["cost"], t["name"]))
    done_fixtures, failed_fixtures = set(), set()
    running = {}
    results = []
    lock = threading.Condition()
    start_all = time.monotonic()
    total = Group(root, "all") if root else None

    def run(test, index):
        group = Group(total.path if total else None, str(index))
        env = dict(os.environ)
        for kv in test["env"]:
            k, _, v = kv.partition("=")
            env[k] = v

        def child():
            if cpus:
                os.sched_setaffinity(0, cpus)
            group.enter()

        t0 = time.monotonic()
        try:
            p = subprocess.run(test["command"], cwd=test["cwd"], env=env, preexec_fn=child,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=test["timeout"])
            rc, output = p.returncode, p.stdout
        except subprocess.TimeoutExpired as e:
            rc, output = "timeout", e.stdout or b""
        wall = time.monotonic() - t0
        cpu = group.close()
        with lock:
            results.append((test["name"], wall, cpu, rc))
            if rc != 0:
                sys.stdout.write(output.decode(errors="replace")[-4000:])
                if args.logs:
                    os.makedirs(args.logs, exist_ok=True)
                    with open(os.path.join(args.logs, test["name"].replace("/", "_") + ".log"), "wb") as f:
                        f.write(output)
                failed_fixtures.update(test["setup"])
            else:
                done_fixtures.update(test["setup"])
            print("%-60s %7.1f s wall %7.1f s CPU  %s" % (test["name"], wall, cpu, "ok" if rc == 0 else "FAILED %s" % rc),
                  flush=True)
            del running[index]
            lock.notify_all()

    index = 0
    with lock:
        while pending or running:
            ready = None
            for t in pending:
                if set(t["required"]) & failed_fixtures:
                    pending.remove(t)
                    results.append((t["name"], 0.0, 0.0, "fixture failed"))
                    break
                if set(t["required"]) <= done_fixtures:
                    ready = t
                    break
                # A setup test must run before the tests that require it.
            if ready and len(running) < args.j:
                pending.remove(ready)
                index += 1
                th = threading.Thread(target=run, args=(ready, index))
                running[index] = th
                th.start()
                continue
            lock.wait(1)
    wall_all = time.monotonic() - start_all
    cpu_all = total.close() if total else float("nan")
    if root:
        os.rmdir(root)

    results.sort(key=lambda r: -r[1])
    print("\n%-60s %9s %9s %6s" % ("test (slowest first)", "wall s", "CPU s", "CPU/wall"))
    for name, wall, cpu, rc in results:
        print("%-60s %9.1f %9.1f %6.2f %s" % (name, wall, cpu, cpu / wall if wall else 0, "" if rc == 0 else rc))
    print("%-60s %9.1f %9.1f" % ("all (wall of the run, CPU of every test)", wall_all, cpu_all))
    if args.tsv:
        with open(args.tsv, "w") as f:
            for name, wall, cpu, rc in results:
                f.write("%s\t%.2f\t%.2f\t%s\n" % (name, wall, cpu, rc))
    return 0 if all(r[3] == 0 for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
