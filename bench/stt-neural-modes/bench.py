#!/usr/bin/env python3
"""tolvo-stt's modes on the neural recognizer, one row per model and one for
pocketsphinx in the same run:

- LibriVox word errors: the five recordings of pocketsphinx-testdata
  through --serve, counted with the shared normaliser
  (bench/stt-neural/normalize.py, the twin of tests/support/text_normalizer.h);
- serve ready: from the start of tolvo-stt --serve to its ready line (the
  model loaded), median of five;
- stdin done: tolvo-stt --stdin on 0.3 s of quiet, from start to the done
  line (the model loaded, nothing to decode), median of five;
- file: samples/speech.wav (3.3 s) in file mode, the process's whole time
  (model load included), median of three;
- final: the first 5 s of a LibriVox recording sent in 100 ms chunks at
  real time; from the end of input to the final line, median of three.

Usage: bench.py BUILD [--models a,b]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "stt-neural"))
import librivox  # noqa: E402
import normalize  # noqa: E402
import summary  # noqa: E402

sys.path.insert(0, HERE)
import drafts  # noqa: E402
import live  # noqa: E402

SAMPLE = os.path.join(HERE, "..", "..", "samples", "speech.wav")
UTTERANCE = os.path.join(librivox.DATA, "sense_and_sensibility_01_austen_64kb-0920.wav")
CHUNK = 3200  # 100 ms of 16 kHz 16-bit samples


def environment(model):
    env = dict(os.environ)
    env.pop("TOLVO_STT_URL", None)
    if model is None:
        env["TOLVO_STT_ENGINE"] = "pocketsphinx"
    else:
        env["TOLVO_STT_ENGINE"] = "whisper"
        env["TOLVO_STT_MODEL"] = model
    return env


def word_errors(stt, env):
    refs = librivox.references()
    names = sorted(refs)
    paths = "".join(os.path.join(librivox.DATA, n + ".wav") + "\n" for n in names)
    out = subprocess.run([stt, "--serve"], input=paths, capture_output=True, text=True,
                         env=env, check=True).stdout.splitlines()
    norm = normalize.Normalizer()
    errors = words = 0
    for line in out[1:]:
        result = json.loads(line)
        name = os.path.basename(result["path"])[:-4]
        ref = norm.words(" ".join(refs[name]))
        errors += normalize.word_errors(ref, norm.words(result["text"]))
        words += len(ref)
    return errors, words


def serve_ready(stt, env):
    start = time.monotonic()
    p = subprocess.Popen([stt, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    p.stdout.readline()
    took = time.monotonic() - start
    p.stdin.close()
    p.wait()
    return took


def stdin_done(stt, env):
    start = time.monotonic()
    subprocess.run([stt, "--stdin"], input=b"\x01\x00" * 4800, capture_output=True, env=env,
                   check=True)
    return time.monotonic() - start


def file_time(stt, env):
    start = time.monotonic()
    subprocess.run([stt, SAMPLE], capture_output=True, env=env, check=True)
    return time.monotonic() - start


def final_after_input(stt, env):
    with wave.open(UTTERANCE) as w:
        pcm = w.readframes(w.getnframes())[: 5 * 32000]
    p = subprocess.Popen([stt, "--stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, bufsize=0)
    due = time.monotonic()
    for at in range(0, len(pcm), CHUNK):
        p.stdin.write(pcm[at:at + CHUNK])
        due += 0.1
        time.sleep(max(0.0, due - time.monotonic()))
    end = time.monotonic()
    p.stdin.close()
    last_final = None
    for line in p.stdout:
        if json.loads(line)["type"] == "final":
            last_final = time.monotonic() - end
    p.wait()
    return last_final


def median(f, runs, *args):
    return statistics.median(f(*args) for _ in range(runs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--models", default="openai/whisper-tiny,openai/whisper-base")
    parser.add_argument("--live-only", action="store_true",
                        help="only the live figures (live.py), not the modes' table")
    parser.add_argument("--no-drafts", action="store_true",
                        help="without the drafts' figures (drafts.py)")
    parser.add_argument("--recordings", type=int, default=5,
                        help="how many of the LibriVox recordings the live figures use")
    args = parser.parse_args()
    stt = os.path.join(os.path.abspath(args.build), "bin", "tolvo-stt")
    models = [m for m in args.models.split(",") if m]
    for model in models:
        subprocess.run([stt, "--ensure-model", "--timeout", "0"], env=environment(model),
                       check=True, stdout=subprocess.DEVNULL)
    if not args.live_only:
        modes(stt, models)
        print()
    command = "bench/stt-neural-modes/run build"
    if not args.no_drafts:
        drafts.run(args.build, models, summary.record, command)
        print()
    names = sorted(librivox.references())[: max(2, args.recordings)]
    live.run(stt, environment, models, names, summary.record, command)


def modes(stt, models):
    rows = [(m, m) for m in models] + [("pocketsphinx", None)]
    print("| engine | LibriVox word errors | serve ready (s) | stdin done (s) | file 3.3 s (s) | final after 5 s (s) |")
    print("|---|---|---|---|---|---|")
    for name, model in rows:
        env = environment(model)
        errors, words = word_errors(stt, env)
        print("| %s | %d of %d (%.1f %%) | %.3f | %.3f | %.3f | %.3f |" % (
            name, errors, words, 100.0 * errors / words, median(serve_ready, 5, stt, env),
            median(stdin_done, 5, stt, env), median(file_time, 3, stt, env),
            median(final_after_input, 3, stt, env)), flush=True)


if __name__ == "__main__":
    main()
