#!/usr/bin/env python3
"""The peer recognisers of the neural benchmark, one process each.

    peers.py ENGINE MODEL THREADS FILE     load, transcribe one file, exit
    peers.py ENGINE MODEL THREADS --serve  load, then one file path per stdin line

ENGINE is faster-whisper (CTranslate2, int8 on the CPU; MODEL a converted
model folder) or whisper.cpp (through pywhispercpp; MODEL a ggml file).
Runs in the peers' venv (peers_setup.sh). Every line on standard output is
JSON: {"type": "ready", "loadSeconds"} once the model is loaded (--serve),
{"type": "first", "seconds"} when the first segment is out, then
{"type": "result", "path", "text", "firstSeconds", "wallSeconds"}, times
from the start of that file's transcription (reading the file included).
The caller timestamps the lines as well, so that a whole process is
measured from its start.

Decoding is the same for both and matches tolvo-stt's: English, greedy
(beam 1, one candidate per temperature), temperature 0 with the usual
fallback (0.2 steps up to 1.0 when the compression ratio passes 2.4 or the
mean log probability falls below -1), the previous text as the next
window's prompt within a file but nothing carried from one file to the next
(whisper.cpp's no_context), no voice-activity filter. Both give segment
times, not word times.
"""

import json
import sys
import time
import wave

import numpy as np

FALLBACK_TEMPERATURES = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)


def readWav(path):
    """16 kHz mono 16-bit WAV -> float32 samples in [-1, 1)."""
    with wave.open(path, "rb") as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError("%s: not a 16 kHz mono 16-bit WAV" % path)
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class FasterWhisper:
    def __init__(self, model, threads):
        from faster_whisper import WhisperModel
        self.model = WhisperModel(model, device="cpu", compute_type="int8",
                                  cpu_threads=threads, num_workers=1)

    def transcribe(self, path, onFirst):
        segments, _ = self.model.transcribe(
            readWav(path), language="en", task="transcribe", beam_size=1, best_of=1,
            temperature=list(FALLBACK_TEMPERATURES), compression_ratio_threshold=2.4,
            log_prob_threshold=-1.0, no_speech_threshold=0.6,
            condition_on_previous_text=True, vad_filter=False, word_timestamps=False)
        texts = []
        for segment in segments:
            if not texts:
                onFirst()
            texts.append(segment.text.strip())
        return " ".join(t for t in texts if t)


class WhisperCpp:
    def __init__(self, model, threads):
        from pywhispercpp.model import Model
        self.model = Model(model, n_threads=threads, redirect_whispercpp_logs_to=None,
                           print_progress=False, print_realtime=False,
                           print_timestamps=False, language="en", translate=False,
                           no_context=True, temperature=0.0, temperature_inc=0.2,
                           greedy={"best_of": 1})

    def transcribe(self, path, onFirst):
        seen = []

        def segment(_):
            if not seen:
                seen.append(True)
                onFirst()

        result = self.model.transcribe(readWav(path), new_segment_callback=segment)
        return " ".join(s.text.strip() for s in result if s.text.strip())


ENGINES = {"faster-whisper": FasterWhisper, "whisper.cpp": WhisperCpp}


def transcribeOne(engine, path):
    start = time.monotonic()
    first = []

    def onFirst():
        first.append(time.monotonic() - start)
        say({"type": "first", "seconds": first[0]})

    text = engine.transcribe(path, onFirst)
    wall = time.monotonic() - start
    say({"type": "result", "path": path, "text": text,
         "firstSeconds": first[0] if first else wall, "wallSeconds": wall})


def main(argv):
    if len(argv) != 5 or argv[1] not in ENGINES:
        sys.stderr.write(__doc__)
        return 2
    name, model, threads, target = argv[1], argv[2], int(argv[3]), argv[4]
    start = time.monotonic()
    engine = ENGINES[name](model, threads)
    if target != "--serve":
        transcribeOne(engine, target)
        return 0
    say({"type": "ready", "loadSeconds": time.monotonic() - start})
    for line in sys.stdin:
        path = line.strip()
        if path:
            transcribeOne(engine, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
