"""tolvo-stt --stdin on the neural recognizer, fed at real time as a host
feeds it (100 ms chunks at the pace of the audio, the process started when
the first chunk is written, so the model's load counts), on the five
LibriVox recordings of pocketsphinx-testdata. Two streams per recording:

- "pause": the recording, 1.2 s of quiet noise, then the first 5 s of the
  next recording (cut in the middle of its speech), then end of input;
- "release": the recording, 0.4 s of quiet noise, then end of input (a
  push-to-talk key released shortly after the last word).

Figures, medians over the recordings:

- first partial: from the start of speech (the start of the first final's
  range; the recordings begin with speech, their first finals start at 0.00
  to 0.06 s) to the first partial line, model load included. A partial is
  first asked for when its utterance has 0.5 s of audio, so this is that
  plus the request;
- partial gap: the audio seconds between two events of one utterance (its
  start, its partials), the median and the largest over all utterances;
- end of speech -> final: from the end of the first utterance's final range
  (the last speech plus the 0.3 s of pause the utterance keeps) to its final
  line, while audio still flows (the pause is only known after 0.6 s of
  quiet, so this is at least 0.3 s);
- end of input -> final: from the close of standard input to the last
  final line: "5 s cut" for the pause stream (a 5 s utterance cut mid-speech
  at the release), "after 0.4 s quiet" for the release stream;
- word errors: of the finals of the whole recordings (the first utterance
  of each stream), against their transcriptions.

CPU settings: "2 threads" (TOLVO_STT_THREADS=2 on an otherwise shared
machine) and "2 busy cores" (the process pinned with taskset to two cores
on which two busy loops of this bench spin at the same time).
"""

import json
import os
import random
import signal
import statistics
import struct
import subprocess
import threading
import time
import wave

import librivox  # noqa: E402  (bench/lib on the path)
import normalize  # noqa: E402  (bench/stt-neural on the path)

CHUNK = 3200  # bytes: 100 ms of 16 kHz 16-bit samples
BYTES_PER_SECOND = 32000
PAUSE_SECONDS = 1.2
RELEASE_QUIET_SECONDS = 0.4
CUT_SECONDS = 5.0


def pcm_of(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getsampwidth() == 2 and w.getnchannels() == 1
        return w.readframes(w.getnframes())


def quiet_noise(seconds, seed):
    rng = random.Random(seed)
    n = int(seconds * 16000)
    return struct.pack("<%dh" % n, *(int(rng.gauss(0, 20)) for _ in range(n)))


class BusyCores:
    """Two busy loops pinned to `cores` while the block runs."""

    def __init__(self, cores):
        self.cores = cores
        self.procs = []

    def __enter__(self):
        for core in self.cores:
            self.procs.append(subprocess.Popen(
                ["taskset", "-c", str(core), "python3", "-c", "while True: pass"]))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            p.wait()


def feed(stt, env, pcm, pin):
    """Streams `pcm` at real time into a fresh tolvo-stt --stdin; returns the
    events with their wall times (seconds from the first write) and the time
    standard input was closed."""
    command = [stt, "--stdin", "--timeout", "0"]
    if pin:
        command = ["taskset", "-c", pin] + command
    events = []
    start = time.monotonic()
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, bufsize=0)

    def read():
        for line in p.stdout:
            events.append((time.monotonic() - start, json.loads(line)))

    reader = threading.Thread(target=read)
    reader.start()
    due = start
    for at in range(0, len(pcm), CHUNK):
        p.stdin.write(pcm[at:at + CHUNK])
        due += (min(CHUNK, len(pcm) - at)) / BYTES_PER_SECOND
        time.sleep(max(0.0, due - time.monotonic()))
    closed = time.monotonic() - start
    p.stdin.close()
    reader.join()
    p.wait()
    if p.returncode != 0:
        raise RuntimeError("tolvo-stt --stdin exited with %d" % p.returncode)
    return events, closed


def utterances(events):
    """Per final: (its event, the partials before it)."""
    out, partials = [], []
    for at, e in events:
        if e["type"] == "partial":
            partials.append((at, e))
        elif e["type"] == "final":
            out.append(((at, e), partials))
            partials = []
    return out


def gaps(utts):
    """Audio seconds between consecutive events of each utterance (its start,
    its partials, its final)."""
    out = []
    for (_, final), partials in utts:
        marks = [final["start"]] + [e["end"] for _, e in partials] + [final["end"]]
        out += [b - a for a, b in zip(marks, marks[1:]) if b > a]
    return out


def measure(stt, env, pin, names):
    refs = librivox.references()
    norm = normalize.Normalizer()
    first_partial, end_of_speech, cut_final, release_final, all_gaps = [], [], [], [], []
    errors = words = 0
    for i, name in enumerate(names):
        speech = pcm_of(os.path.join(librivox.DATA, name + ".wav"))
        following = pcm_of(os.path.join(librivox.DATA, names[(i + 1) % len(names)] + ".wav"))
        pause = speech + quiet_noise(PAUSE_SECONDS, i) + following[: int(CUT_SECONDS * BYTES_PER_SECOND)]
        events, closed = feed(stt, env, pause, pin)
        utts = utterances(events)
        if not utts:
            raise RuntimeError("no final for " + name)
        all_gaps += gaps(utts)
        (at, first), partials = utts[0]
        if partials:
            first_partial.append(partials[0][0] - first["start"])
        # The first final of the stream ends its first recording's speech
        # when it ends before the quiet does.
        speech_end = len(speech) / BYTES_PER_SECOND
        in_first = [u for u in utts if u[0][1]["end"] <= speech_end + PAUSE_SECONDS - 0.5]
        if in_first:
            (at_last, last), _ = in_first[-1]
            end_of_speech.append(at_last - last["end"])
        cut_final.append(utts[-1][0][0] - closed)
        text = " ".join(u[0][1]["text"] for u in in_first)
        ref = norm.words(" ".join(refs[name]))
        errors += normalize.word_errors(ref, norm.words(text))
        words += len(ref)

        release = speech + quiet_noise(RELEASE_QUIET_SECONDS, 100 + i)
        events, closed = feed(stt, env, release, pin)
        utts = utterances(events)
        if not utts:
            raise RuntimeError("no final for " + name + " (release)")
        all_gaps += gaps(utts)
        release_final.append(utts[-1][0][0] - closed)

    def med(values):
        return statistics.median(values) if values else float("nan")

    return {
        "first partial": med(first_partial),
        "partial gap median": med(all_gaps),
        "partial gap max": max(all_gaps) if all_gaps else float("nan"),
        "end of speech -> final": med(end_of_speech),
        "end of input -> final, 5 s cut": med(cut_final),
        "end of input -> final, after 0.4 s quiet": med(release_final),
        "word errors": (errors, words),
    }


def settings(cores):
    """The CPU settings measured: (name, taskset cores or None, busy cores)."""
    two = "%d,%d" % (cores[0], cores[1])
    return [("2 threads", None, []), ("2 busy cores", two, cores[:2])]


def run(stt, env_of, models, names, record, command):
    cores = sorted(os.sched_getaffinity(0))[-2:]
    print("| model | CPU | first partial (s) | partial gap median / max (s of audio) | "
          "end of speech -> final (s) | end of input -> final, 5 s cut (s) | "
          "end of input -> final, after 0.4 s quiet (s) | live word errors |")
    print("|---|---|---|---|---|---|---|---|")
    for model in models:
        env = dict(env_of(model))
        env["TOLVO_STT_THREADS"] = "2"
        for cpu, pin, busy in settings(cores):
            with BusyCores(busy):
                r = measure(stt, env, pin, names)
            e, w = r["word errors"]
            print("| %s | %s | %.3f | %.2f / %.2f | %.3f | %.3f | %.3f | %d of %d |" % (
                model, cpu, r["first partial"], r["partial gap median"], r["partial gap max"],
                r["end of speech -> final"], r["end of input -> final, 5 s cut"],
                r["end of input -> final, after 0.4 s quiet"], e, w), flush=True)
            short = model.rsplit("/", 1)[-1]
            for measure_name, target in (("first partial", 0.5),
                                         ("end of speech -> final", 0.3),
                                         ("end of input -> final, after 0.4 s quiet", 0.15),
                                         ("end of input -> final, 5 s cut", 0.25)):
                record("stt-neural-modes", "%s, %s, %s (s)" % (short, cpu, measure_name),
                       r[measure_name], "target", target, better="lower", command=command)
            record("stt-neural-modes", "%s, %s, largest partial gap (s of audio)" % (short, cpu),
                   r["partial gap max"], "target", 0.5, better="lower", command=command)
