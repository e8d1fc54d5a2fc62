#!/usr/bin/python3
"""The X11 typing pace: how many of N runs arrive exactly, and at what rate,
for ASCII and mixed texts on the us, de, fr and ru layouts, into the Xlib
test window and a GTK 3 entry on a private Xvfb, idle and with the session's
cores busy.

Each HELPER is LABEL=PATH[:NAME=VALUE...] (a tolvo-helper build to compare,
with variables of its environment) or the word xdotool (`xdotool type --delay 0`).
With --busy the X server, the windows and the typing command run on cores
0 and 1 (this script's affinity; --cores A,B,... for others) with one busy
loop on each, started here and ended by their pids; with --cores alone on
those cores without loops; else unpinned.
A run is exact when the window ends with exactly the text; the rate is the
text's UTF-16 units over the time from the command's start to the last
character received (or the command's end, if later), median over the runs.
Usage: x11_pace.py BUILD_FOLDER [--busy] [--cores A,B,...] [--runs N] [--only xlib|gtk] HELPER..."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from bench import ASCII, MIXED, Window, run_command, units  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

CORES = "0,1"
# A sentence of ASCII and a long ASCII text (per-command costs weigh
# differently on them) and the mixed text.
TEXTS = [("ASCII", ASCII[:75]), ("ASCII", ASCII), ("mixed", MIXED)]
LAYOUTS = ("us", "de", "fr", "ru")


def one_run(argv, text, kind, build, env):
    window = Window(kind, build, env, when_idle=True)
    start = time.monotonic()
    ended = run_command(argv, env)
    got, last = window.wait(text)
    window.close()
    return got == text, units(text) / (max(ended, last or ended) - start)


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args.pop(0))
    busy = "--busy" in args
    runs, only, cores_arg, pinned = 10, None, CORES, False
    helpers = []
    while args:
        arg = args.pop(0)
        if arg == "--busy":
            continue
        if arg == "--cores":
            cores_arg, pinned = args.pop(0), True
        elif arg == "--runs":
            runs = int(args.pop(0))
        elif arg == "--only":
            only = args.pop(0)
        elif arg == "xdotool":
            helpers.append(("xdotool --delay 0", lambda t: ["xdotool", "type", "--delay", "0", t],
                            {}))
        else:
            label, path = arg.split("=", 1)
            path, *assignments = path.split(":")
            extra = dict(a.split("=", 1) for a in assignments)
            helpers.append((label, lambda t, p=os.path.abspath(path): [p, "type", t], extra))
    loops = []
    cores = [int(c) for c in cores_arg.split(",")]
    if busy:
        for core in cores:
            loops.append(subprocess.Popen(["taskset", "-c", str(core), "/usr/bin/python3", "-c",
                                           "while 1: pass"]))
    if busy or pinned:
        # Everything started from here on (the X server, the windows, the
        # typing commands) inherits the cores.
        os.sched_setaffinity(0, cores)
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    load = (f"busy (a loop on each of cores {cores_arg})" if busy else
            f"cores {cores_arg}, no loops" if pinned else "unpinned")
    print(f"load: {load}; runs: {runs}")
    print("| pacing | text (units) | layout | window | exact runs | units/s (median) |")
    print("|---|---|---|---|---|---|")
    try:
        for kind in ("xlib", "gtk"):
            if only and kind != only:
                continue
            for name, text in TEXTS:
                for layout in LAYOUTS:
                    subprocess.run(["setxkbmap", "-display", display, layout], check=True)
                    for label, argv, extra in helpers:
                        results = [one_run(argv(text), text, kind, build, dict(env, **extra))
                                   for _ in range(runs)]
                        exact = sum(1 for ok, _ in results if ok)
                        rate = statistics.median(r for _, r in results)
                        print(f"| {label} | {name} ({units(text)}) | {layout} | {kind} | "
                              f"{exact}/{runs} | {rate:,.0f} |", flush=True)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=5)
        for loop in loops:
            loop.kill()
            loop.wait()


if __name__ == "__main__":
    main()
