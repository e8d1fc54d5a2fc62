"""Test speech from espeak-ng, made the same way every time.

espeak-ng speaks the text at 22.05 kHz; sox converts it to 16 kHz mono
16-bit without dither; half a second of padding goes on each side, and a
faint seeded noise (a few LSB) covers the whole clip so that no stretch is
exact digital zero (recognisers and voice detectors behave differently on
true silence). Only the standard library, espeak-ng and sox are needed.
"""

import os
import random
import struct
import subprocess
import tempfile
import wave

RATE = 16000
PAD_SECONDS = 0.5
NOISE_LSB = 3


def speak(text, voice, out_path, seed=0):
    """Writes `text` spoken by espeak-ng voice `voice` to `out_path` (WAV)."""
    with tempfile.TemporaryDirectory() as tmp:
        spoken = os.path.join(tmp, "espeak.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-w", spoken, text], check=True)
        return finish(spoken, out_path, seed)


def finish(spoken, out_path, seed):
    """A synthesiser's WAV `spoken` (any rate) as the padded, noisy 16 kHz
    clip `out_path`."""
    with tempfile.TemporaryDirectory() as tmp:
        pcm16 = os.path.join(tmp, "16k.raw")
        subprocess.run(["sox", "-D", spoken, "-t", "raw", "-e", "signed-integer", "-b", "16",
                        "-c", "1", "-r", str(RATE), pcm16], check=True)
        with open(pcm16, "rb") as f:
            data = f.read()
    speech = list(struct.unpack("<%dh" % (len(data) // 2), data))
    pad = [0] * int(PAD_SECONDS * RATE)
    samples = pad + speech + pad
    rng = random.Random(seed)
    noisy = [max(-32768, min(32767, s + rng.randint(-NOISE_LSB, NOISE_LSB))) for s in samples]
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with wave.open(out_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(noisy), *noisy))
    return out_path
