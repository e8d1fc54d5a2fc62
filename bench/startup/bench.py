"""Start-up of the speech programs: process start -> ready to take audio.

Each row runs one program many times, interleaved with its peer, and takes
the median wall time:
- tolvo-stt --serve: until its ready line;
- tolvo-stt --stdin with empty input: until it exits (set-up, then the end
  of input at once);
- tolvo-stt FILE and tolvo-helper speech --file FILE on a 0.1 s clip of
  near-silence (so that decoding adds little to the start-up), and
  tolvo-helper probe-speech: until they exit;
- the same two on the 2.2 s "go forward ten meters", start-up and decoding;
- the peer: pocketsphinx_continuous -infile on the same empty recording
  with the same model, which loads the model (full dictionary) and exits.
A second build folder (argument 2, optional) runs the same rows beside it,
for before/after figures: each row of the second build also gets its
ratio to the same row of the first. STARTUP_ROUNDS sets the number of
interleaved rounds (default 7).

Every row is measured twice, in two tables:
- back to back: each run starts as soon as the one before has ended;
- after a pause: each run starts STARTUP_PAUSE seconds (default 2) after
  the one before has ended, as a dictation does after an idle moment. On
  this kind of machine the memory that ended processes gave back is
  handed on to the host after a second or two, and a program that touches
  it again waits for it; a load that looks fast back to back can be slow
  here (huge pages were: 0.51 of the build before back to back, 0.95 after
  a pause).
Usage: bench.py BUILD [OTHER_BUILD]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from summary import record  # noqa: E402

MODEL = "/usr/share/pocketsphinx/model/en-us"
DATA = "/usr/share/pocketsphinx/test/data"
ROUNDS = int(os.environ.get("STARTUP_ROUNDS", "7"))
PAUSE = float(os.environ.get("STARTUP_PAUSE", "2"))


def wall(argv, stdin=b"", until_line=False):
    start = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if until_line:
        p.stdout.readline()
        took = time.monotonic() - start
        p.stdin.close()
        p.wait()
        return took
    p.communicate(stdin)
    return time.monotonic() - start


def main():
    builds = sys.argv[1:]
    tmp = tempfile.mkdtemp()
    wav = os.path.join(tmp, "goforward.wav")
    empty = os.path.join(tmp, "empty.wav")
    subprocess.run(["sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
                    DATA + "/goforward.raw", wav], check=True)
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", empty, "trim", "0", "0.01"],
                   check=True)
    clip = os.path.join(tmp, "clip.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", clip, "synth", "0.1",
                    "whitenoise", "vol", "0.001"], check=True)
    peer = ["pocketsphinx_continuous", "-infile", empty, "-hmm", MODEL + "/en-us", "-lm",
            MODEL + "/en-us.lm.bin", "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]
    rows = []
    for build in builds:
        b = os.path.join(build, "bin")
        rows += [
            (build, "tolvo-stt --serve (ready line)", ([b + "/tolvo-stt", "--serve"], b"", True)),
            (build, "tolvo-stt --stdin, empty input", ([b + "/tolvo-stt", "--stdin"], b"", False)),
            (build, "tolvo-stt FILE (0.1 s)", ([b + "/tolvo-stt", clip], b"", False)),
            (build, "tolvo-helper speech --file (0.1 s)",
             ([b + "/tolvo-helper", "speech", "--file", clip], b"", False)),
            (build, "tolvo-stt FILE (2.2 s)", ([b + "/tolvo-stt", wav], b"", False)),
            (build, "tolvo-helper speech --file (2.2 s)",
             ([b + "/tolvo-helper", "speech", "--file", wav], b"", False)),
            (build, "tolvo-helper probe-speech", ([b + "/tolvo-helper", "probe-speech"], b"", False)),
        ]
    for title, pause in (("back to back", 0.0), (f"after a {PAUSE:g} s pause", PAUSE)):
        measure(title, pause, builds, rows, peer)


def measure(title, pause, builds, rows, peer):
    def timed(argv, stdin=b"", until_line=False):
        if pause > 0:
            time.sleep(pause)
        return wall(argv, stdin, until_line)

    times = {name: [] for name in [(r[0], r[1]) for r in rows] + [("peer", "peer")]}
    # Each round runs a row's builds one after the other, first to last in
    # even rounds and last to first in odd ones, so that each build's row
    # runs as often in either place (what ran just before, and the memory
    # it left, change a load's time by tens of milliseconds here).
    per_build = len(rows) // len(builds)
    for round_number in range(ROUNDS):
        times[("peer", "peer")].append(timed(peer))
        turn = -1 if round_number % 2 else 1
        order = sorted(range(len(rows)), key=lambda i: (i % per_build, turn * i))
        for i in order:
            build, name, (argv, stdin, line) = rows[i]
            times[(build, name)].append(timed(argv, stdin, line))
    peer_median = statistics.median(times[("peer", "peer")])
    print()
    print(f"## {title}")
    print("the cut dictionary is kept between runs (~/.cache/tolvo); every run after the first finds it")
    print(f"peer pocketsphinx_continuous, load and exit: {peer_median * 1000:.0f} ms (median of {ROUNDS})")
    print("| build | program | median (ms) | spread (ms) | ratio to peer | ratio to the first build |")
    print("|---|---|---|---|---|---|")
    for build, name, _ in rows:
        runs = times[(build, name)]
        m = statistics.median(runs)
        first = statistics.median(times[(builds[0], name)])
        against_first = f"{m / first:.2f}" if build != builds[0] else ""
        print(f"| {build} | {name} | {m * 1000:.0f} | {min(runs) * 1000:.0f}-{max(runs) * 1000:.0f} "
              f"| {m / peer_median:.2f} | {against_first} |")
    # The summary keeps the user's case (a start after an idle moment) for
    # the first build: the three ways tolvo-stt starts against the peer's load.
    if pause > 0:
        for name in ("tolvo-stt --serve (ready line)", "tolvo-stt --stdin, empty input",
                     "tolvo-stt FILE (0.1 s)"):
            record("startup", f"{name}, after a {PAUSE:g} s pause, median (ms)",
                   statistics.median(times[(builds[0], name)]) * 1000.0,
                   "pocketsphinx_continuous, load and exit", peer_median * 1000.0)


if __name__ == "__main__":
    main()
