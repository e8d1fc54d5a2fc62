#!/usr/bin/env python3
"""Word errors of a recogniser's results on a manifest.

    score.py MANIFEST RESULTS.jsonl [--name NAME] [--clips]

RESULTS holds one JSON object per line with at least "set", "id" and "text"
(reference.py's output; an engine's benchmark may print the same lines),
optionally "seconds" and "language". Both texts go through normalize.py.
Prints a Markdown table: per set the clips, reference words, word errors,
error rate, clips whose language came out wrong, and the summed seconds;
with --clips also every clip that has errors. A clip of the manifest with
no result counts all its words as deleted (and is listed as missing).
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from normalize import Normalizer, word_errors  # noqa: E402


def score(manifest, results, normalizer, skip_missing=False):
    """{set: {"clips", "words", "errors", "wrong_language", "seconds", "missing", "detail"}}.
    A clip without a result counts as all words deleted, or with
    skip_missing is left out of the counts (and still listed as missing)."""
    by_key = {(r["set"], r["id"]): r for r in results}
    out = {}
    for set_name, items in manifest["sets"].items():
        if not any(k[0] == set_name for k in by_key):
            continue
        s = {"clips": 0, "words": 0, "errors": 0, "wrong_language": 0, "seconds": 0.0,
             "missing": [], "detail": []}
        for item in items:
            ref = normalizer.words(item["text"])
            r = by_key.get((set_name, item["id"]))
            if r is None:
                s["missing"].append(item["id"])
                if skip_missing:
                    continue
            s["clips"] += 1
            s["words"] += len(ref)
            if r is None:
                s["errors"] += len(ref)
                continue
            hyp = normalizer.words(r["text"])
            e = word_errors(ref, hyp)
            s["errors"] += e
            s["seconds"] += float(r.get("seconds", 0.0))
            if r.get("language") and r["language"] != item["language"]:
                s["wrong_language"] += 1
            if e:
                s["detail"].append((item["id"], e, " ".join(ref), " ".join(hyp)))
        out[set_name] = s
    return out


def table(scores, name):
    lines = ["| Recogniser | Set | Clips | Words | Word errors | Rate | Wrong language | Seconds |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for set_name, s in scores.items():
        rate = 100.0 * s["errors"] / s["words"] if s["words"] else 0.0
        lines.append("| %s | %s | %d | %d | %d | %.1f %% | %d | %.1f |" % (
            name, set_name, s["clips"], s["words"], s["errors"], rate, s["wrong_language"],
            s["seconds"]))
    return "\n".join(lines)


SHOWN_CHARACTERS = 200


def shortened(text):
    return text if len(text) <= SHOWN_CHARACTERS else text[:SHOWN_CHARACTERS] + " …"


def details(scores):
    lines = []
    for set_name, s in scores.items():
        if s["missing"]:
            lines.append("- %s: %d clips without a result: %s" % (
                set_name, len(s["missing"]), ", ".join(s["missing"])))
        for clip, e, ref, hyp in s["detail"]:
            lines.append("- %s/%s: %d: `%s` → `%s`" % (set_name, clip, e, ref, shortened(hyp)))
    return "\n".join(lines)


def readResults(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("manifest")
    parser.add_argument("results")
    parser.add_argument("--name", default="")
    parser.add_argument("--clips", action="store_true")
    args = parser.parse_args()
    with open(args.manifest, encoding="utf-8") as f:
        manifest = json.load(f)
    scores = score(manifest, readResults(args.results), Normalizer())
    print(table(scores, args.name or os.path.basename(args.results)))
    if args.clips:
        print()
        print(details(scores))


if __name__ == "__main__":
    main()
