"""tolvo-helper on a hung X server: how long each command takes to answer.

Two kinds of hang, each on a private Xvfb:
- a listener that takes every connection and never answers (DISPLAY names
  a TCP port of this script's): time from the command's start to its end;
- a real Xvfb stopped with SIGSTOP while the command is at work: "keys"
  once it has written its ready line, "press 0 5000" once its key is down,
  "type" of a long text once it has started typing; time from the SIGSTOP
  to the command's end.
Each row is the median of ROUNDS runs (X11_HUNG_ROUNDS, default 5), with
the worst beside it, and the answer of the last run. The target is 1 s.
The peer: `xdotool type hello` against the same listener, stopped after
PEER_BOUND seconds if it has not ended by then (it waits for the server
without a limit of its own).
Usage: bench.py BUILD
"""
import ctypes
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

ROUNDS = int(os.environ.get("X11_HUNG_ROUNDS", "5"))
PEER_BOUND = 10.0

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from summary import record  # noqa: E402


def xvfb():
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read)
    return proc, ":" + number.decode().strip()


def silent_listener():
    s = socket.socket()
    for n in range(500, 1000):
        try:
            s.bind(("127.0.0.1", 6000 + n))
            break
        except OSError:
            continue
    s.listen(64)
    taken = []

    def accept():
        while True:
            try:
                taken.append(s.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return s, "127.0.0.1:%d" % (s.getsockname()[1] - 6000)


def helper(build, args, display, **kw):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.Popen([os.path.join(build, "bin", "tolvo-helper")] + args, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, **kw)


def never_answers(build, display, args):
    start = time.monotonic()
    p = helper(build, args, display)
    out, _ = p.communicate(timeout=60)
    return time.monotonic() - start, out.strip()


X11 = ctypes.CDLL("libX11.so.6")
X11.XOpenDisplay.restype = ctypes.c_void_p
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
X11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
X11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def key_down(display, keycode):
    d = X11.XOpenDisplay(display.encode())
    keys = ctypes.create_string_buffer(32)
    X11.XQueryKeymap(d, keys)
    X11.XCloseDisplay(d)
    return keys.raw[keycode // 8] >> (keycode % 8) & 1 == 1


def stopped_while(build, args, ready):
    x, display = xvfb()
    try:
        p = helper(build, args, display)
        ready(p, display)
        os.kill(x.pid, signal.SIGSTOP)
        start = time.monotonic()
        # Standard input stays open: its end would end "keys".
        out = p.stdout.read()
        took = time.monotonic() - start
        p.wait(timeout=60)
        lines = out.strip().splitlines()
        return took, lines[-1] if lines else "(nothing, status %d)" % p.returncode
    finally:
        os.kill(x.pid, signal.SIGCONT)
        x.kill()
        x.wait()


def after_ready(p, display):
    p.stdout.readline()


def after_key_down(p, display):
    while not key_down(display, 38):
        time.sleep(0.01)


def after_a_moment(p, display):
    time.sleep(0.3)


def peer_type(display):
    """Seconds until `xdotool type hello` ends against `display`, or None
    when it is still waiting after PEER_BOUND seconds (then killed)."""
    start = time.monotonic()
    p = subprocess.Popen(["xdotool", "type", "hello"], env=dict(os.environ, DISPLAY=display),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p.wait(timeout=PEER_BOUND)
        return time.monotonic() - start
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None


def row(name, runs):
    times = [t for t, _ in runs]
    print("| %s | %.2f | %.2f | `%s` |" % (name, statistics.median(times), max(times), runs[-1][1]))
    return times


def main():
    build = sys.argv[1]
    print("| hang, command | median s | worst s | answer |")
    print("|---|---|---|---|")
    listener, display = silent_listener()
    worst = {}
    for args in (["trusted"], ["front"], ["paste"], ["type", "hello"], ["key", "enter"],
                 ["press", "0", "10"], ["keys"]):
        worst[args[0]] = max(row("never answers, " + " ".join(args[:1]),
                                 [never_answers(build, display, args) for _ in range(ROUNDS)]))
    peer = peer_type(display)
    print("| never answers, xdotool type hello (peer) | %s | | %s |"
          % ("%.2f" % peer if peer is not None else "-",
             "ended" if peer is not None else "still waiting after %.0f s, killed" % PEER_BOUND))
    listener.close()
    record("x11-hung-server", "server never answers: type hello, worst of %d, to the answer (s)" % ROUNDS,
           worst["type"], "xdotool type hello" + ("" if peer is not None else
                                                  " (no end in %.0f s, killed)" % PEER_BOUND), peer)
    record("x11-hung-server", "server never answers: slowest command, worst of %d (s)" % ROUNDS,
           max(worst.values()), "", None)
    text = "a" * 100000
    for name, args, ready in (("keys", ["keys"], after_ready),
                              ("press", ["press", "0", "5000"], after_key_down),
                              ("type", ["type", text], after_a_moment)):
        times = row("stopped at work, " + name,
                    [stopped_while(build, args, ready) for _ in range(ROUNDS)])
        if name == "type":
            record("x11-hung-server", "server stopped during type of 100,000 characters: worst of %d, "
                   "stop to the answer (s)" % ROUNDS, max(times), "", None)


if __name__ == "__main__":
    main()
