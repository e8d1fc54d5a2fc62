"""tolvo-helper speech and probe-speech against pocketsphinx_continuous.

On the five LibriVox recordings of Debian's pocketsphinx-testdata, with the
same en-us model, in the same run:
  - word error rate, real-time factor (process wall seconds / audio
    seconds, model load included) and peak resident memory of
    `tolvo-helper speech --file FILE` and of
    `pocketsphinx_continuous -infile FILE`;
  - wall time of `tolvo-helper probe-speech` for a model known to load
    (the stamp of an earlier load kept) and for one it does not know yet,
    which it loads (in a child process) to say whether it is ready;
  - the vocabulary: sentences with names and rare words that the plain
    model misses, spoken by espeak-ng (en-us+klatt, padded, repeatable
    dither), each recognised without and with "--vocabulary" naming its
    rare words: the share of vocabulary words heard, and the word error
    rate of the other words.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from librivox import DATA, MODEL, references, word_errors  # noqa: E402
import orphans  # noqa: E402
from summary import record  # noqa: E402

ROUNDS = 3
PROBES = 50
UNKNOWN_PROBES = 7

UNSPOKEN = "Tolvo, Kubernetes, Grafana, PyTorch"

# (spoken text, vocabulary) for the vocabulary table.
VOCABULARY_SET = [
    ("please send the report to tolvo today", "Tolvo"),
    ("call siobhan after the meeting", "Siobhan"),
    ("the kubernetes cluster is down again", "Kubernetes"),
    ("ask grafana for the numbers", "Grafana"),
    ("mister dashwood will arrive tomorrow", "Mr. Dashwood"),
    ("the pytorch model finished training overnight", "PyTorch"),
    ("book a table at nobu for eight people", "Nobu"),
    ("open the jira ticket about the login page", "Jira, login"),
]


def timed(argv, env=None):
    """Runs argv; returns (stdout, wall seconds, peak resident MB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    # The model process that the helper leaves to end after it
    # (bench/lib/orphans.py).
    left = orphans.reap()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed: {out}")
    return out, wall, max(usage.ru_maxrss, left) / 1024.0


def seconds(path):
    out = subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout
    return float(out)


def main():
    orphans.adopt()
    build = sys.argv[1]
    helper = os.path.join(build, "bin", "tolvo-helper")
    # pocketsphinx whatever neural model is installed (bench/helper-speech-neural
    # measures that one).
    env = dict(os.environ, TOLVO_STT_ENGINE="pocketsphinx", TOLVO_STT_MODELS=os.path.dirname(MODEL))
    os.environ.update(env)
    refs = references()
    ids = sorted(refs)
    files = [os.path.join(DATA, i + ".wav") for i in ids]
    audio = sum(seconds(p) for p in files)
    total_words = sum(len(refs[i]) for i in ids)

    ours = {"err": 0, "wall": 0.0, "mem": 0.0}
    theirs = {"err": 0, "wall": 0.0, "mem": 0.0}
    for _ in range(ROUNDS):
        ours["err"] = theirs["err"] = 0
        for ident, path in zip(ids, files):
            out, wall, mem = timed([helper, "speech", "--file", path])
            ours["err"] += word_errors(refs[ident], json.loads(out)["text"].split())
            ours["wall"] += wall
            ours["mem"] = max(ours["mem"], mem)
            out, wall, mem = timed(["pocketsphinx_continuous", "-infile", path,
                                    "-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
                                    "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"])
            theirs["err"] += word_errors(refs[ident], out.split())
            theirs["wall"] += wall
            theirs["mem"] = max(theirs["mem"], mem)

    probes = []
    for _ in range(PROBES):
        out, wall, _ = timed([helper, "probe-speech"])
        if not json.loads(out)["available"]:
            raise SystemExit("probe-speech: " + out)
        probes.append(wall * 1000.0)
    # A model the probe does not know yet (no stamp of an earlier load):
    # each run gets a cache folder with the kept dictionary cuts only.
    unknown = []
    kept = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tolvo")
    for _ in range(UNKNOWN_PROBES):
        with tempfile.TemporaryDirectory() as cache:
            os.mkdir(os.path.join(cache, "tolvo"))
            for name in os.listdir(kept) if os.path.isdir(kept) else []:
                if name.startswith("dictionary-"):
                    shutil.copy(os.path.join(kept, name), os.path.join(cache, "tolvo", name))
            out, wall, _ = timed([helper, "probe-speech"], dict(os.environ, XDG_CACHE_HOME=cache))
            if not json.loads(out)["available"]:
                raise SystemExit("probe-speech: " + out)
            unknown.append(wall * 1000.0)

    runs = ROUNDS * len(files)
    rtf_ours = ours["wall"] / (ROUNDS * audio)
    rtf_theirs = theirs["wall"] / (ROUNDS * audio)
    print(f"{len(files)} recordings, {audio:.2f} s of audio, {total_words} words, {ROUNDS} rounds")
    print("| measure | tolvo-helper speech | pocketsphinx_continuous | ratio |")
    print("|---|---|---|---|")
    wer_o = 100.0 * ours["err"] / total_words
    wer_t = 100.0 * theirs["err"] / total_words
    print(f"| word error rate, {total_words} words | {wer_o:.1f} % | {wer_t:.1f} % | {wer_o / wer_t:.2f} |")
    print(f"| real-time factor, process (load included) | {rtf_ours:.3f} | {rtf_theirs:.3f} | {rtf_ours / rtf_theirs:.2f} |")
    print(f"| seconds per file, one process each | {ours['wall'] / runs:.3f} | {theirs['wall'] / runs:.3f} | {ours['wall'] / theirs['wall']:.2f} |")
    print(f"| peak memory | {ours['mem']:.0f} MB | {theirs['mem']:.0f} MB | {ours['mem'] / theirs['mem']:.2f} |")
    print(f"| probe-speech wall time, model known to load, median of {PROBES} (ms) | {statistics.median(probes):.1f} | | |")
    print(f"| probe-speech wall time, model not known yet (loaded), median of {UNKNOWN_PROBES} (ms) | {statistics.median(unknown):.1f} | | |")
    peer = "pocketsphinx_continuous -infile"
    record("helper-speech", f"word error rate (%), LibriVox, {total_words} words", wer_o, peer, wer_t)
    record("helper-speech", "seconds per file, one process each (load included)",
           ours["wall"] / runs, peer, theirs["wall"] / runs)
    record("helper-speech", "peak memory (MB)", ours["mem"], peer, theirs["mem"])
    record("helper-speech", f"probe-speech, model known to load, median of {PROBES} (ms)",
           statistics.median(probes))
    print()
    vocabulary_table(helper)


def vocabulary_table(helper):
    import tempfile
    tmp = tempfile.mkdtemp()
    heard = {False: 0, True: 0}
    other_errors = {False: 0, True: 0}
    vocab_total = other_total = 0
    for n, (text, vocabulary) in enumerate(VOCABULARY_SET):
        raw = os.path.join(tmp, f"{n}-raw.wav")
        wav = os.path.join(tmp, f"{n}.wav")
        subprocess.run(["espeak-ng", "-v", "en-us+klatt", "-w", raw, text], check=True)
        subprocess.run(["sox", "-R", raw, "-r", "16000", "-b", "16", "-c", "1", wav,
                        "pad", "0.5", "0.5", "dither", "-s"], check=True, stderr=subprocess.DEVNULL)
        vocab = {w.strip(".,").lower() for entry in vocabulary.split(",") for w in entry.split()}
        ref = text.split()
        rare = [w for w in ref if w in vocab]
        rest = [w for w in ref if w not in vocab]
        vocab_total += len(rare)
        other_total += len(rest)
        for biased in (False, True):
            argv = [helper, "speech", "--file", wav] + (["--vocabulary", vocabulary] if biased else [])
            out, _, _ = timed(argv)
            hyp = json.loads(out)["text"].split()
            heard[biased] += sum(1 for w in rare if w in hyp)
            other_errors[biased] += word_errors(rest, [w for w in hyp if w not in vocab])
    print(f"{len(VOCABULARY_SET)} espeak-ng sentences, {vocab_total} vocabulary words, {other_total} other words")
    print("| measure | without --vocabulary | with --vocabulary |")
    print("|---|---|---|")
    print(f"| vocabulary words heard | {heard[False]} of {vocab_total} | {heard[True]} of {vocab_total} |")
    print(f"| word error rate of the other words | {100.0 * other_errors[False] / other_total:.1f} % "
          f"| {100.0 * other_errors[True] / other_total:.1f} % |")
    # A vocabulary of words that are not spoken must not cost the rest.
    refs = references()
    errors = {False: 0, True: 0}
    words = 0
    for ident in sorted(refs):
        path = os.path.join(DATA, ident + ".wav")
        words += len(refs[ident])
        for biased in (False, True):
            argv = [helper, "speech", "--file", path] + (["--vocabulary", UNSPOKEN] if biased else [])
            out, _, _ = timed(argv)
            errors[biased] += word_errors(refs[ident], json.loads(out)["text"].split())
    print(f"| LibriVox word error rate, vocabulary \"{UNSPOKEN}\" (not spoken) | "
          f"{100.0 * errors[False] / words:.1f} % | {100.0 * errors[True] / words:.1f} % |")


if __name__ == "__main__":
    main()
