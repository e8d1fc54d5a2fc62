#!/usr/bin/env python3
"""Builds the neural recognizer's evaluation sets and prints their manifest.

    dataset.py [--sets en,de,fr,ru] [--cache DIR]

Prints one JSON object: {"sets": {name: [{"id", "path", "text",
"language", "source"}...]}}, each path a 16 kHz mono 16-bit WAV, each text
the reference transcript (normalise it with normalize.py before counting).

The English set ("en"):
  - pocketsphinx-testdata's recordings with known transcripts: the five
    LibriVox clips, goforward.raw ("go forward ten meters", the sentence of
    its grammar) and the five cards/*.wav (cards.transcription).
    numbers.raw and something.raw have no transcript and are left out, and
    so is tidigits/dhd.2934z.raw ("two nine three four zero"): Whisper
    writes it "2934-0", which no normaliser can tell from the number two
    thousand nine hundred thirty four, so it would count a correct
    recognition as five errors;
  - the sentences of sentences_en.txt spoken by espeak-ng (en-us+klatt).
The "en-piper" set: the same English sentences spoken by the piper voice
en_US-ljspeech-medium (rhasspy/piper-voices on the model hub, fetched by
piper's own downloader into the cache), with its noise scales at 0 so that
the speech is the same every time. It needs piper-tts in its own venv
(setup-piper.sh; $TOLVO_PIPER_PYTHON, default /opt/tolvo-piper/bin/python)
and is left out, with a note on standard error, when that is missing.
The German, French and Russian sets ("de", "fr", "ru") are the sentences of
sentences_<lang>.txt spoken by espeak-ng (de+klatt3, fr+klatt, ru: the
voices the reference understands best; the Russian one it hardly does).

Generated audio goes to the cache folder (default
$XDG_CACHE_HOME/tolvo/bench-stt-neural), never into git; it is made again
only when missing, and the same every time (speak.py: fixed seeds, no
dither). Needs only the standard library, espeak-ng and sox.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speak  # noqa: E402

TESTDATA = "/usr/share/pocketsphinx/test/data"
VOICES = {"en": "en-us+klatt", "de": "de+klatt3", "fr": "fr+klatt", "ru": "ru"}
PIPER_VOICE = "en_US-ljspeech-medium"
SETS = ["en", "en-piper", "de", "fr", "ru"]
# Seeds of the padding noise: a set's base plus the sentence's line number.
SEED_BASE = {"en": 1000, "de": 2000, "fr": 3000, "ru": 4000, "en-piper": 5000}


def defaultCache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tolvo", "bench-stt-neural")


def sentences(lang):
    with open(os.path.join(HERE, "sentences_%s.txt" % lang), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def transcriptLines(path):
    """'<s> words </s> (name)' lines -> {name: words}."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "(" not in line:
                continue
            words, _, name = line.rpartition("(")
            out[name.strip().rstrip(")")] = " ".join(
                w for w in words.split() if w not in ("<s>", "</s>"))
    return out


def rawToWav(raw, rate, out):
    """A headerless 16-bit little-endian mono file as a 16 kHz WAV."""
    if not os.path.exists(out):
        tmp = out + ".tmp.wav"
        subprocess.run(["sox", "-D", "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
                        "-r", str(rate), raw, "-r", "16000", tmp], check=True)
        os.replace(tmp, out)
    return out


def testdataItems(cache):
    items = []
    librivox = os.path.join(TESTDATA, "librivox")
    for name, text in sorted(transcriptLines(os.path.join(librivox, "transcription")).items()):
        items.append({"id": "librivox-" + name.rsplit("-", 1)[1],
                      "path": os.path.join(librivox, name + ".wav"), "text": text,
                      "source": "librivox"})
    items.append({"id": "goforward",
                  "path": rawToWav(os.path.join(TESTDATA, "goforward.raw"), 16000,
                                   os.path.join(cache, "goforward.wav")),
                  "text": "go forward ten meters", "source": "pocketsphinx-testdata"})
    cards = os.path.join(TESTDATA, "cards")
    for name, text in sorted(transcriptLines(os.path.join(cards, "cards.transcription")).items()):
        items.append({"id": "cards-" + name, "path": os.path.join(cards, name + ".wav"),
                      "text": text, "source": "pocketsphinx-testdata"})
    for item in items:
        item["language"] = "en"
    return items


def spokenItems(lang, cache):
    items = []
    for n, text in enumerate(sentences(lang), start=1):
        path = os.path.join(cache, "espeak-%s-%02d.wav" % (lang, n))
        if not os.path.exists(path):
            speak.speak(text, VOICES[lang], path + ".tmp.wav", SEED_BASE[lang] + n)
            os.replace(path + ".tmp.wav", path)
        items.append({"id": "espeak-%s-%02d" % (lang, n), "path": path, "text": text,
                      "language": lang, "source": "espeak-ng " + VOICES[lang]})
    return items


def piperPython():
    return os.environ.get("TOLVO_PIPER_PYTHON", "/opt/tolvo-piper/bin/python")


def piperItems(cache):
    voices = os.path.join(cache, "piper")
    model = os.path.join(voices, PIPER_VOICE + ".onnx")
    if not os.path.exists(model):
        subprocess.run([piperPython(), "-m", "piper.download_voices", PIPER_VOICE,
                        "--data-dir", voices], check=True, stdout=sys.stderr)
    items = []
    for n, text in enumerate(sentences("en"), start=1):
        path = os.path.join(cache, "piper-en-%02d.wav" % n)
        if not os.path.exists(path):
            spoken = path + ".piper.wav"
            subprocess.run([piperPython(), "-m", "piper", "-m", model, "-f", spoken,
                            "--noise-scale", "0", "--noise-w-scale", "0"],
                           input=text.encode("utf-8"), check=True, stdout=sys.stderr,
                           stderr=subprocess.DEVNULL)
            speak.finish(spoken, path + ".tmp.wav", SEED_BASE["en-piper"] + n)
            os.remove(spoken)
            os.replace(path + ".tmp.wav", path)
        items.append({"id": "piper-en-%02d" % n, "path": path, "text": text, "language": "en",
                      "source": "piper " + PIPER_VOICE})
    return items


def build(sets, cache):
    os.makedirs(cache, exist_ok=True)
    out = {}
    for name in sets:
        if name == "en":
            out[name] = testdataItems(cache) + spokenItems("en", cache)
        elif name == "en-piper":
            if not os.path.exists(piperPython()):
                print("dataset.py: no piper at %s (setup-piper.sh): the en-piper set is left out"
                      % piperPython(), file=sys.stderr)
                continue
            out[name] = piperItems(cache)
        else:
            out[name] = spokenItems(name, cache)
    return {"sets": out}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--cache", default=defaultCache())
    args = parser.parse_args()
    sets = [s for s in args.sets.split(",") if s]
    unknown = [s for s in sets if s not in SETS]
    if unknown:
        parser.error("unknown sets: " + ",".join(unknown))
    json.dump(build(sets, args.cache), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
