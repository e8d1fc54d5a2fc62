#!/opt/tolvo-reference/bin/python
"""Writes the golden files of the neural recognizer's tests (tests/speech/golden/).

The reference implementation is Hugging Face transformers 4.44.2 running on
torch 1.13.1 (Debian 12's python3-torch, CPU, float32), with the models
openai/whisper-tiny and openai/whisper-base from the model hub. Set it up
with tests/reference/setup.sh, then run by hand:

    /opt/tolvo-reference/bin/python tests/reference/whisper_reference.py

The goldens are committed; the C++ tests read them and need no Python.
tests/speech/golden/README.md describes every field and the tolerances.

The clips: the LibriVox recording 0870 of pocketsphinx-testdata, and short
espeak-ng clips (English, German, French, Russian) that are committed next
to the goldens; a clip missing there is spoken again with
bench/stt-neural/speak.py (same text, voice and seed).
"""

import datetime
import json
import math
import os
import subprocess
import sys

# Debian's torch runs its matrix products on OpenBLAS; unbounded, its threads
# and torch's fill every core, and on a shared machine a run takes minutes.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ.setdefault(_variable, "4")

import numpy as np  # noqa: E402
import soundfile  # noqa: E402
import torch  # noqa: E402
import transformers  # noqa: E402
from transformers import WhisperForConditionalGeneration, WhisperProcessor, pipeline  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GOLDEN = os.path.join(ROOT, "tests", "speech", "golden")
sys.path.insert(0, os.path.join(ROOT, "bench", "stt-neural"))
import speak  # noqa: E402

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav"
ENGLISH_VOICE = "en-us+klatt"

# name -> (espeak-ng voice, text, seed of the padding noise)
SPOKEN = {
    "espeak_en": (ENGLISH_VOICE, "Please open the window before the meeting starts at nine.", 1),
    "espeak_de": ("de+klatt3", "Heute scheint die Sonne und wir gehen in den Park.", 2),
    "espeak_fr": ("fr+klatt", "Le chat dort sur le canapé pendant que les enfants jouent.", 3),
    "espeak_ru": ("ru", "Сегодня хорошая погода, и мы идём гулять в парк.", 4),
}

MEL_FRAMES_IN_FULL = 200
ENCODER_POSITIONS_IN_FULL = 3
SIGNIFICANT = 7


def rounded(x):
    """Floats to SIGNIFICANT digits, recursively, so the files stay small."""
    if isinstance(x, (list, tuple)):
        return [rounded(v) for v in x]
    if isinstance(x, np.ndarray):
        return rounded(x.tolist())
    if isinstance(x, float):
        if not math.isfinite(x):
            return None
        return float("%.*g" % (SIGNIFICANT, x))
    return x


def readSamples(path):
    """The clip as the C++ side reads it: int16 samples / 32768, float32."""
    data, rate = soundfile.read(path, dtype="int16")
    if rate != 16000 or data.ndim != 1:
        raise SystemExit("%s: want 16 kHz mono, got %d Hz, shape %s" % (path, rate, data.shape))
    return data.astype(np.float32) / np.float32(32768.0)


def clipPath(name):
    path = os.path.join(GOLDEN, name + ".wav")
    if not os.path.exists(path):
        voice, text, seed = SPOKEN[name]
        speak.speak(text, voice, path, seed)
    return path


class Reference:
    def __init__(self, model_id):
        self.model_id = model_id
        self.processor = WhisperProcessor.from_pretrained(model_id)
        self.model = WhisperForConditionalGeneration.from_pretrained(model_id).eval()
        self.tokenizer = self.processor.tokenizer

    def features(self, samples):
        return self.processor.feature_extractor(samples, sampling_rate=16000,
                                                return_tensors="pt").input_features

    def generate(self, features, **kwargs):
        with torch.no_grad():
            return self.model.generate(features, num_beams=1, do_sample=False, output_scores=True,
                                       return_dict_in_generate=True, **kwargs)

    def teacherForced(self, features, sequence):
        """Raw log-softmax of the model's logits for each token after the
        first, given all tokens before it (one decoder pass, no processors)."""
        ids = torch.tensor([sequence])
        with torch.no_grad():
            logits = self.model(input_features=features, decoder_input_ids=ids[:, :-1]).logits[0]
        logp = torch.log_softmax(logits.double(), dim=-1)
        target = ids[0, 1:]
        return (logp[torch.arange(len(target)), target].tolist(),
                logits[torch.arange(len(target)), target].tolist())

    def decoding(self, features, timestamps):
        out = self.generate(features, return_timestamps=timestamps, language="en", task="transcribe")
        sequence = out.sequences[0].tolist()
        prompt_length = len(sequence) - len(out.scores)
        generated = sequence[prompt_length:]
        processed = [torch.log_softmax(s[0].double(), dim=-1)[t].item()
                     for s, t in zip(out.scores, generated)]
        raw, raw_logits = self.teacherForced(features, sequence)
        result = {
            "prompt": sequence[:prompt_length],
            "tokens": sequence,
            "generated_logprob_processed": rounded(processed),
            "generated_logprob_raw": rounded(raw[prompt_length - 1:]),
            "generated_logit_raw": rounded(raw_logits[prompt_length - 1:]),
            "text": self.tokenizer.decode(sequence, skip_special_tokens=True),
        }
        if timestamps:
            result["text_with_timestamps"] = self.tokenizer.decode(sequence, decode_with_timestamps=True)
            offsets = self.tokenizer.decode(sequence, output_offsets=True)["offsets"]
            result["segments"] = [{"start": o["timestamp"][0], "end": o["timestamp"][1],
                                   "text": o["text"]} for o in offsets]
        return result

    def tokenTimes(self, features):
        with torch.no_grad():
            out = self.model.generate(features, language="en", task="transcribe", num_beams=1,
                                      do_sample=False, return_timestamps=False,
                                      return_token_timestamps=True, return_dict_in_generate=True)
        sequence = out.sequences[0].tolist()
        times = out.token_timestamps[0].tolist()
        return {"tokens": sequence, "token_times": rounded(times),
                "pieces": [self.tokenizer.decode([t]) for t in sequence]}

    def wordTimes(self, samples):
        asr = pipeline("automatic-speech-recognition", model=self.model, tokenizer=self.tokenizer,
                       feature_extractor=self.processor.feature_extractor, device="cpu")
        out = asr({"raw": samples.copy(), "sampling_rate": 16000}, return_timestamps="word",
                  generate_kwargs={"language": "en", "task": "transcribe"})
        return {"text": out["text"],
                "words": [{"word": c["text"], "start": rounded(c["timestamp"][0]),
                           "end": rounded(c["timestamp"][1])} for c in out["chunks"]]}

    def language(self, features):
        """The language tokens' probabilities after <|startoftranscript|>
        (softmax over the language tokens only), best first."""
        lang_ids = {tok: self.tokenizer.convert_tokens_to_ids(tok)
                    for tok in self.model.generation_config.lang_to_id}
        sot = self.tokenizer.convert_tokens_to_ids("<|startoftranscript|>")
        with torch.no_grad():
            logits = self.model(input_features=features,
                                decoder_input_ids=torch.tensor([[sot]])).logits[0, -1].double()
        names = list(lang_ids)
        probs = torch.softmax(logits[[lang_ids[n] for n in names]], dim=-1).tolist()
        ranked = sorted(zip(names, probs), key=lambda p: -p[1])
        detected = self.tokenizer.convert_ids_to_tokens(self.model.detect_language(features).tolist())
        return {"detected": detected[0],
                "top": [{"token": n, "id": lang_ids[n], "probability": rounded(p)}
                        for n, p in ranked[:5]]}

    def freeText(self, features, language=None):
        """Timestamps on; the language given, else detected by the model."""
        out = self.generate(features, return_timestamps=True, task="transcribe", language=language)
        sequence = out.sequences[0].tolist()
        return {"tokens": sequence,
                "language_token": self.tokenizer.convert_ids_to_tokens(sequence[1]),
                "text": self.tokenizer.decode(sequence, skip_special_tokens=True)}


def melSummary(features, samples):
    mel = features[0].numpy().astype(np.float64)  # 80 x 3000
    return {
        "samples": len(samples),
        "shape": list(mel.shape),
        "first_frames": rounded(mel[:, :MEL_FRAMES_IN_FULL]),
        "bin_mean": rounded(mel.mean(axis=1)),
        "mean": rounded(float(mel.mean())),
        "std": rounded(float(mel.std())),
        "min": rounded(float(mel.min())),
        "max": rounded(float(mel.max())),
    }


def encoderSummary(ref, features):
    with torch.no_grad():
        hidden = ref.model.model.encoder(features).last_hidden_state[0].double().numpy()
    return {
        "shape": list(hidden.shape),
        "position_mean": rounded(hidden.mean(axis=1)),
        "position_std": rounded(hidden.std(axis=1)),
        "first_positions": rounded(hidden[:ENCODER_POSITIONS_IN_FULL]),
        "mean": rounded(float(hidden.mean())),
        "std": rounded(float(hidden.std())),
    }


def torchVersion():
    # Debian's build reports 1.13.0a0; its package version is the real one.
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "python3-torch"],
                             capture_output=True, text=True, check=True).stdout
        return "%s (Debian python3-torch %s)" % (torch.__version__, out)
    except (OSError, subprocess.CalledProcessError):
        return torch.__version__


def provenance(ref):
    return {
        "reference": "transformers %s, torch %s, numpy %s" % (
            transformers.__version__, torchVersion(), np.__version__),
        "model": ref.model_id,
        "written": datetime.date.today().isoformat(),
    }


def write(name, payload):
    path = os.path.join(GOLDEN, name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(payload, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")
    print("wrote %s (%d bytes)" % (os.path.relpath(path, ROOT), os.path.getsize(path)))


def main():
    torch.manual_seed(0)
    torch.set_num_threads(max(1, min(4, os.cpu_count() or 1)))
    os.makedirs(GOLDEN, exist_ok=True)
    tiny = Reference("openai/whisper-tiny")
    base = Reference("openai/whisper-base")

    clips = {"librivox_0870": LIBRIVOX, "espeak_en": clipPath("espeak_en")}
    for name, path in clips.items():
        samples = readSamples(path)
        features = tiny.features(samples)
        payload = dict(provenance(tiny))
        payload["clip"] = os.path.relpath(path, ROOT) if path.startswith(ROOT) else path
        payload["mel"] = melSummary(features, samples)
        payload["encoder"] = encoderSummary(tiny, features)
        payload["decoding"] = tiny.decoding(features, timestamps=True)
        payload["decoding_no_timestamps"] = tiny.decoding(features, timestamps=False)
        payload["token_times"] = tiny.tokenTimes(features)
        payload["word_times"] = tiny.wordTimes(samples)
        write("whisper_tiny_%s.json" % name, payload)

    librivox = readSamples(LIBRIVOX)
    base_features = base.features(librivox)
    payload = dict(provenance(base))
    payload["clip"] = LIBRIVOX
    payload["decoding"] = base.decoding(base_features, timestamps=True)
    write("whisper_base_librivox_0870.json", payload)

    languages = {}
    for name in ("espeak_de", "espeak_fr", "espeak_ru", "espeak_en"):
        voice, text, seed = SPOKEN[name]
        samples = readSamples(clipPath(name))
        entry = {"clip": "tests/speech/golden/%s.wav" % name, "voice": voice, "spoken_text": text,
                 "seed": seed}
        for ref in (tiny, base):
            features = ref.features(samples)
            key = ref.model_id.split("-")[-1]
            entry[key] = {"language": ref.language(features), "transcription": ref.freeText(features),
                          "transcription_in_language": ref.freeText(features, name[-2:])}
        languages[name] = entry
    write("whisper_languages.json", {"reference": provenance(tiny)["reference"],
                                     "written": provenance(tiny)["written"], "clips": languages})


if __name__ == "__main__":
    main()
