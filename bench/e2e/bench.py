#!/usr/bin/python3
"""The push-to-talk road after the key is let go: time from the release of
the key to the text complete in a focused GTK entry, with each step's
share, for the programs built here beside the same road on peers.

tolvo road: `tolvo-helper keys` swallows Right Alt (code 61); the key is
pressed with xdotool (XTest); the speech goes at real-time pace, 100 ms per
write, into `tolvo-stt --stdin`; at the release the stream's "up" line
makes the host close the audio; the finals until "done" are the transcript
(step "last final"); `tolvo-llm --serve`, started before the round as a host
keeps it, sends it to the stub model server (step "llm reply"); `tolvo-helper
type` types the reply (step "typing", to the field's last change).

peer road: the same audio at the same pace into `pocketsphinx_continuous
-infile /dev/stdin`; the release closes its input; its text at exit is the
transcript; a direct HTTP call to the same stub; `xdotool type`.

The stub (tests/llm/stub_server.py --sentence) answers at once with the
transcript made a sentence. Two recordings: the repository's sample and the
longest LibriVox recording of pocketsphinx-testdata. Rounds alternate the
roads; medians are shown.
Usage: bench.py BUILD_FOLDER"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from summary import record  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
GTK_FIELD = os.path.join(ROOT, "tests", "helper", "tools", "typing_gtk_entry.py")
STUB = os.path.join(ROOT, "tests", "llm", "stub_server.py")
# A short utterance (the repository's sample) and the longest LibriVox
# recording of Debian's pocketsphinx-testdata (several stretches of speech).
RECORDINGS = [
    ("samples/speech.wav", os.path.join(ROOT, "samples", "speech.wav")),
    ("librivox 0870", "/usr/share/pocketsphinx/test/data/librivox/"
                      "sense_and_sensibility_01_austen_64kb-0870.wav"),
]
ROUNDS = 5
CHUNK_SECONDS = 0.1
LIMIT = 60.0  # bounds a hang of any step


class Lines:
    """A child's standard output, line by line, each with its arrival time."""

    def __init__(self, proc):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for raw in proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.monotonic(), None))
            self.cond.notify_all()

    def wait(self, wanted, start=0):
        """The first (index, time, line) from `start` on for which wanted(line)."""
        deadline = time.monotonic() + LIMIT
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    at, line = self.lines[i]
                    if line is None:
                        raise RuntimeError("output ended before the expected line")
                    if wanted(line):
                        return i, at, line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no expected line within %d s" % LIMIT)
                self.cond.wait(left)

    def wait_end(self):
        """(index, time) of the end of the output."""
        deadline = time.monotonic() + LIMIT
        with self.cond:
            while not self.lines or self.lines[-1][1] is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("the output did not end within %d s" % LIMIT)
                self.cond.wait(left)
            return len(self.lines) - 1, self.lines[-1][0]


def json_has(key, value=None):
    def wanted(line):
        try:
            j = json.loads(line)
        except ValueError:
            return False
        return isinstance(j, dict) and key in j and (value is None or j[key] == value)
    return wanted


def start(argv, env, stdin=subprocess.PIPE):
    return subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)


def feed(proc, audio):
    """Writes the audio at real-time pace, then returns (the input stays open)."""
    step = int(16000 * CHUNK_SECONDS) * 2
    due = time.monotonic()
    for at in range(0, len(audio), step):
        proc.stdin.write(audio[at:at + step])
        proc.stdin.flush()
        due += CHUNK_SECONDS
        time.sleep(max(0.0, due - time.monotonic()))


def field_done(field, expected):
    """The time of the field's change that made its text `expected`."""
    _, at, _ = field.wait(json_has("text", expected))
    return at


def tolvo_round(build, env, audio, llm, llm_lines):
    helper = os.path.join(build, "bin", "tolvo-helper")
    field_proc = start(["/usr/bin/python3", GTK_FIELD], env)
    field = Lines(field_proc)
    field.wait(lambda line: line == "ready")
    keys_proc = start([helper, "keys"], env)
    keys = Lines(keys_proc)
    keys.wait(json_has("type", "ready"))
    keys_proc.stdin.write(b"swallow 61\n")
    keys_proc.stdin.flush()
    keys.wait(json_has("type", "swallow"))
    subprocess.run(["xdotool", "keydown", "Alt_R"], env=env, check=True)
    stt_proc = start([os.path.join(build, "bin", "tolvo-stt"), "--stdin"], env)
    stt = Lines(stt_proc)
    feed(stt_proc, audio)

    released = time.monotonic()
    subprocess.run(["xdotool", "keyup", "Alt_R"], env=env, check=True)
    keys.wait(json_has("type", "up"))
    stt_proc.stdin.close()
    done_index, done_at, _ = stt.wait(json_has("type", "done"))
    finals = [json.loads(line)["text"] for _, line in stt.lines[:done_index]
              if json_has("type", "final")(line)]
    transcript = " ".join(t for t in finals if t)

    start_index = len(llm_lines.lines)
    llm.stdin.write((json.dumps({"id": 1, "prompt": transcript}) + "\n").encode())
    llm.stdin.flush()
    _, reply_at, reply = llm_lines.wait(json_has("id"), start_index)
    text = json.loads(reply)["text"]
    subprocess.run([helper, "type", text], env=env, stdout=subprocess.DEVNULL, check=True)
    typed_at = field_done(field, text)

    keys_proc.stdin.write(b"quit\n")
    keys_proc.stdin.flush()
    for proc in (keys_proc, stt_proc):
        proc.wait(timeout=LIMIT)
    field_proc.stdin.close()
    field_proc.wait(timeout=LIMIT)
    return transcript, (done_at - released, reply_at - done_at, typed_at - reply_at)


def peer_round(env, audio, port):
    field_proc = start(["/usr/bin/python3", GTK_FIELD], env)
    field = Lines(field_proc)
    field.wait(lambda line: line == "ready")
    sphinx = start(["pocketsphinx_continuous", "-infile", "/dev/stdin", "-logfn", "/dev/null"], env)
    sphinx_lines = Lines(sphinx)
    feed(sphinx, audio)

    released = time.monotonic()
    sphinx.stdin.close()
    end_index, done_at = sphinx_lines.wait_end()
    sphinx.wait(timeout=LIMIT)
    transcript = " ".join(line for _, line in sphinx_lines.lines[:end_index] if line)

    body = json.dumps({"model": "stub-model", "stream": False,
                       "messages": [{"role": "user", "content": transcript}]}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/v1/chat/completions" % port, body,
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=LIMIT) as answer:
        text = json.loads(answer.read())["choices"][0]["message"]["content"]
    reply_at = time.monotonic()
    subprocess.run(["xdotool", "type", "--", text], env=env, check=True)
    typed_at = field_done(field, text)
    field_proc.stdin.close()
    field_proc.wait(timeout=LIMIT)
    return transcript, (done_at - released, reply_at - done_at, typed_at - reply_at)


def start_stub(folder):
    port_file = os.path.join(folder, "port")
    stub = subprocess.Popen([sys.executable, STUB, "--port-file", port_file, "--sentence"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            return stub, int(open(port_file).read())
        time.sleep(0.02)
    stub.kill()
    raise SystemExit("the stub model server did not start")


def wait_for_window_manager(env):
    """Waits until a window manager announces itself on the root window."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        root = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                              capture_output=True, text=True).stdout
        if "window id" in root:
            return
        time.sleep(0.05)
    raise SystemExit("openbox did not start")


def compare(build, env, audio, llm, llm_lines, port):
    """Rounds of both roads on one recording: (steps, transcripts) by road."""
    results = {"tolvo": [], "peer": []}
    texts = {}
    for _ in range(ROUNDS):
        texts["tolvo"], steps = tolvo_round(build, env, audio, llm, llm_lines)
        results["tolvo"].append(steps)
        texts["peer"], steps = peer_round(env, audio, port)
        results["peer"].append(steps)
    return results, texts


def report(name, seconds, results, texts):
    median = {road: [statistics.median(s[i] for s in results[road]) for i in range(3)]
              for road in results}
    total = {road: statistics.median(sum(s) for s in results[road]) for road in results}
    print()
    print("%s (%.2f s), %d rounds per road, medians in ms" % (name, seconds, ROUNDS))
    print("tolvo transcript: %s" % texts["tolvo"])
    print("peer transcript:  %s" % texts["peer"])
    print()
    print("| step | tolvo road (ms) | share | peer road (ms) | share | ratio |")
    print("|---|---|---|---|---|---|")
    names = ("last final after release", "llm reply", "typing into the field")
    for i, step in enumerate(names):
        t, p = median["tolvo"][i], median["peer"][i]
        print("| %s | %.0f | %.0f %% | %.0f | %.0f %% | %.2f |"
              % (step, t * 1000, 100 * t / total["tolvo"], p * 1000, 100 * p / total["peer"],
                 t / p if p else float("nan")))
    print("| release to text in the field | %.0f | | %.0f | | %.2f |"
          % (total["tolvo"] * 1000, total["peer"] * 1000, total["tolvo"] / total["peer"]),
          flush=True)
    record("e2e", "release to text in the field, %s (%.1f s), median (ms)" % (name, seconds),
           total["tolvo"] * 1000, "pocketsphinx_continuous, direct HTTP call, xdotool type",
           total["peer"] * 1000)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    xvfb, display = start_xvfb()
    folder = tempfile.mkdtemp(prefix="tolvo-e2e-")
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    stub, port = start_stub(folder)
    llm_env = dict(env, TOLVO_LLM_URL="http://127.0.0.1:%d/v1" % port)
    for name in ("TOLVO_LLM_MODEL", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                 "all_proxy", "ALL_PROXY"):
        llm_env.pop(name, None)
    llm = start([os.path.join(build, "bin", "tolvo-llm"), "--serve"], llm_env)
    llm_lines = Lines(llm)
    try:
        wait_for_window_manager(env)
        for name, path in RECORDINGS:
            with wave.open(path) as w:
                audio = w.readframes(w.getnframes())
                seconds = w.getnframes() / w.getframerate()
            report(name, seconds, *compare(build, env, audio, llm, llm_lines, port))
    finally:
        llm.stdin.close()
        llm.wait(timeout=LIMIT)
        for proc in (stub, wm, xvfb):
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
