#!/usr/bin/env python3
"""tolvo-stt on the neural recognizer beside the fastest CPU peers.

    bench.py BUILD [--full] [--long] [--models tiny,base] [--threads 2,15] [--repeats 3]

The peers: faster-whisper (CTranslate2, int8), the baseline of every ratio,
and whisper.cpp through pywhispercpp (float16 ggml), both from
peers_setup.sh (their venv and models). Per model, thread count and clip
two rows: "process", one whole process per file as in dictation
(`tolvo-stt FILE` against a Python process that loads its model and
transcribes), and "warm", a loaded model (`tolvo-stt --serve`, a path per
line, against the peer's transcribe() in a loaded process, after one
transcription to warm up). Each cell: total time, time to the first words
(a peer's first segment; tolvo-stt gives its words in one result line, so
there the result's time), word errors of the clip, and peak memory (the sum
of the processes' VmHWM, polled, since tolvo-stt does its work in a child
process; a warm row: the server's peak so far). Then the word errors of the
dataset's English set (dataset.py, normalize.py, score.py) through the
warm servers at the fewest threads (the words do not depend on the count,
and a peer with as many threads as cores crawls on a busy machine).

Clips: 2 s (cards-002), 5 s (LibriVox 0890), 10 s (LibriVox 0870 + 0880),
60 s (the five LibriVox recordings and espeak-ng sentences) and, with
--full, 10 min (the English set, the piper set when it is there, and the
same sentences in further espeak-ng voices): distinct recordings joined,
none repeated. Default: tiny and base at 2 threads and every core; --full
adds 1 thread, small and the 10 min clip. Clips up to 10 s are run
--repeats times (default 2; median), longer ones once; the engines take turns.
--long adds a 30 min clip made as the 10 min one, with further voices
(long_files.py measures the long clips alone: wall and CPU time, peak memory).
"""

import argparse
import json
import os
import queue
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import dataset  # noqa: E402
import summary  # noqa: E402
import score as scoring  # noqa: E402
import speak  # noqa: E402
from normalize import Normalizer, word_errors  # noqa: E402

ENGINES = ["faster-whisper", "tolvo-stt", "whisper.cpp"]
BASELINE = "faster-whisper"
CLIP_NAMES = ["2 s", "5 s", "10 s", "60 s", "10 min", "30 min"]
EXTRA_VOICES = ["en-gb+klatt", "en-us+klatt2", "en-us+klatt3", "en-gb-x-rp+klatt",
                "en-us+klatt4"]
# Voices that only the 30 min clip (--long) reaches.
LONG_VOICES = ["en-gb-scotland+klatt", "en-us-nyc+klatt", "en-029+klatt",
               "en-gb-x-gbclan+klatt", "en-gb-x-gbcwmd+klatt", "en-us+klatt", "en-gb+klatt2"]
EXTRA_SEED = 9000
POLL_SECONDS = 0.01
DEADLINE_SECONDS = 1800  # bounds a hang only


def peersVenv():
    return os.environ.get("TOLVO_PEERS_VENV", "/opt/tolvo-peers")


def seconds(path):
    return float(subprocess.check_output(["soxi", "-D", path], text=True))


def join(items, out):
    """Concatenates the clips (all 16 kHz mono 16-bit) into one WAV."""
    if not os.path.exists(out):
        subprocess.run(["sox"] + [i["path"] for i in items] + [out + ".tmp.wav"], check=True)
        os.replace(out + ".tmp.wav", out)
    return {"path": out, "text": " ".join(i["text"] for i in items),
            "ids": [i.get("id", "") for i in items]}


def extraVoiceItems(cache, voiceIndex):
    voice = (EXTRA_VOICES + LONG_VOICES)[voiceIndex]
    items = []
    for n, text in enumerate(dataset.sentences("en"), start=1):
        path = os.path.join(cache, "joined", "espeak-%s-%02d.wav" % (voice.replace("+", "-"), n))
        if not os.path.exists(path):
            speak.speak(text, voice, path + ".tmp.wav", EXTRA_SEED + 100 * voiceIndex + n)
            os.replace(path + ".tmp.wav", path)
        items.append({"id": os.path.basename(path), "path": path, "text": text})
    return items


def joinedFor(manifest, cache, seconds_, voices):
    """The English set, the piper set when it is there, then the English
    sentences in further voices until `seconds_` are reached."""
    items = list(manifest["sets"]["en"]) + list(manifest["sets"].get("en-piper", []))
    total = sum(seconds(i["path"]) for i in items)
    voice = 0
    while total < seconds_ and voice < voices:
        for item in extraVoiceItems(cache, voice):
            if total >= seconds_:
                break
            items.append(item)
            total += seconds(item["path"])
        voice += 1
    return items


def buildClips(manifest, cache, full, long=False):
    os.makedirs(os.path.join(cache, "joined"), exist_ok=True)
    en = {i["id"]: i for i in manifest["sets"]["en"]}
    librivox = [i for i in manifest["sets"]["en"] if i["source"] == "librivox"]
    espeak = [i for i in manifest["sets"]["en"] if i["id"].startswith("espeak-en-")]
    clips = {
        "2 s": {"path": en["cards-002"]["path"], "text": en["cards-002"]["text"]},
        "5 s": {"path": en["librivox-0890"]["path"], "text": en["librivox-0890"]["text"]},
        "10 s": join([en["librivox-0870"], en["librivox-0880"]],
                     os.path.join(cache, "joined", "librivox-10s.wav")),
    }
    sixty, total = list(librivox), sum(seconds(i["path"]) for i in librivox)
    for item in espeak:
        if total >= 60:
            break
        sixty.append(item)
        total += seconds(item["path"])
    clips["60 s"] = join(sixty, os.path.join(cache, "joined", "en-60s.wav"))
    if full:
        items = joinedFor(manifest, cache, 600, len(EXTRA_VOICES))
        clips["10 min"] = join(items, os.path.join(cache, "joined", "en-10min-%d.wav" % len(items)))
    if long:
        items = joinedFor(manifest, cache, 1800, len(EXTRA_VOICES) + len(LONG_VOICES))
        clips["30 min"] = join(items, os.path.join(cache, "joined", "en-30min-%d.wav" % len(items)))
    for clip in clips.values():
        clip["seconds"] = seconds(clip["path"])
    return clips


class Tree:
    """Polls the peak memory (VmHWM) of a process and its descendants."""

    def __init__(self, pid):
        self.pid = pid
        self.peaks = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def pids(self):
        out, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            out.append(pid)
            try:
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        todo.extend(int(c) for c in f.read().split())
            except OSError:
                pass
        return out

    def sample(self):
        for pid in self.pids():
            try:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            kb = int(line.split()[1])
                            self.peaks[pid] = max(self.peaks.get(pid, 0), kb)
            except OSError:
                pass

    def run(self):
        while not self.stop.is_set():
            self.sample()
            time.sleep(POLL_SECONDS)

    def peakMb(self):
        self.sample()
        return sum(self.peaks.values()) / 1024.0

    def close(self):
        self.stop.set()
        self.thread.join()


class Lines:
    """A child's stdout lines as (arrival time, JSON) in a queue."""

    def __init__(self, proc):
        self.queue = queue.Queue()
        threading.Thread(target=self.read, args=(proc,), daemon=True).start()

    def read(self, proc):
        for line in proc.stdout:
            line = line.strip()
            if line:
                try:
                    obj = json.loads(line)
                except ValueError:
                    obj = {"type": "noise", "line": line}
                self.queue.put((time.monotonic(), obj))
        self.queue.put((time.monotonic(), None))

    def next(self):
        return self.queue.get(timeout=DEADLINE_SECONDS)


class Bench:
    def __init__(self, build, models, peerModels):
        self.stt = os.path.join(build, "bin", "tolvo-stt")
        self.models = models
        self.peerModels = peerModels

    def env(self, model, threads):
        env = dict(os.environ)
        env.update({"TOLVO_STT_ENGINE": "whisper", "TOLVO_STT_MODEL": "openai/whisper-" + model,
                    "TOLVO_STT_THREADS": str(threads)})
        return env

    def command(self, engine, model, threads, target):
        if engine == "tolvo-stt":
            return [self.stt, "--timeout", "0", target] if target != "--serve" else [self.stt, "--serve"]
        folder = self.peerModels
        path = (os.path.join(folder, "faster-whisper-%s-int8" % model) if engine == "faster-whisper"
                else os.path.join(folder, "ggml-%s.bin" % model))
        return [os.path.join(peersVenv(), "bin", "python"), os.path.join(HERE, "peers.py"),
                engine, path, str(threads), target]

    def once(self, engine, model, threads, path):
        """One whole process: {"total", "first", "text", "peak"}."""
        start = time.monotonic()
        errors = tempfile.TemporaryFile(mode="w+")
        proc = subprocess.Popen(self.command(engine, model, threads, path), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=errors, text=True,
                                env=self.env(model, threads))
        tree = Tree(proc.pid)
        lines = Lines(proc)
        first, text, failure = None, None, None
        while True:
            at, obj = lines.next()
            if obj is None:
                break
            kind = obj.get("type")
            if kind == "first" and first is None:
                first = at - start
            elif kind == "result":
                text = obj["text"]
                if first is None:
                    first = at - start
            elif kind == "error":
                failure = obj
        proc.wait(timeout=DEADLINE_SECONDS)
        total = time.monotonic() - start
        tree.close()
        errors.seek(0)
        stderr = errors.read()
        errors.close()
        if text is None:
            raise RuntimeError("%s on %s: no result (%s) %s" % (engine, path, failure, stderr[-500:]))
        return {"total": total, "first": first, "text": text, "peak": tree.peakMb()}

    def serve(self, engine, model, threads):
        proc = subprocess.Popen(self.command(engine, model, threads, "--serve"),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=self.env(model, threads))
        server = {"proc": proc, "tree": Tree(proc.pid), "lines": Lines(proc)}
        while True:
            _, obj = server["lines"].next()
            if obj is None:
                raise RuntimeError("%s --serve ended before it was ready" % engine)
            if obj.get("type") == "ready":
                return server

    def ask(self, server, path):
        start = time.monotonic()
        server["proc"].stdin.write(path + "\n")
        server["proc"].stdin.flush()
        first = None
        while True:
            at, obj = server["lines"].next()
            if obj is None:
                raise RuntimeError("server ended on " + path)
            kind = obj.get("type")
            if kind == "first" and first is None:
                first = at - start
            elif kind == "error":
                raise RuntimeError("server failed on %s: %s" % (path, obj))
            elif kind == "result":
                return {"total": at - start, "first": first if first is not None else at - start,
                        "text": obj["text"], "peak": server["tree"].peakMb()}

    # An idle peer keeps its thread pool spinning for a while (OpenMP's and
    # ggml's waits), which would take cores from the one being measured:
    # the others are stopped meanwhile.
    @staticmethod
    def pause(server):
        for pid in server["tree"].pids():
            os.kill(pid, signal.SIGSTOP)

    @staticmethod
    def resume(server):
        for pid in server["tree"].pids():
            os.kill(pid, signal.SIGCONT)

    @staticmethod
    def stopServer(server):
        Bench.resume(server)
        server["proc"].stdin.close()
        server["proc"].wait(timeout=60)
        server["tree"].close()


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def loadAverage():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def measure(bench, model, threads, clips, repeats, normalizer, progress):
    """[(clip, mode, {engine: {"total", "first", "errors", "words", "peak"}})]."""
    rows = []
    names = [n for n in CLIP_NAMES if n in clips]

    def summary(clip, runs):
        ref = normalizer.words(clip["text"])
        return {"total": median(runs, "total"), "first": median(runs, "first"),
                "peak": max(r["peak"] for r in runs), "words": len(ref),
                "errors": word_errors(ref, normalizer.words(runs[0]["text"]))}

    def rotated(clip, measureOnce):
        # Repeats of short clips, each starting with the next engine.
        n = repeats if clip["seconds"] <= 10.5 else 1
        runs = {e: [] for e in ENGINES}
        for k in range(n):
            for engine in ENGINES[k % len(ENGINES):] + ENGINES[:k % len(ENGINES)]:
                runs[engine].append(measureOnce(engine))
        return {e: summary(clip, runs[e]) for e in ENGINES}

    for name in names:
        clip = clips[name]
        rows.append((name, "process", rotated(
            clip, lambda engine: bench.once(engine, model, threads, clip["path"]))))
        progress("%s %d threads %s process" % (model, threads, name))
    servers = {e: bench.serve(e, model, threads) for e in ENGINES}
    try:
        for engine in ENGINES:
            bench.ask(servers[engine], clips["2 s"]["path"])
            Bench.pause(servers[engine])
        def warmOnce(engine, path):
            Bench.resume(servers[engine])
            answer = bench.ask(servers[engine], path)
            Bench.pause(servers[engine])
            return answer

        for name in names:
            clip = clips[name]
            rows.append((name, "warm", rotated(clip, lambda engine: warmOnce(engine, clip["path"]))))
            progress("%s %d threads %s warm" % (model, threads, name))
    finally:
        for server in servers.values():
            Bench.stopServer(server)
    return rows


def englishSet(bench, model, threads, manifest, normalizer):
    """{engine: score of the English set} through warm servers."""
    out = {}
    items = manifest["sets"]["en"]
    for engine in ENGINES:
        server = bench.serve(engine, model, threads)
        results = []
        try:
            for item in items:
                r = bench.ask(server, item["path"])
                results.append({"set": "en", "id": item["id"], "text": r["text"],
                                "seconds": r["total"]})
        finally:
            Bench.stopServer(server)
        out[engine] = scoring.score({"sets": {"en": items}}, results, normalizer)["en"]
    return out


def ratio(value, base):
    return "%.2f" % (value / base) if base > 0 else "-"


def table(results):
    lines = ["| model | threads | audio | run | faster-whisper total (s) | tolvo-stt | whisper.cpp "
             "| faster-whisper first words (s) | tolvo-stt | whisper.cpp "
             "| word errors fw / tolvo / w.cpp | faster-whisper peak (MB) | tolvo-stt | whisper.cpp "
             "| load |",
             "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|"]
    for (model, threads, load), rows in results:
        for clip, mode, cells in rows:
            b = cells[BASELINE]
            t, w = cells["tolvo-stt"], cells["whisper.cpp"]
            lines.append(
                "| %s | %d | %s | %s | %.3f | ×%s | ×%s | %.3f | ×%s | ×%s | %d / %d / %d of %d "
                "| %.0f | ×%s | ×%s | %s |" % (
                    model, threads, clip, mode, b["total"], ratio(t["total"], b["total"]),
                    ratio(w["total"], b["total"]), b["first"], ratio(t["first"], b["first"]),
                    ratio(w["first"], b["first"]), b["errors"], t["errors"], w["errors"],
                    b["words"], b["peak"], ratio(t["peak"], b["peak"]),
                    ratio(w["peak"], b["peak"]), load))
    return "\n".join(lines)


def setTable(sets):
    lines = ["| model | threads | words | faster-whisper errors | tolvo-stt | whisper.cpp "
             "| faster-whisper seconds | tolvo-stt | whisper.cpp |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for (model, threads), s in sets:
        def cell(e):
            return "%d (%.1f %%)" % (s[e]["errors"], 100.0 * s[e]["errors"] / s[e]["words"])
        b = s[BASELINE]["seconds"]
        lines.append("| %s | %d | %d | %s | %s | %s | %.1f | ×%s | ×%s |" % (
            model, threads, s[BASELINE]["words"], cell(BASELINE), cell("tolvo-stt"),
            cell("whisper.cpp"), b, ratio(s["tolvo-stt"]["seconds"], b),
            ratio(s["whisper.cpp"]["seconds"], b)))
    return "\n".join(lines)


SUMMARY_CLIPS = ("2 s", "5 s", "10 s")


def recordSummary(results, setScores, args):
    """The short utterances' times and the English set's word errors, each
    beside faster-whisper's in the same run, for the top summary table."""
    command = "bench/stt-neural/run build" + (" --threads " + args.threads if args.threads else "")
    peer = "faster-whisper int8"
    for (model, threads, load), rows in results:
        for clip, mode, cells in rows:
            if clip not in SUMMARY_CLIPS:
                continue
            what = "whole process, one file" if mode == "process" else "loaded model"
            summary.record("stt-neural", "whisper-%s %s clip, %s, %d threads, total (s), load %s"
                           % (model, clip, what, threads, load),
                           cells["tolvo-stt"]["total"], peer, cells[BASELINE]["total"],
                           better="lower", command=command)
    for (model, threads), s in setScores:
        summary.record("stt-neural", "whisper-%s English set (%d words), word errors"
                       % (model, s[BASELINE]["words"]),
                       s["tolvo-stt"]["errors"], peer, s[BASELINE]["errors"], better="lower",
                       command=command)


def versions(bench):
    script = ("import ctranslate2, faster_whisper, glob, importlib.metadata as m, os, pywhispercpp;"
              "lib = sorted(glob.glob(os.path.join(os.path.dirname(pywhispercpp.__file__), '..',"
              " 'libwhisper.so.*.*')));"
              "print('faster-whisper %s, ctranslate2 %s, pywhispercpp %s (whisper.cpp %s)' % ("
              "faster_whisper.__version__, ctranslate2.__version__, m.version('pywhispercpp'),"
              " lib[-1].rsplit('.so.', 1)[1] if lib else '?'))")
    peers = subprocess.run([os.path.join(peersVenv(), "bin", "python"), "-c", script],
                           capture_output=True, text=True).stdout.strip()
    ours = subprocess.run([bench.stt, "--version"], capture_output=True, text=True).stdout.strip()
    return "%s; %s" % (ours, peers)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--long", action="store_true", help="add the 30 min clip")
    parser.add_argument("--models")
    parser.add_argument("--threads")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--no-set", action="store_true", help="leave out the English set's errors")
    args = parser.parse_args()
    cores = os.cpu_count()
    models = (args.models or ("tiny,base,small" if args.full else "tiny,base")).split(",")
    threads = ([int(t) for t in args.threads.split(",")] if args.threads
               else sorted({1, 2, cores} if args.full else {2, cores}))

    def progress(message):
        print("stt-neural: %s (load %.1f)" % (message, loadAverage()), file=sys.stderr, flush=True)

    peerModels = subprocess.run(["sh", os.path.join(HERE, "peers_setup.sh")] + models,
                                check=True, capture_output=False, stdout=subprocess.PIPE,
                                text=True).stdout.strip().splitlines()[-1]
    bench = Bench(os.path.abspath(args.build), models, peerModels)
    for model in models:
        subprocess.run([bench.stt, "--ensure-model", "--timeout", "0"], check=True,
                       stdout=subprocess.DEVNULL, env=bench.env(model, cores))
    cache = dataset.defaultCache()
    sets = ["en", "en-piper"] if args.full or args.long else ["en"]
    with open(os.devnull, "w") as quiet:
        saved, sys.stderr = sys.stderr, quiet
        try:
            manifest = dataset.build(sets, cache)
        finally:
            sys.stderr = saved
    clips = buildClips(manifest, cache, args.full, args.long)
    normalizer = Normalizer()
    started = time.monotonic()
    loads = [loadAverage()]
    results, setScores = [], []
    for model in models:
        for n in threads:
            before = loadAverage()
            rows = measure(bench, model, n, clips, args.repeats, normalizer, progress)
            results.append(((model, n, "%.0f-%.0f" % (min(before, loadAverage()),
                                                      max(before, loadAverage()))), rows))
            print(table(results[-1:]), file=sys.stderr, flush=True)
            loads.append(loadAverage())
        if not args.no_set:
            setThreads = min(threads)
            setScores.append(((model, setThreads),
                              englishSet(bench, model, setThreads, manifest, normalizer)))
            progress("%s English set" % model)
            print(setTable(setScores[-1:]), file=sys.stderr, flush=True)
    print("%s, %d cpus, load average %.0f-%.0f, %.0f s; %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cores, min(loads), max(loads),
        time.monotonic() - started, versions(bench)))
    print("clips: " + ", ".join("%s = %.1f s" % (n, clips[n]["seconds"]) for n in CLIP_NAMES
                                if n in clips))
    print()
    print(table(results))
    if setScores:
        print()
        print("English set (%d clips) through the warm servers:" % len(manifest["sets"]["en"]))
        print()
        print(setTable(setScores))
    print()
    recordSummary(results, setScores, args)


if __name__ == "__main__":
    main()
