"""The same measures on the reference implementation (transformers'
WhisperForConditionalGeneration on torch, float32, CPU), as a peer for
network_bench: encode of a 30 s and a 10 s window, a four-token prompt,
and one-token decoder steps with the key-value cache.

peer.py --threads 1,2 FOLDER...
"""

import argparse
import os
import statistics
import time

import torch
from transformers import WhisperForConditionalGeneration

RUNS = 5
STEPS = 64
PROMPT = [50258, 50259, 50359, 50363]


def timed(f):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def bench(folder, threads):
    torch.set_num_threads(threads)
    model = WhisperForConditionalGeneration.from_pretrained(folder, local_files_only=True).eval()
    encoder = model.get_encoder()
    generator = torch.Generator().manual_seed(12345)
    window = torch.rand((1, model.config.num_mel_bins, 3000), generator=generator) * 2 - 0.8
    with torch.inference_mode():
        encoded = encoder(window).last_hidden_state
        encode30 = timed(lambda: encoder(window))
        # The reference's encoder takes only whole 30 s windows.
        start = time.perf_counter()
        out = model(encoder_outputs=(encoded,), decoder_input_ids=torch.tensor([PROMPT]),
                    use_cache=True)
        prompt = time.perf_counter() - start
        past = out.past_key_values
        steps = []
        for i in range(STEPS):
            token = torch.tensor([[220 + i]])
            start = time.perf_counter()
            out = model(encoder_outputs=(encoded,), decoder_input_ids=token,
                        past_key_values=past, use_cache=True)
            steps.append(time.perf_counter() - start)
            past = out.past_key_values
    steps.sort()
    name = os.path.basename(os.path.normpath(folder))
    print(f"| {name} (reference) | {threads} | {encode30:.3f} | - | - | {prompt * 1e3:.1f} | "
          f"{statistics.median(steps) * 1e3:.2f} | {steps[int(0.9 * len(steps))] * 1e3:.2f} |",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    for folder in args.folders:
        for threads in args.threads.split(","):
            bench(folder, int(threads))


if __name__ == "__main__":
    main()
