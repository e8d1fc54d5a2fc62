"""tolvo-stt FILE on long recordings against pocketsphinx_continuous.

The five LibriVox recordings of Debian's pocketsphinx-testdata, concatenated
in turn (whole recordings, so the reference is their transcriptions joined)
until each length of the table is reached (10 s, 30 s, 60 s, 300 s and
1800 s by default; `--lengths 10,30` picks others). For each length, in the
same run and one after the other: the process's wall seconds, its peak
resident memory (ru_maxrss of that child alone) and the word error rate, of
`tolvo-stt --timeout 0 FILE` and of `pocketsphinx_continuous -infile FILE`
with the same model.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from librivox import DATA, MODEL, references, word_errors  # noqa: E402
import orphans  # noqa: E402

PEER = ["pocketsphinx_continuous", "-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
        "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null", "-infile"]


def concatenated(seconds, folder):
    """A WAV of whole recordings in turn, at least `seconds` long; (path, length, reference words)."""
    refs = references()
    ids = sorted(refs)
    path = os.path.join(folder, "librivox-%d.wav" % seconds)
    frames = 0
    words = []
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        k = 0
        while frames < seconds * 16000:
            ident = ids[k % len(ids)]
            with wave.open(os.path.join(DATA, ident + ".wav")) as w:
                data = w.readframes(w.getnframes())
            out.writeframes(data)
            frames += len(data) // 2
            words += refs[ident]
            k += 1
    return path, frames / 16000.0, words


def measured(argv):
    """Runs argv; returns (stdout, wall seconds, peak resident MB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    # tolvo-stt's model process, left to end after it (bench/lib/orphans.py).
    left = orphans.reap()
    if status != 0:
        raise RuntimeError("%s ended with status %d" % (argv[0], status))
    return out, wall, max(usage.ru_maxrss, left) / 1024.0


def main():
    orphans.adopt()
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--lengths", default="10,30,60,300,1800")
    args = parser.parse_args()
    stt = os.path.join(args.build, "bin", "tolvo-stt")
    print("| audio | tolvo-stt s | peer s | time ratio | tolvo-stt MB | peer MB | "
          "tolvo-stt WER | peer WER |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for seconds in (int(x) for x in args.lengths.split(",")):
            path, length, ref = concatenated(seconds, folder)
            out, ours_wall, ours_mb = measured([stt, "--timeout", "0", path])
            ours_err = word_errors(ref, json.loads(out)["text"].split())
            out, peer_wall, peer_mb = measured(PEER + [path])
            peer_err = word_errors(ref, out.split())
            print("| %.1f s | %.1f | %.1f | %.2f | %.0f | %.0f | %.1f %% | %.1f %% |" % (
                length, ours_wall, peer_wall, ours_wall / peer_wall, ours_mb, peer_mb,
                100.0 * ours_err / len(ref), 100.0 * peer_err / len(ref)), flush=True)
            os.remove(path)


if __name__ == "__main__":
    main()
