"""The same measures on the reference implementation (transformers'
WhisperForConditionalGeneration on torch, float32, CPU), as a peer for
network_bench: encode of a 30 s and a 10 s window, a four-token prompt,
and one-token decoder steps with the key-value cache.

peer.py --threads 1,2 [--ours FILE] FOLDER...

--ours names a file holding network_bench's table from the same run; each
model's encode of a 30 s window and its step median at one thread then go
into the summary table (bench/lib/summary.py) beside the reference's.
"""

import argparse
import os
import statistics
import sys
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
    return name, encode30, statistics.median(steps)


def our_rows(path):
    """(model, threads) -> (encode 30 s in s, step median in ms) from
    network_bench's table."""
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 8 and cells[1].isdigit():
                try:
                    rows[(cells[0], int(cells[1]))] = (float(cells[2]), float(cells[6]))
                except ValueError:
                    continue
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--ours")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    ours = our_rows(args.ours) if args.ours else {}
    for folder in args.folders:
        for threads in args.threads.split(","):
            name, encode30, step = bench(folder, int(threads))
            if args.ours and int(threads) == 1:
                summary_rows(name, ours.get((name, 1)), encode30, step)


def summary_rows(name, ours, encode30, step):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
    from summary import record
    peer = "transformers on torch, float32"
    record("whisper-network", f"{name}, 1 thread: encode of a 30 s window (s)",
           ours[0] if ours else None, peer, encode30)
    record("whisper-network", f"{name}, 1 thread: decoder step with the cache, median (ms)",
           ours[1] if ours else None, peer, step * 1e3)


if __name__ == "__main__":
    main()
