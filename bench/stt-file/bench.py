"""tolvo-stt file and serve modes against pocketsphinx's own programs.

On the five LibriVox recordings of Debian's pocketsphinx-testdata, with the
same en-us model, in the same run, against two peers:
  - `pocketsphinx_continuous -infile FILE` with its defaults (live feature
    normalisation, as a user runs it);
  - `pocketsphinx_batch -cmn batch` with tolvo-stt's own decoder settings
    (whole-file feature normalisation, -maxhmmpf 3000 -dither yes
    -bestpath yes): the peer at its best, decoding exactly as tolvo-stt does.
Measured:
  - word error rate and real-time factor (process wall seconds / audio
    seconds, model load included), one process per file;
  - the five files in one process, start to last answer: `tolvo-stt
    --serve` against one `pocketsphinx_batch` over a control file of five;
  - serve mode's seconds per file after "ready" against a one-shot
    `tolvo-stt FILE` process per file;
  - peak resident memory of each process.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from librivox import DATA, MODEL, references, word_errors  # noqa: E402
import orphans  # noqa: E402
from summary import record  # noqa: E402

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib")

ROUNDS = 3

MODEL_ARGS = ["-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
              "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]
# tolvo-stt's decoder settings for whole files (common/speech_decoder.cpp).
OUR_SETTINGS = ["-maxhmmpf", "3000", "-dither", "yes", "-bestpath", "yes"]
WAV_HEADER = 44  # bytes of the recordings' RIFF header, skipped as audio


def continuous_argv(path):
    return ["pocketsphinx_continuous", "-infile", path] + MODEL_ARGS


def batch_argv(folder, ids, hyp):
    """pocketsphinx_batch over the recordings `ids`, hypotheses to `hyp`."""
    ctl = os.path.join(folder, "ctl-%d" % len(ids))
    with open(ctl, "w") as f:
        f.write("".join(i + "\n" for i in ids))
    return (["pocketsphinx_batch", "-adcin", "yes", "-adchdr", str(WAV_HEADER), "-cepdir", DATA,
             "-cepext", ".wav", "-ctl", ctl, "-hyp", hyp, "-cmn", "batch"]
            + MODEL_ARGS + OUR_SETTINGS)


def batch_hypotheses(hyp):
    """{recording: words} from a -hyp file ("words (id score)" per line)."""
    found = {}
    with open(hyp) as f:
        for line in f:
            text, _, rest = line.rstrip("\n").rpartition(" (")
            found[rest.split()[0]] = words(text)
    return found


def words(text):
    return text.split()


def timed(argv):
    """Runs argv; returns (stdout, wall seconds)."""
    start = time.monotonic()
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    return out, time.monotonic() - start


def main():
    build = sys.argv[1]
    stt = os.path.join(build, "bin", "tolvo-stt")
    refs = references()
    ids = sorted(refs)
    files = [os.path.join(DATA, i + ".wav") for i in ids]
    audio = 0.0
    for path in files:
        audio += json.loads(subprocess.run([stt, path], capture_output=True, text=True).stdout)["audioSeconds"]
    total_words = sum(len(refs[i]) for i in ids)

    folder = tempfile.mkdtemp(prefix="stt-file-bench-")
    hyp = os.path.join(folder, "hyp")
    ours_err = theirs_err = batch_err = 0
    ours_wall = theirs_wall = batch_wall = 0.0
    ours_five = batch_five = 0.0
    for _ in range(ROUNDS):
        ours_err = theirs_err = batch_err = 0
        for ident, path in zip(ids, files):
            out, wall = timed([stt, path])
            result = json.loads(out)
            ours_err += word_errors(refs[ident], words(result["text"]))
            ours_wall += wall
            out, wall = timed(continuous_argv(path))
            theirs_err += word_errors(refs[ident], words(out))
            theirs_wall += wall
            _, wall = timed(batch_argv(folder, [ident], hyp))
            batch_err += word_errors(refs[ident], batch_hypotheses(hyp)[ident])
            batch_wall += wall
        ours_five += serve_all_s(stt, files)
        _, wall = timed(batch_argv(folder, ids, hyp))
        assert sorted(batch_hypotheses(hyp)) == ids
        batch_five += wall
    # Peak memory, each measured in a fresh child (ru_maxrss of children is
    # the maximum over every child waited for).
    theirs_peak = peak_of(continuous_argv(files[0]))
    batch_peak = peak_of(batch_argv(folder, ids[:1], hyp))
    ours_peak = peak_of([stt, files[0]])

    # Serve mode: one process, every file ROUNDS times after "ready".
    serve = subprocess.Popen([stt, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = serve.stdout.readline()
    assert json.loads(ready)["type"] == "ready", ready
    start = time.monotonic()
    answers = 0
    for _ in range(ROUNDS):
        for path in files:
            serve.stdin.write(path + "\n")
            serve.stdin.flush()
            json.loads(serve.stdout.readline())
            answers += 1
    serve_per_file = (time.monotonic() - start) / answers
    serve.stdin.close()
    serve.wait()
    serve_peak = peak_of_serve(stt, files)

    n = ROUNDS * len(files)
    print("| measure | tolvo-stt | pocketsphinx_continuous | ratio | pocketsphinx_batch -cmn batch "
          "| ratio |")
    print("|---|---|---|---|---|---|")
    print("| word error rate, %d words | %.1f %% | %.1f %% | %.2f | %.1f %% | %.2f |" % (
        total_words, 100.0 * ours_err / total_words, 100.0 * theirs_err / total_words,
        ours_err / max(theirs_err, 1), 100.0 * batch_err / total_words,
        ours_err / max(batch_err, 1)))
    print("| real-time factor, process (load included) | %.3f | %.3f | %.2f | %.3f | %.2f |" % (
        ours_wall / (ROUNDS * audio), theirs_wall / (ROUNDS * audio), ours_wall / theirs_wall,
        batch_wall / (ROUNDS * audio), ours_wall / batch_wall))
    print("| seconds per file, one process each | %.3f | %.3f | %.2f | %.3f | %.2f |" % (
        ours_wall / n, theirs_wall / n, ours_wall / theirs_wall, batch_wall / n,
        ours_wall / batch_wall))
    print("| %d files in one process, start to last answer (s) | %.3f (--serve) | | | %.3f | %.2f |"
          % (len(files), ours_five / ROUNDS, batch_five / ROUNDS, ours_five / batch_five))
    print("| seconds per file, serve mode after ready | %.3f | | %.2f of one-shot | | |" % (
        serve_per_file, serve_per_file / (ours_wall / n)))
    print("| peak memory, file mode | %.0f MB | %.0f MB | %.2f | %.0f MB | %.2f |" % (
        ours_peak, theirs_peak, ours_peak / theirs_peak, batch_peak, ours_peak / batch_peak))
    print("| peak memory, serve mode (%d files) | %.0f MB | | | | |" % (len(files), serve_peak))
    print("audio: %d files, %.2f s; %d rounds" % (len(files), audio, ROUNDS))
    wer = "word error rate (%%), LibriVox, %d words" % total_words
    per_file = "seconds per file, one process each (load included)"
    batch = "pocketsphinx_batch -cmn batch, same settings"
    continuous = "pocketsphinx_continuous -infile"
    record("stt-file", wer, 100.0 * ours_err / total_words, batch, 100.0 * batch_err / total_words)
    record("stt-file", wer, 100.0 * ours_err / total_words, continuous,
           100.0 * theirs_err / total_words)
    record("stt-file", per_file, ours_wall / n, batch, batch_wall / n)
    record("stt-file", per_file, ours_wall / n, continuous, theirs_wall / n)
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


def serve_all_s(stt, files):
    """Seconds from starting `tolvo-stt --serve` to its answer for the last
    of `files`, all sent at once."""
    start = time.monotonic()
    serve = subprocess.Popen([stt, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    serve.stdin.write("".join(path + "\n" for path in files))
    serve.stdin.flush()
    ready = json.loads(serve.stdout.readline())
    assert ready["type"] == "ready", ready
    for _ in files:
        answer = json.loads(serve.stdout.readline())
        assert "text" in answer, answer
    elapsed = time.monotonic() - start
    serve.stdin.close()
    serve.wait()
    return elapsed


def peak_of(argv):
    """Peak RSS (MB) of one run, measured in a fresh child so earlier runs do not count."""
    code = (orphans.child_prelude(LIB) +
            "import resource,subprocess; subprocess.run(sys.argv[1:], capture_output=True, check=True);"
            "orphans.reap(); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code] + argv, capture_output=True, text=True, check=True)
    return int(out.stdout) / 1024.0


def peak_of_serve(stt, files):
    code = (orphans.child_prelude(LIB) +
            "import resource,subprocess; subprocess.run(sys.argv[1:], input=sys.stdin.read(),"
            "capture_output=True, text=True, check=True);"
            "orphans.reap(); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code, stt, "--serve"], input="\n".join(files) + "\n",
                         capture_output=True, text=True, check=True)
    return int(out.stdout) / 1024.0


if __name__ == "__main__":
    main()
