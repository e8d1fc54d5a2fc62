#!/opt/tolvo-reference/bin/python
"""Runs the reference implementation on a manifest and prints one JSON line
per clip: {"set", "id", "path", "language", "text", "seconds"}.

    reference.py MANIFEST [--model openai/whisper-tiny] [--sets en,de]
                 [--language auto] [--no-timestamps] [--fallback] [--threads N]

The reference is Hugging Face transformers (4.44.2 on Debian's torch 1.13.1,
set up by tests/reference/setup.sh), greedy decoding (num_beams 1, no
sampling, no temperature fallback), timestamps on, task transcribe; the
language is each clip's manifest language unless --language says another
(or "auto": the model detects it; "language" in the output is then the
detected one). --fallback adds the usual safeguards of Whisper decoding:
a result whose gzip compression ratio exceeds 2.4 or whose mean token
log-probability is below -1.0 is decoded again at temperature 0.2, 0.4 ...
1.0 (sampling, seeded with 0 for each clip, so runs repeat), and a window
whose no-speech probability exceeds 0.6 with a low log-probability is empty.
In transformers 4.44.2 the mean log-probability of a single-window clip
comes out as -inf (scores and tokens misaligned), so --fallback re-decodes
every clip at every temperature: see reference_figures.md.
MANIFEST is dataset.py's output ("-" for standard input).
`seconds` is the wall time of feature extraction plus generation for the
clip, the model already loaded. Clips are read as int16 / 32768.
"""

import argparse
import json
import os
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("manifest")
    parser.add_argument("--model", default="openai/whisper-tiny")
    parser.add_argument("--sets", default="")
    parser.add_argument("--language", default="")
    parser.add_argument("--no-timestamps", action="store_true")
    parser.add_argument("--fallback", action="store_true")
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()
    if args.threads:
        # Debian's torch runs its matrix products on OpenBLAS, whose own
        # threads would otherwise fill every core besides torch's.
        for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            os.environ[variable] = str(args.threads)
    import numpy as np
    import soundfile
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    if args.threads:
        torch.set_num_threads(args.threads)

    with (sys.stdin if args.manifest == "-" else open(args.manifest, encoding="utf-8")) as f:
        manifest = json.load(f)
    wanted = [s for s in args.sets.split(",") if s] or list(manifest["sets"])

    processor = WhisperProcessor.from_pretrained(args.model)
    model = WhisperForConditionalGeneration.from_pretrained(args.model).eval()
    tokenizer = processor.tokenizer

    for set_name in wanted:
        for item in manifest["sets"][set_name]:
            data, rate = soundfile.read(item["path"], dtype="int16")
            if rate != 16000 or data.ndim != 1:
                raise SystemExit("%s: want 16 kHz mono" % item["path"])
            language = args.language or item["language"]
            kwargs = {"task": "transcribe", "num_beams": 1, "do_sample": False,
                      "return_timestamps": not args.no_timestamps}
            if language != "auto":
                kwargs["language"] = language
            if args.fallback:
                kwargs.update(temperature=(0.0, 0.2, 0.4, 0.6, 0.8, 1.0),
                              compression_ratio_threshold=2.4, logprob_threshold=-1.0,
                              no_speech_threshold=0.6)
                torch.manual_seed(0)
            start = time.perf_counter()
            samples = data.astype(np.float32) / np.float32(32768.0)
            features = processor.feature_extractor(samples, sampling_rate=16000,
                                                   return_tensors="pt").input_features
            with torch.no_grad():
                tokens = model.generate(features, **kwargs)[0].tolist()
            seconds = time.perf_counter() - start
            text = tokenizer.decode(tokens, skip_special_tokens=True).strip()
            print(json.dumps({"set": set_name, "id": item["id"], "path": item["path"],
                              "language": tokenizer.convert_ids_to_tokens(tokens[1]).strip("<|>"),
                              "text": text, "seconds": round(seconds, 4)},
                             ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
