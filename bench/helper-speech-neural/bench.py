"""tolvo-helper probe-speech and speech on the neural recognizer, beside the
helper on pocketsphinx in the same run.

Usage: bench.py BUILD [MODEL...]. Each MODEL is what TOLVO_STT_MODEL takes
(a hub repository installed in the hub's cache, or a folder of its files);
default: openai/whisper-tiny and openai/whisper-base.

For each engine:
  - start to answer of `tolvo-helper probe-speech` (the neural model is
    loaded to answer), median of PROBES runs;
  - start to answer of `tolvo-helper speech --file FILE --locale en-US` on
    the five LibriVox recordings of Debian's pocketsphinx-testdata, one
    process per file (model load included), and their word error rate
    after the shared normalisation (bench/stt-neural/normalize.py);
  - the vocabulary: sentences with names and terms spoken by espeak-ng
    (en-us+klatt, padded, repeatable dither), each recognised without and
    with "--vocabulary" naming its rare words: the vocabulary entries
    heard as spelled (compared after normalisation, so that pocketsphinx's
    lower case counts), and the word error rate of the other words; then the LibriVox word error rate with a vocabulary of words
    that are not spoken.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "stt-neural"))
from librivox import DATA, MODEL, references  # noqa: E402
from normalize import Normalizer, word_errors  # noqa: E402
import orphans  # noqa: E402
from summary import record  # noqa: E402

PROBES = 15
DEFAULT_MODELS = ["openai/whisper-tiny", "openai/whisper-base"]
UNSPOKEN = "Tolvo, Kubernetes, Grafana, PyTorch"

# (spoken text, vocabulary).
VOCABULARY_SET = [
    ("please send the report to tolvo today", "Tolvo"),
    ("call siobhan after the meeting", "Siobhan"),
    ("the kubernetes cluster is down again", "Kubernetes"),
    ("ask grafana for the numbers", "Grafana"),
    ("mister dashwood will arrive tomorrow", "Mr. Dashwood"),
    ("the pytorch model finished training overnight", "PyTorch"),
    ("book a table at nobu for eight people", "Nobu"),
    ("open the jira ticket about the login page", "Jira, login"),
    ("please send the report to siobhan kowalczyk before friday", "Siobhan, Kowalczyk"),
    ("ngozi okafor will review the tolvo release notes", "Ngozi Okafor, Tolvo"),
    ("ask niamh about the kubernetes cluster in reykjavik", "Niamh, Kubernetes, Reykjavik"),
]


def timed(argv, env):
    """Runs argv; returns (stdout, wall seconds)."""
    start = time.monotonic()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    wall = time.monotonic() - start
    orphans.reap()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed: {proc.stdout}{proc.stderr}")
    return proc.stdout, wall


def text_of(out):
    return json.loads(out)["text"]


def spoken_set(tmp):
    files = []
    for n, (text, _) in enumerate(VOCABULARY_SET):
        raw = os.path.join(tmp, f"{n}-raw.wav")
        wav = os.path.join(tmp, f"{n}.wav")
        subprocess.run(["espeak-ng", "-v", "en-us+klatt", "-w", raw, text], check=True)
        subprocess.run(["sox", "-R", raw, "-r", "16000", "-b", "16", "-c", "1", wav,
                        "pad", "0.5", "0.5", "dither", "-s"], check=True, stderr=subprocess.DEVNULL)
        files.append(wav)
    return files


def measure(helper, env, norm, refs, spoken):
    row = {}
    probes = []
    for _ in range(PROBES):
        out, wall = timed([helper, "probe-speech"], env)
        if not json.loads(out)["available"]:
            raise SystemExit("probe-speech: " + out)
        probes.append(wall * 1000.0)
    row["probe"] = statistics.median(probes)

    walls, errors, words = [], 0, 0
    for ident in sorted(refs):
        out, wall = timed([helper, "speech", "--file", os.path.join(DATA, ident + ".wav"),
                           "--locale", "en-US"], env)
        walls.append(wall * 1000.0)
        reference = norm.words(" ".join(refs[ident]))
        errors += word_errors(reference, norm.words(text_of(out)))
        words += len(reference)
    row["speech"] = statistics.median(walls)
    row["wer"] = 100.0 * errors / words
    row["words"] = words

    written = {False: 0, True: 0}
    other_errors = {False: 0, True: 0}
    vocab_total = other_total = 0
    for wav, (text, vocabulary) in zip(spoken, VOCABULARY_SET):
        entries = [e.strip() for e in vocabulary.split(",")]
        rare = {w.lower().strip(".") for e in entries for w in e.split()}
        ref = norm.words(text)
        rest = [w for w in ref if w not in rare]
        vocab_total += len(entries)
        other_total += len(rest)
        for biased in (False, True):
            argv = [helper, "speech", "--file", wav] + (["--vocabulary", vocabulary] if biased else [])
            out, _ = timed(argv, env)
            said = text_of(out)
            heard = f" {norm.text(said)} "
            written[biased] += sum(1 for e in entries if f" {norm.text(e)} " in heard)
            other_errors[biased] += word_errors(rest, [w for w in norm.words(said) if w not in rare])
    row["written"] = written
    row["vocab_total"] = vocab_total
    row["other"] = {k: 100.0 * v / other_total for k, v in other_errors.items()}
    row["other_total"] = other_total

    unspoken = {False: 0, True: 0}
    for ident in sorted(refs):
        path = os.path.join(DATA, ident + ".wav")
        reference = norm.words(" ".join(refs[ident]))
        for biased in (False, True):
            argv = [helper, "speech", "--file", path] + (["--vocabulary", UNSPOKEN] if biased else [])
            out, _ = timed(argv, env)
            unspoken[biased] += word_errors(reference, norm.words(text_of(out)))
    row["unspoken"] = {k: 100.0 * v / words for k, v in unspoken.items()}
    return row


def main():
    orphans.adopt()
    build = sys.argv[1]
    models = sys.argv[2:] or DEFAULT_MODELS
    helper = os.path.join(build, "bin", "tolvo-helper")
    base = {k: v for k, v in os.environ.items()
            if k not in ("TOLVO_STT_ENGINE", "TOLVO_STT_URL", "TOLVO_DEBUG")}
    engines = [("pocketsphinx", dict(base, TOLVO_STT_ENGINE="pocketsphinx",
                                     TOLVO_STT_MODELS=os.path.dirname(MODEL)))]
    for model in models:
        engines.append((model, dict(base, TOLVO_STT_ENGINE="whisper", TOLVO_STT_MODEL=model)))
    norm = Normalizer()
    refs = references()
    with tempfile.TemporaryDirectory() as tmp:
        spoken = spoken_set(tmp)
        rows = [(name, measure(helper, env, norm, refs, spoken)) for name, env in engines]
    first = rows[0][1]
    print(f"{len(refs)} LibriVox recordings ({first['words']} words), {len(VOCABULARY_SET)} espeak-ng "
          f"sentences ({first['vocab_total']} vocabulary entries, {first['other_total']} other words)")
    print("| engine | probe-speech, median (ms; to pocketsphinx) | speech, median per file (ms; to pocketsphinx) "
          "| LibriVox word errors "
          "| vocabulary entries heard, without / with | other words' errors, without / with "
          "| LibriVox errors, unspoken vocabulary |")
    print("|---|---|---|---|---|---|---|")
    for name, r in rows:
        probe_ratio = "" if r is first else f" ({r['probe'] / first['probe']:.1f}x)"
        speech_ratio = "" if r is first else f" ({r['speech'] / first['speech']:.2f}x)"
        print(f"| {name} | {r['probe']:.0f}{probe_ratio} | {r['speech']:.0f}{speech_ratio} | {r['wer']:.1f} % "
              f"| {r['written'][False]} / {r['written'][True]} of {r['vocab_total']} "
              f"| {r['other'][False]:.1f} % / {r['other'][True]:.1f} % "
              f"| {r['unspoken'][False]:.1f} % / {r['unspoken'][True]:.1f} % |")
    # Per neural model, against the helper on pocketsphinx in the same run.
    for name, r in rows[1:]:
        short = name.rsplit("/", 1)[-1]
        record("helper-speech-neural", f"{short}: speech --file, median per file, load included (ms)",
               r["speech"], "the helper on pocketsphinx", first["speech"])
        record("helper-speech-neural", f"{short}: word error rate (%), LibriVox, {r['words']} words",
               r["wer"], "the helper on pocketsphinx", first["wer"])


if __name__ == "__main__":
    main()
