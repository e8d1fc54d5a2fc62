#!/usr/bin/env python3
"""Two (or more) builds of tolvo-stt on the same clips, taking turns.

    ab.py BUILD_A BUILD_B [...] [--model tiny] [--threads 2] [--repeats 6]
          [--clips A.wav,B.wav]

On a shared machine the load moves between two runs of bench.py; here the
builds alternate request by request, so that both see the same machine.
Per clip and build: the median wall time and processor time (all threads of
the process and its children; `perf stat` for a whole process) of a whole process (`tolvo-stt FILE`) and of
a request to a loaded server (`tolvo-stt --serve`, after one request to
warm up). Default clips: the bench's 2 s, 5 s and 10 s ones.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import dataset  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpuSeconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])
        except OSError:
            pass
    return total / TICK


def env(model, threads):
    return dict(os.environ, TOLVO_STT_ENGINE="whisper", TOLVO_STT_MODEL="openai/whisper-" + model,
                TOLVO_STT_THREADS=str(threads))


def once(binary, model, threads, clip):
    """A whole process: (wall, processor) seconds, the processor time of the
    process and every process it starts as `perf stat` counts it."""
    start = time.monotonic()
    proc = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", binary, "--timeout", "0",
                           clip], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          env=env(model, threads))
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError("%s on %s: exit status %d: %s" % (binary, clip, proc.returncode,
                                                             proc.stderr[-300:]))
    counted = [line.split(",") for line in proc.stderr.splitlines() if "task-clock" in line]
    return wall, float(counted[-1][0]) / 1000.0


class Server:
    def __init__(self, binary, model, threads):
        self.proc = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=env(model, threads))
        self.tree = bench.Tree(self.proc.pid)
        while json.loads(self.proc.stdout.readline()).get("type") != "ready":
            pass

    def ask(self, clip):
        pids = self.tree.pids()
        before = cpuSeconds(pids)
        start = time.monotonic()
        self.proc.stdin.write(clip + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the server ended on " + clip)
            kind = json.loads(line).get("type")
            if kind == "error":
                raise RuntimeError("the server failed on " + clip)
            if kind == "result":
                return time.monotonic() - start, cpuSeconds(pids) - before

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.tree.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--model", default="tiny")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=6)
    parser.add_argument("--clips")
    args = parser.parse_args()
    binaries = [os.path.join(b, "bin", "tolvo-stt") for b in args.builds]
    if args.clips:
        clips = {os.path.basename(c): c for c in args.clips.split(",")}
    else:
        with open(os.devnull, "w") as quiet:
            saved, sys.stderr = sys.stderr, quiet
            try:
                manifest = dataset.build(["en"], dataset.defaultCache())
            finally:
                sys.stderr = saved
        made = bench.buildClips(manifest, dataset.defaultCache(), False)
        clips = {name: made[name]["path"] for name in ("2 s", "5 s", "10 s")}
    print("| model | clip | run | " + " | ".join("%s wall (s) | cpu (s)" % b for b in args.builds)
          + " | load |")
    print("|---|---|---|" + "---:|---:|" * len(binaries) + "---:|")
    for mode in ("process", "warm"):
        servers = ([Server(b, args.model, args.threads) for b in binaries] if mode == "warm"
                   else None)
        try:
            if servers:
                for server in servers:
                    server.ask(next(iter(clips.values())))
            for name, clip in clips.items():
                load = bench.loadAverage()
                runs = [[] for _ in binaries]
                for k in range(args.repeats):
                    order = list(range(len(binaries)))
                    if k % 2:
                        order.reverse()
                    for i in order:
                        runs[i].append(servers[i].ask(clip) if servers
                                       else once(binaries[i], args.model, args.threads, clip))
                cells = " | ".join("%.3f | %.3f" % (statistics.median(r[0] for r in rs),
                                                    statistics.median(r[1] for r in rs))
                                   for rs in runs)
                print("| %s | %s | %s | %s | %.0f-%.0f |" % (args.model, name, mode, cells, load,
                                                            bench.loadAverage()), flush=True)
        finally:
            for server in servers or []:
                server.close()


if __name__ == "__main__":
    main()
