#!/usr/bin/env python3
"""Long files: tolvo-stt's file mode beside faster-whisper (int8) on the
same file, same model, same threads, greedy, one whole process each.

    long_files.py BUILD [--models tiny,base] [--threads 2] [--clips "60 s,10 min,30 min"]

Each cell: the wall time of the process, the CPU time (user and system) of
it and its descendants, and its peak memory (the sum of the VmHWM of the
process and its descendants), polled as bench.py polls the memory.
The engines take turns on each file. The clips are bench.py's 60 s and
10 min joins and a 30 min one made the same way (distinct recordings
joined, none repeated: the English set, the piper set when it is there,
then the English sentences spoken in further espeak-ng voices). Prints a
Markdown table and records the 10 min and 30 min rows in the bench summary.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import bench  # noqa: E402
import dataset  # noqa: E402
import summary  # noqa: E402
from normalize import Normalizer, word_errors  # noqa: E402

MODEL_FILE = "model.safetensors"
TICKS = os.sysconf("SC_CLK_TCK")


class CpuTree(bench.Tree):
    """bench.Tree that also keeps the CPU time (user and system) each
    process of the tree had used when last seen: on a loaded machine the
    wall time measures the load as much as the work."""

    def __init__(self, pid):
        self.ticks = {}
        super().__init__(pid)

    def sample(self):
        super().sample()
        for pid in self.pids():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                self.ticks[pid] = int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                pass

    def cpuSeconds(self):
        return sum(self.ticks.values()) / float(TICKS)


def timed(command, env):
    """(wall seconds, CPU seconds, peak memory in MB, stdout) of one
    process: the CPU time and the sum of
    the peaks (VmHWM) of the process and its descendants, polled, since
    tolvo-stt does its work in a child process that /usr/bin/time -v does
    not see (its "Maximum resident set size" counts waited-for children
    only)."""
    start = time.monotonic()
    with tempfile.TemporaryFile(mode="w+") as out, tempfile.TemporaryFile(mode="w+") as err:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                text=True, env=env)
        tree = CpuTree(proc.pid)
        proc.wait(timeout=bench.DEADLINE_SECONDS)
        wall = time.monotonic() - start
        peak = tree.peakMb()
        cpu = tree.cpuSeconds()
        tree.close()
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (command, proc.returncode, stderr[-500:]))
    return wall, cpu, peak, stdout


def resultText(stdout):
    import json
    for line in stdout.splitlines():
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if obj.get("type") == "result":
            return obj["text"]
    raise RuntimeError("no result line in: " + stdout[-500:])


def modelMb(runner, model):
    """The size of the model's weights file on disk, in MB."""
    out = subprocess.run([runner.stt, "--ensure-model", "--timeout", "0"], check=True,
                         capture_output=True, text=True, env=runner.env(model, 1))
    del out
    hub = os.environ.get("HF_HUB_CACHE") or os.path.join(
        os.environ.get("HF_HOME", os.path.expanduser("~/.cache/huggingface")), "hub")
    snapshots = os.path.join(hub, "models--openai--whisper-" + model, "snapshots")
    for snapshot in sorted(os.listdir(snapshots)):
        path = os.path.join(snapshots, snapshot, MODEL_FILE)
        if os.path.exists(path):
            return os.path.getsize(os.path.realpath(path)) / (1024.0 * 1024.0)
    raise RuntimeError("no %s under %s" % (MODEL_FILE, snapshots))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--models", default="tiny,base")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--clips", default="60 s,10 min,30 min")
    parser.add_argument("--keep", help="a folder for each run's standard output")
    args = parser.parse_args()
    models = args.models.split(",")
    wanted = args.clips.split(",")
    peerModels = subprocess.run(["sh", os.path.join(HERE, "peers_setup.sh")] + models, check=True,
                                stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    runner = bench.Bench(os.path.abspath(args.build), models, peerModels)
    cache = dataset.defaultCache()
    with open(os.devnull, "w") as quiet:
        saved, sys.stderr = sys.stderr, quiet
        try:
            manifest = dataset.build(["en", "en-piper"], cache)
        finally:
            sys.stderr = saved
    clips = bench.buildClips(manifest, cache, True, long="30 min" in wanted)
    normalizer = Normalizer()
    rows = []
    loads = [bench.loadAverage()]
    for model in models:
        size = modelMb(runner, model)
        for name in wanted:
            clip = clips[name]
            ref = normalizer.words(clip["text"])
            cells = {}
            for engine in (bench.BASELINE, "tolvo-stt"):
                command = runner.command(engine, model, args.threads, clip["path"])
                wall, cpu, peak, stdout = timed(command, runner.env(model, args.threads))
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    with open(os.path.join(args.keep, "%s-%s-%s.out" % (
                            model, name.replace(" ", ""), engine)), "w") as kept:
                        kept.write(stdout)
                errors = word_errors(ref, normalizer.words(resultText(stdout)))
                cells[engine] = {"wall": wall, "cpu": cpu, "peak": peak, "errors": errors}
                print("long_files: %s %s %s %.1f s (CPU %.1f s) %.0f MB %d errors (load %.1f)" % (
                    model, name, engine, wall, cpu, peak, errors, bench.loadAverage()),
                    file=sys.stderr, flush=True)
            rows.append((model, name, clip["seconds"], len(ref), size, cells))
            loads.append(bench.loadAverage())
            ours, fw = cells["tolvo-stt"], cells[bench.BASELINE]
            if name != "60 s":
                command = "bench/stt-neural/long_files.py build --models %s --threads %d" % (
                    model, args.threads)
                summary.record("stt-neural", "%s, %s file, %d threads, seconds" % (
                    model, name, args.threads), ours["wall"], "faster-whisper int8", fw["wall"],
                    command=command)
                summary.record("stt-neural", "%s, %s file, %d threads, CPU seconds" % (
                    model, name, args.threads), ours["cpu"], "faster-whisper int8", fw["cpu"],
                    command=command)
                summary.record("stt-neural", "%s, %s file, %d threads, peak RSS / model size" % (
                    model, name, args.threads), ours["peak"] / size, "target", 2.0,
                    command=command)
    print("| model | audio | words | faster-whisper (s) | tolvo-stt (s) | ratio "
          "| faster-whisper CPU (s) | tolvo-stt CPU (s) | ratio "
          "| faster-whisper peak (MB) | tolvo-stt peak (MB) | ratio | tolvo-stt peak / model file "
          "| word errors fw / tolvo |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for model, name, seconds, words, size, cells in rows:
        ours, fw = cells["tolvo-stt"], cells[bench.BASELINE]
        print("| %s | %s (%.0f s) | %d | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f | %.0f | %.0f "
              "| %.2f | %.2f (%.0f MB) | %d / %d |" % (
                  model, name, seconds, words, fw["wall"], ours["wall"],
                  ours["wall"] / fw["wall"], fw["cpu"], ours["cpu"], ours["cpu"] / fw["cpu"],
                  fw["peak"], ours["peak"],
                               ours["peak"] / fw["peak"], ours["peak"] / size, size,
                               fw["errors"], ours["errors"]))
    print("\nThreads: %d; load average %.1f-%.1f." % (args.threads, min(loads), max(loads)))


if __name__ == "__main__":
    main()
