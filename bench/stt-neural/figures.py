#!/opt/tolvo-reference/bin/python
"""Writes reference_figures.md: the reference implementation's word errors
on the evaluation sets.

    figures.py [--models tiny,base] [--fallback-models M,...] [--auto-models M,...]
               [--cache DIR] [--work DIR] [--threads N]

Builds the sets (dataset.py), runs reference.py for each model (plain
greedy in each clip's own language; the model's own language detection,
"auto", on the non-English sets, for the models of --auto-models, by
default all; the temperature fallback only for the models named by
--fallback-models, by default none: see the note it writes) and scores the
results (score.py). The JSON lines of
each run stay in --work (default: the cache folder) for comparisons; a run
whose file is already there and complete is not repeated.
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dataset  # noqa: E402
import score  # noqa: E402
from normalize import Normalizer  # noqa: E402

NON_ENGLISH = ["de", "fr", "ru"]


def run(manifest_path, manifest, model, sets, language, out, threads, fallback=False,
        reuse=False):
    expected = sum(len(manifest["sets"][s]) for s in sets if s in manifest["sets"])
    if os.path.exists(out) and len(score.readResults(out)) == expected:
        return score.readResults(out)
    if reuse:
        # Whatever an earlier, perhaps cut-short run left; the score counts
        # the missing clips as deleted words and lists them.
        for path in (out, out + ".tmp"):
            if os.path.exists(path):
                return score.readResults(path)
        return []
    command = [sys.executable, os.path.join(HERE, "reference.py"), manifest_path,
               "--model", "openai/whisper-" + model, "--sets", ",".join(sets),
               "--threads", str(threads)]
    if language:
        command += ["--language", language]
    if fallback:
        command.append("--fallback")
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        subprocess.run(command, stdout=f, stderr=subprocess.DEVNULL, check=True)
    os.replace(out + ".tmp", out)
    return score.readResults(out)


def bySource(manifest, results, set_name):
    """The clips of one set regrouped by their source, as a manifest of sets
    named "<set> <source>", with the results renamed to match."""
    sets, source_of = {}, {}
    for item in manifest["sets"].get(set_name, []):
        name = "%s: %s" % (set_name, item["source"])
        sets.setdefault(name, []).append(item)
        source_of[item["id"]] = name
    renamed = [dict(r, set=source_of[r["id"]]) for r in results
               if r["set"] == set_name and r["id"] in source_of]
    return {"sets": sets}, renamed


def versions():
    import torch
    import transformers
    return "transformers %s, torch %s (Debian python3-torch), Python %s" % (
        transformers.__version__, torch.__version__, platform.python_version())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default="tiny,base")
    parser.add_argument("--fallback-models", default=None)
    parser.add_argument("--auto-models", default=None)
    parser.add_argument("--cache", default=dataset.defaultCache())
    parser.add_argument("--work", default="")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--out", default=os.path.join(HERE, "reference_figures.md"))
    parser.add_argument("--reuse", default="",
                        help="models whose runs are only read from --work, never started")
    args = parser.parse_args()
    work = args.work or args.cache
    os.makedirs(work, exist_ok=True)

    manifest = dataset.build(dataset.SETS, args.cache)
    manifest_path = os.path.join(work, "manifest.json")
    with open(manifest_path, "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)
    sets = list(manifest["sets"])
    normalizer = Normalizer()

    rows, fallback_rows, auto_rows, clips, partial, source_rows = [], [], [], [], [], []
    models = [m for m in args.models.split(",") if m]
    fallback_models = (args.fallback_models or "").split(",")
    auto_models = models if args.auto_models is None else args.auto_models.split(",")
    reused = args.reuse.split(",")
    for model in models:
        results = run(manifest_path, manifest, model, sets, "",
                      os.path.join(work, "reference-%s.jsonl" % model), args.threads,
                      reuse=model in reused)
        scores = score.score(manifest, results, normalizer, skip_missing=model in reused)
        rows.append(score.table(scores, "whisper-" + model).splitlines()[2:])
        clips.append(("whisper-" + model, score.details(scores)))
        by_source, renamed = bySource(manifest, results, "en")
        source_rows.append(score.table(score.score(by_source, renamed, normalizer,
                                                   skip_missing=model in reused),
                                       "whisper-" + model).splitlines()[2:])
        total = sum(len(i) for i in manifest["sets"].values())
        finished = sum(v["clips"] for v in scores.values())
        if model in reused and finished < total:
            partial.append("whisper-%s was scored on the %d clips its run finished (of %d); "
                           "its rows count only those." % (model, finished, total))
        if model in fallback_models:
            fallback = run(manifest_path, manifest, model, sets, "",
                           os.path.join(work, "reference-%s-fallback.jsonl" % model),
                           args.threads, fallback=True, reuse=model in reused)
            fallback_rows.append(
                score.table(score.score(manifest, fallback, normalizer,
                                        skip_missing=model in reused), "whisper-" + model)
                .splitlines()[2:])
        others = [s for s in NON_ENGLISH if s in manifest["sets"]]
        if model in auto_models and others:
            auto = run(manifest_path, manifest, model, others, "auto",
                       os.path.join(work, "reference-%s-auto.jsonl" % model), args.threads,
                       reuse=model in reused)
            auto_rows.append(
                score.table(score.score(manifest, auto, normalizer,
                                        skip_missing=model in reused), "whisper-" + model)
                .splitlines()[2:])

    header = score.table({}, "").splitlines()

    def tableLines(groups):
        body = [r for rs in groups for r in rs]
        return header + body if body else ["(not run)"]

    words = {s: sum(len(normalizer.words(i["text"])) for i in items)
             for s, items in manifest["sets"].items()}
    lines = [
        "# The reference's word errors on the neural recognizer's evaluation sets",
        "",
        "Written by `bench/stt-neural/figures.py` on %s (%s; %d cores, shared and busy)." % (
            datetime.date.today().isoformat(), versions(), os.cpu_count() or 0),
        "",
        "Reference: Hugging Face transformers' `WhisperForConditionalGeneration.generate`, greedy "
        "(num_beams 1, no sampling, no temperature fallback), timestamps on, task transcribe, "
        "models `openai/whisper-*` from the hub, float32 on the CPU, %d threads. Texts of both "
        "sides normalised by `normalize.py` (the rules of `tests/support/text_normalizer.h`), "
        "word errors = word-level edit distance, rate = errors / reference words. Seconds: "
        "wall time per clip (features + generation) summed, on a loaded machine: only a rough "
        "guide, compare engines in the same run." % args.threads,
        "",
        "Sets (`dataset.py`): " + "; ".join("%s %d clips, %d words" % (s, len(items), words[s])
                                            for s, items in manifest["sets"].items()) + ".",
        "`en`: the five LibriVox recordings, goforward and the five cards recordings of "
        "pocketsphinx-testdata (their transcripts), then the 40 sentences "
        "of `sentences_en.txt` by espeak-ng `en-us+klatt`; `en-piper`: those sentences by piper "
        "`en_US-ljspeech-medium`; `de`, `fr`, `ru`: espeak-ng `de+klatt3`, `fr+klatt`, `ru`.",
        "",
        "For orientation, the published figures on LibriSpeech test-clean (greedy) are 7.6 %, "
        "5.0 % and 3.4 % for tiny, base and small. espeak-ng's voices are harder than real "
        "speech for these models, piper's much easier; the French and Russian voices are "
        "barely intelligible to them, and greedy decoding of the French clips runs into "
        "repetition loops (hundreds of inserted words), which is what the C++ engine must "
        "reproduce when it decodes the same way.",
        "",
        "## Each clip in its own language",
        "",
    ] + tableLines(rows) + ([""] + partial if partial else []) + [
        "",
        "The English set by source (real recordings against synthetic speech):",
        "",
    ] + tableLines(source_rows) + [
        "",
        "## With the temperature fallback",
        "",
        "`reference.py --fallback`: results with a gzip compression ratio above 2.4 (loops) or "
        "a mean log-probability below -1.0 decoded again at temperatures 0.2 ... 1.0 (seeded "
        "sampling), no-speech threshold 0.6: what Whisper decoding does by default. Plain "
        "greedy decoding above has no such guard, and one looping clip can add hundreds of "
        "errors (the French rows; see the clips below). transformers 4.44.2's fallback is "
        "broken on these single-window clips: its mean log-probability comes out as -inf "
        "(in `_retrieve_avg_logprobs` the scores are lined up with the sequence from its end, "
        "and a token meets a score where it was suppressed: LibriVox 0880, tiny: 15 scores "
        "for 17 tokens), so every clip is decoded again at every temperature and the last, "
        "sampled result is kept (0880 becomes \"He was not. Anild's spows young man.\" for "
        "greedy's right \"He was not an ill-disposed young man.\"). It is run only when "
        "asked for (`--fallback-models`), and is no reference for a fallback of our own.",
        "",
    ] + tableLines(fallback_rows) + [
        "",
        "## Language detected by the model (non-English sets)",
        "",
        "Same decoding with the language left to the model; `Wrong language` counts clips "
        "whose detected language is not the set's.",
        "",
    ] + tableLines(auto_rows) + ["", "## Clips with errors (plain greedy)", ""]
    for name, detail in clips:
        lines += ["### " + name, "", detail or "(none)", ""]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip() + "\n")
    print("wrote " + args.out)


if __name__ == "__main__":
    main()
