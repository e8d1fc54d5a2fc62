"""The drafts of live partials on the English set (bench/stt-neural/
dataset.py: the LibriVox recordings, the cards, goforward and the espeak-ng
sentences): each clip transcribed as the live stream does it (its audio so
far every 0.5 s, each call with the draft of the one before), then whole as
its final with the last partial's draft and without (drafts.cpp). Figures
per model on 2 threads: how many finals are word for word the same with
the draft, the word errors of both against the transcripts, and the median
time of a final and the total time of the partials with and without.
"""

import json
import os
import statistics
import subprocess
import sys

import normalize  # noqa: E402  (bench/stt-neural on the path)

HERE = os.path.dirname(os.path.abspath(__file__))
DATASET = os.path.join(HERE, "..", "stt-neural", "dataset.py")


def model_folder(model):
    """The snapshot folder of a hub model in the hub's cache."""
    cache = os.environ.get("HF_HUB_CACHE") or os.path.join(
        os.environ.get("HF_HOME") or os.path.expanduser("~/.cache/huggingface"), "hub")
    repo = os.path.join(cache, "models--" + model.replace("/", "--"))
    with open(os.path.join(repo, "refs", "main")) as f:
        return os.path.join(repo, "snapshots", f.read().strip())


def clips():
    manifest = json.loads(subprocess.run([sys.executable, DATASET, "--sets", "en"], check=True,
                                         capture_output=True, text=True).stdout)
    return manifest["sets"]["en"]


def run(build, models, record, command):
    items = clips()
    refs = {c["path"]: c["text"] for c in items}
    tool = os.path.join(os.path.abspath(build), "bench", "stt_neural_drafts")
    norm = normalize.Normalizer()
    print("| model | clips | finals the same with the draft | word errors with / without | "
          "final with / without (s, median) | partials with / without (s, total) |")
    print("|---|---|---|---|---|---|")
    for model in models:
        out = subprocess.run([tool, "--threads", "2", model_folder(model)] +
                             [c["path"] for c in items], check=True, capture_output=True,
                             text=True).stdout
        rows = [json.loads(line) for line in out.splitlines()]
        same = sum(r["drafted"] == r["free"] for r in rows)
        words = errors_drafted = errors_free = 0
        for r in rows:
            ref = norm.words(refs[r["clip"]])
            words += len(ref)
            errors_drafted += normalize.word_errors(ref, norm.words(r["drafted"]))
            errors_free += normalize.word_errors(ref, norm.words(r["free"]))
        final_d = statistics.median(r["drafted_s"] for r in rows)
        final_f = statistics.median(r["free_s"] for r in rows)
        part_d = sum(r["partials_s"] for r in rows)
        part_f = sum(r["partials_free_s"] for r in rows)
        print("| %s | %d | %d | %d / %d of %d | %.3f / %.3f | %.1f / %.1f |" % (
            model, len(rows), same, errors_drafted, errors_free, words, final_d, final_f,
            part_d, part_f), flush=True)
        for r in rows:
            if r["drafted"] != r["free"]:
                print("  differs: %s\n    with:    %s\n    without: %s" % (
                    os.path.basename(r["clip"]), r["drafted"], r["free"]))
        short = model.rsplit("/", 1)[-1]
        record("stt-neural-modes", "%s, English set live finals, word errors with the draft" % short,
               errors_drafted, "the same without it", errors_free, better="lower", command=command)
        record("stt-neural-modes", "%s, 2 threads, time of the partials with the draft (s)" % short,
               part_d, "the same without it", part_f, better="lower", command=command)
