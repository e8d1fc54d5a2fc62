"""tolvo-stt --stdin on audio piped in real time.

On the five LibriVox recordings of Debian's pocketsphinx-testdata, each
piped in 100 ms chunks at the pace of the audio:
  - with 1.5 s of quiet noise after the speech, the delay from the end of the
    speech (the end time of its final) to the final event, decided by the
    decoder's end-of-speech detection while audio still flows;
  - without it, the delay from the end of input (standard input closed) to
    the last final event;
  - the same for short dictations: the five spoken cards of the same
    package (1.1 to 3.5 s);
  - the delay from the start of speech (the start time of the first final)
    to the first partial event, model load included (the process is started
    when the first chunk is written, as the host does);
  - CPU seconds per second of audio, with and without the process's fixed
    cost (a run on empty input);
  - word error rate of the finals against `tolvo-stt FILE` in the same run;
  - speech without pauses (two voices over each other, 600 s by default,
    STT_LIVE_CONTINUOUS_SECONDS), piped at once: finals per minute, the
    longest final and partial, the output's size and the peak memory.
Medians over the recordings.
"""

import json
import os
import random
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from librivox import DATA, references, word_errors  # noqa: E402
import orphans  # noqa: E402
from summary import record  # noqa: E402

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib")

CHUNK = 1600  # samples, 100 ms at 16 kHz
CARDS = "/usr/share/pocketsphinx/test/data/cards"
TRAIL_SECONDS = 1.5
CONTINUOUS_SECONDS = int(os.environ.get("STT_LIVE_CONTINUOUS_SECONDS", "600"))


def samples_of(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getsampwidth() == 2 and w.getnchannels() == 1
        return w.readframes(w.getnframes())


def quiet_noise(seconds, seed):
    rng = random.Random(seed)
    n = int(seconds * 16000)
    return struct.pack("<%dh" % n, *(int(rng.gauss(0, 20)) for _ in range(n)))


def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def stream(stt, audio):
    """Pipes `audio` in real time; returns (events with wall times relative to
    the first chunk, wall time of closing stdin, CPU seconds)."""
    cpu0 = cpu_of_children()
    proc = subprocess.Popen([stt, "--stdin", "--timeout", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    events = []

    def read():
        for line in proc.stdout:
            events.append((time.monotonic() - start, json.loads(line)))

    reader = threading.Thread(target=read)
    reader.start()
    step = CHUNK * 2
    for k, at in enumerate(range(0, len(audio), step)):
        proc.stdin.write(audio[at:at + step])
        proc.stdin.flush()
        pause = start + 0.1 * (k + 1) - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    closed = time.monotonic() - start
    proc.stdin.close()
    reader.join()
    proc.wait()
    orphans.reap()
    return events, closed, cpu_of_children() - cpu0


def main():
    build = sys.argv[1]
    stt = os.path.join(build, "bin", "tolvo-stt")
    refs = references()
    ids = sorted(refs)

    # The model process that tolvo-stt leaves to end after it comes here,
    # so that its CPU time counts (bench/lib/orphans.py).
    orphans.adopt()
    cpu0 = cpu_of_children()
    subprocess.run([stt, "--stdin"], input=b"", capture_output=True, check=True)
    orphans.reap()
    fixed_cpu = cpu_of_children() - cpu0

    silence_delays, eoi_delays, first_partial, cpu_per_second, cpu_per_second_net = [], [], [], [], []
    live_errors = file_errors = total_words = 0
    for n, ident in enumerate(ids):
        path = os.path.join(DATA, ident + ".wav")
        speech = samples_of(path)
        seconds = len(speech) / 2 / 16000

        # End of speech detected in the stream: speech, then quiet noise.
        events, _, _ = stream(stt, speech + quiet_noise(TRAIL_SECONDS, n))
        finals = [(t, e) for t, e in events if e["type"] == "final"]
        for t, e in finals:
            silence_delays.append(t - e["end"])

        # End of input right after the speech.
        events, closed, cpu = stream(stt, speech)
        finals = [(t, e) for t, e in events if e["type"] == "final"]
        partials = [(t, e) for t, e in events if e["type"] == "partial"]
        if finals:
            eoi_delays.append(finals[-1][0] - closed)
            if partials:
                first_partial.append(partials[0][0] - finals[0][1]["start"])
        cpu_per_second.append(cpu / seconds)
        cpu_per_second_net.append((cpu - fixed_cpu) / seconds)
        live_text = " ".join(e["text"] for _, e in finals).split()
        live_errors += word_errors(refs[ident], live_text)

        out = subprocess.run([stt, path], capture_output=True, text=True, check=True).stdout
        orphans.reap()
        file_errors += word_errors(refs[ident], json.loads(out)["text"].split())
        total_words += len(refs[ident])

    # Short dictations: the spoken cards, end of input right after them.
    card_delays = []
    for ident in sorted(f[:3] for f in os.listdir(CARDS) if f.endswith(".wav")):
        events, closed, _ = stream(stt, samples_of(os.path.join(CARDS, ident + ".wav")))
        finals = [t for t, e in events if e["type"] == "final"]
        if finals:
            card_delays.append(finals[-1] - closed)

    continuous = continuous_speech(stt, ids, CONTINUOUS_SECONDS)

    med = statistics.median
    print("| measure | value |")
    print("|---|---|")
    print("| delay, end of speech to its final (silence detected), median | %.3f s (%d finals) |"
          % (med(silence_delays), len(silence_delays)))
    print("| delay, end of input to the last final, median | %.3f s |" % med(eoi_delays))
    print("| delay, end of input to the last final, short dictations (%d spoken cards), median / max | %.3f / %.3f s |"
          % (len(card_delays), med(card_delays), max(card_delays)))
    print("| delay, start of speech to the first partial, median (load included) | %.3f s |"
          % med(first_partial))
    print("| CPU seconds per second of audio, median (process) | %.3f |" % med(cpu_per_second))
    print("| CPU seconds per second of audio, median (without the %.2f s fixed cost) | %.3f |"
          % (fixed_cpu, med(cpu_per_second_net)))
    print("| word error rate of the finals, %d words | %.1f %% (file mode %.1f %%) |"
          % (total_words, 100.0 * live_errors / total_words, 100.0 * file_errors / total_words))
    print("| speech without pauses, %d s piped at once: finals per minute | %.1f |"
          % (CONTINUOUS_SECONDS, continuous["finals"] * 60.0 / CONTINUOUS_SECONDS))
    print("| speech without pauses: longest final / partial, seconds | %.1f / %.1f |"
          % (continuous["longest final"], continuous["longest partial"]))
    print("| speech without pauses: output lines, bytes | %d, %d |"
          % (continuous["lines"], continuous["bytes"]))
    print("| speech without pauses: peak memory | %.0f MB |" % continuous["peak MB"])
    # No other program gives live finals from the same decoder here; these
    # rows stand alone, with file mode's words beside the live ones.
    record("stt-live", "end of input to the last final, median (s)", med(eoi_delays))
    record("stt-live", "end of speech to its final (silence detected), median (s)",
           med(silence_delays))
    record("stt-live", "start of speech to the first partial, load included, median (s)",
           med(first_partial))


def continuous_speech(stt, ids, seconds):
    """Two voices over each other (the recordings in turn, and the same 1.7 s
    later), so that no pause ends an utterance: finals, longest final and
    partial, output size and peak memory of one --stdin run."""
    speech = b""
    while len(speech) < (seconds + 2) * 32000:
        for ident in ids:
            speech += samples_of(os.path.join(DATA, ident + ".wav"))
    n = seconds * 16000
    one = struct.unpack("<%dh" % n, speech[:2 * n])
    two = struct.unpack("<%dh" % n, speech[27200 * 2:27200 * 2 + 2 * n])
    babble = struct.pack("<%dh" % n, *((a + b) // 2 for a, b in zip(one, two)))
    del speech, one, two
    # The peak is measured from a small Python child that starts the
    # program: a child forked from this process would count this process's
    # own memory (held until exec) in its peak.
    code = (orphans.child_prelude(LIB) +
            "import resource,subprocess; subprocess.run(sys.argv[3:], stdin=open(sys.argv[1], 'rb'),"
            "stdout=open(sys.argv[2], 'wb'), stderr=subprocess.DEVNULL, check=True); orphans.reap();"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    with tempfile.TemporaryDirectory() as folder:
        audio = os.path.join(folder, "babble.raw")
        lines = os.path.join(folder, "out.jsonl")
        with open(audio, "wb") as f:
            f.write(babble)
        del babble
        peak = subprocess.run([sys.executable, "-c", code, audio, lines, stt, "--stdin", "--timeout", "0"],
                              capture_output=True, text=True, check=True).stdout
        with open(lines, "rb") as f:
            out = f.read()
    events = [json.loads(line) for line in out.decode().splitlines()]

    def longest(kind):
        return max([e["end"] - e["start"] for e in events if e["type"] == kind] or [0])

    return {"finals": sum(1 for e in events if e["type"] == "final"), "longest final": longest("final"),
            "longest partial": longest("partial"), "lines": len(events), "bytes": len(out),
            "peak MB": int(peak) / 1024.0}


if __name__ == "__main__":
    main()
