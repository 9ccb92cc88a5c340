#!/usr/bin/env python3
"""The unity_alone test: every file of a unity batch compiles by itself, as the developers' build
(unity off) compiles it.

In a unity batch a file sees whatever the files before it declared and included: one that uses
a header it does not include compiles there and nowhere else. Each file after the first of its
batch is compiled alone here with its batch's own command (flags, precompiled header, include
folders), front end only (-fsyntax-only): the first of a batch is compiled alone by the batch
itself.

    check_unity_alone.py BUILD_DIR [--under DIR] [--shard I/N] [--jobs J] [--files a.cpp,b.cpp]

--under DIR checks only the batches of files under DIR (relative to the source tree);
--shard I/N takes every Nth file from the I-th (1-based), so that N tests share the work;
--files checks only these sources (paths relative to the source tree); --jobs runs that many
compilers at once (default 1: CTest runs the shards side by side).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

# What the report shows of a compiler's output: enough for the first errors and their notes.
KEPT_OUTPUT_LINES = 40


def unity_batches(build_dir):
    """(command, directory, [files in batch order]) of every unity source in the build."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    batches = []
    for e in entries:
        source = e["file"]
        if not re.search(r"[/\\]Unity[/\\]unity_[^/\\]*\.cxx$", source):
            continue
        with open(source, encoding="utf-8") as u:
            files = re.findall(r'^#include "([^"]+)"', u.read(), re.M)
        if len(files) > 1:
            batches.append((e, files))
    return batches


def alone_command(entry, file):
    """The batch's command for `file` alone, front end only."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-c") or a == entry["file"]:
            continue
        out.append(a)
    return out + ["-fsyntax-only", file]


def check(job):
    entry, file, batch = job
    run = subprocess.run(alone_command(entry, file), cwd=entry["directory"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace")
    if run.returncode == 0:
        return None
    lines = run.stdout.splitlines()
    shown = "\n".join(lines[:KEPT_OUTPUT_LINES])
    more = f"\n[{len(lines) - KEPT_OUTPUT_LINES} more lines]" if len(lines) > KEPT_OUTPUT_LINES else ""
    return f"{file} compiles only inside its unity batch ({os.path.basename(batch)}):\n{shown}{more}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--shard", default="1/1")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--files", default="")
    parser.add_argument("--under", default="")
    opts = parser.parse_args()
    index, count = (int(x) for x in opts.shard.split("/"))
    wanted = {f for f in opts.files.split(",") if f}
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    jobs = []
    under = os.path.join(source_dir, opts.under, "") if opts.under else ""
    for entry, files in unity_batches(opts.build_dir):
        if under and not files[0].startswith(under):
            continue
        for file in files[1:]:
            if wanted and os.path.relpath(file, source_dir) not in wanted:
                continue
            jobs.append((entry, file, entry["file"]))
    jobs.sort(key=lambda j: j[1])
    mine = jobs[index - 1::count]
    if not jobs:
        print("no unity batches of more than one file in", opts.build_dir, file=sys.stderr)
        return 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        failures = [f for f in pool.map(check, mine) if f]
    for f in failures:
        print(f, end="\n\n")
    print(f"{len(mine) - len(failures)} of {len(mine)} files compile alone")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
