"""Live finals against file mode on a larger set than the five recordings.

Every case is one piece of audio given to both modes in the same run:
`tolvo-stt FILE` on it as a WAV file, and `tolvo-stt --stdin` with it piped
at once (the stream's decisions fall on a fixed grid of its own audio, so
the pace and the chunking of the writes do not change its words; the
reader takes 100 ms chunks whatever the writer does). The word errors of
the live finals (joined) and of the file's text are counted against the
reference, per group and in total.

Groups (real speech from Debian's pocketsphinx-testdata; nothing synthetic):
  - librivox: the five LibriVox recordings (71 words), each with 50, 150 and
    300 ms of quiet noise before it and at gains 0.5, 1 and 2 (639 words);
  - cards: the five recordings of spoken playing cards, with 50, 150 and
    300 ms of quiet noise before them (63 words);
  - pairs: two LibriVox recordings in one stream with 0.8 s of quiet noise
    between them (a pause that ends an utterance live), each recording with
    the next (five pairs, 142 words).

Usage: accuracy.py BUILD [JOBS]
"""

import concurrent.futures
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from librivox import DATA, references, word_errors  # noqa: E402
from summary import record  # noqa: E402

CARDS = "/usr/share/pocketsphinx/test/data/cards"
LEADS_MS = (50, 150, 300)
GAINS = (0.5, 1.0, 2.0)
PAUSE_SECONDS = 0.8


def samples_of(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getsampwidth() == 2 and w.getnchannels() == 1
        n = w.getnframes()
        return list(struct.unpack("<%dh" % n, w.readframes(n)))


def quiet_noise(seconds, seed):
    rng = random.Random(seed)
    return [int(rng.gauss(0, 20)) for _ in range(int(seconds * 16000))]


def scaled(samples, gain):
    return [max(-32768, min(32767, int(round(s * gain)))) for s in samples]


def cases():
    """(group, name, samples, reference words)."""
    out = []
    refs = references()
    ids = sorted(refs)
    speech = {i: samples_of(os.path.join(DATA, i + ".wav")) for i in ids}
    for n, ident in enumerate(ids):
        for lead in LEADS_MS:
            for gain in GAINS:
                audio = quiet_noise(lead / 1000.0, n * 1000 + lead) + scaled(speech[ident], gain)
                out.append(("librivox", "%s lead %d ms gain %g" % (ident[-4:], lead, gain), audio, refs[ident]))
    cards = references(os.path.join(CARDS, "cards.transcription"))
    for n, ident in enumerate(sorted(cards)):
        recording = samples_of(os.path.join(CARDS, ident + ".wav"))
        for lead in LEADS_MS:
            audio = quiet_noise(lead / 1000.0, 50000 + n * 1000 + lead) + recording
            out.append(("cards", "%s lead %d ms" % (ident, lead), audio, cards[ident]))
    for n, ident in enumerate(ids):
        other = ids[(n + 1) % len(ids)]
        audio = (quiet_noise(0.15, 90000 + n) + speech[ident] + quiet_noise(PAUSE_SECONDS, 91000 + n)
                 + speech[other])
        out.append(("pairs", "%s + %s" % (ident[-4:], other[-4:]), audio, refs[ident] + refs[other]))
    return out


def run_case(stt, case):
    group, name, audio, ref = case
    raw = struct.pack("<%dh" % len(audio), *audio)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "case.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(raw)
        file_out = subprocess.run([stt, path], capture_output=True, text=True, check=True).stdout
    file_words = json.loads(file_out)["text"].split()
    live_out = subprocess.run([stt, "--stdin", "--timeout", "0"], input=raw, capture_output=True,
                              check=True).stdout.decode()
    finals = [json.loads(line) for line in live_out.splitlines()]
    live_words = " ".join(e["text"] for e in finals if e["type"] == "final").split()
    return group, name, len(ref), word_errors(ref, file_words), word_errors(ref, live_words)


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    stt = os.path.join(build, "bin", "tolvo-stt")
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda c: run_case(stt, c), cases()))
    groups = {}
    for group, _, words, file_errors, live_errors in results:
        g = groups.setdefault(group, [0, 0, 0, 0])
        g[0] += 1
        g[1] += words
        g[2] += file_errors
        g[3] += live_errors
    print("| set | cases | words | file mode WER | live WER | ratio |")
    print("|---|---|---|---|---|---|")
    total = [0, 0, 0, 0]
    for group in ("librivox", "cards", "pairs"):
        g = groups[group]
        total = [a + b for a, b in zip(total, g)]
        print("| %s | %d | %d | %.1f %% | %.1f %% | %.2f |" % (
            group, g[0], g[1], 100.0 * g[2] / g[1], 100.0 * g[3] / g[1], g[3] / max(1, g[2])))
    print("| all | %d | %d | %.1f %% | %.1f %% | %.2f |" % (
        total[0], total[1], 100.0 * total[2] / total[1], 100.0 * total[3] / total[1],
        total[3] / max(1, total[2])))
    record("stt-live", "word error rate (%%) of live finals, %d cases, %d words" % (total[0], total[1]),
           100.0 * total[3] / total[1], "tolvo-stt FILE on the same cases",
           100.0 * total[2] / total[1], command="bench/stt-live/run build (accuracy.py)")
    if os.environ.get("STT_LIVE_ACCURACY_CASES"):
        for group, name, words, file_errors, live_errors in results:
            print("%s %s: %d words, file %d, live %d errors" % (group, name, words, file_errors, live_errors))


if __name__ == "__main__":
    main()
