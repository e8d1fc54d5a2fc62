#!/usr/bin/env python3
"""Runs tolvo-stt on a manifest of dataset.py and prints one JSON line per clip.

    engine.py BUILD MANIFEST [--engine whisper|pocketsphinx] [--model REPO]
              [--threads N] [--sets en,de]

One `tolvo-stt --serve --locale L` per set (the model loaded once, each
clip a path line), the locale from the set's language (en-US, de-DE,
fr-FR, ru-RU). Each output line has "set", "id", "path", "text",
"language" (the result's locale's language) and "seconds" (the result's
wallSeconds), the shape score.py reads.
"""

import argparse
import json
import os
import subprocess
import sys

LOCALES = {"en": "en-US", "de": "de-DE", "fr": "fr-FR", "ru": "ru-RU"}


def run_set(binary, env, set_name, items):
    language = items[0]["language"]
    locale = LOCALES.get(language, language)
    by_path = {item["path"]: item for item in items}
    proc = subprocess.run([binary, "--serve", "--locale", locale],
                          input="".join(item["path"] + "\n" for item in items),
                          capture_output=True, text=True, env=env, timeout=7200)
    results = []
    for line in proc.stdout.splitlines():
        event = json.loads(line)
        item = by_path.get(event.get("path", ""))
        if item is None:
            continue
        results.append({"set": set_name, "id": item["id"], "path": item["path"],
                        "text": event.get("text", ""),
                        "language": event.get("locale", "").split("-")[0],
                        "seconds": event.get("wallSeconds", 0.0),
                        "error": event.get("error")})
    if proc.returncode != 0:
        print(f"engine.py: tolvo-stt ended with {proc.returncode} on set {set_name}: "
              f"{proc.stderr.strip()[-500:]}", file=sys.stderr)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("manifest")
    parser.add_argument("--engine", default="whisper")
    parser.add_argument("--model", default="openai/whisper-tiny")
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--sets", default="")
    args = parser.parse_args()
    with open(args.manifest, encoding="utf-8") as f:
        manifest = json.load(f)
    env = dict(os.environ, TOLVO_STT_ENGINE=args.engine, TOLVO_STT_MODEL=args.model)
    if args.threads > 0:
        env["TOLVO_STT_THREADS"] = str(args.threads)
    binary = os.path.join(args.build, "bin", "tolvo-stt")
    wanted = set(filter(None, args.sets.split(",")))
    for set_name, items in manifest["sets"].items():
        if (wanted and set_name not in wanted) or not items:
            continue
        for result in run_set(binary, env, set_name, items):
            print(json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
