#!/usr/bin/python3
"""tolvo-helper context and selection on AT-SPI: wall time per command on a
focused GTK text view under a private Xvfb and D-Bus session, for texts of
growing size with the caret in the middle, and how many answers were the
watchdog's empty fallback (the 0.1 s budget ran out). `tolvo-helper version`
(no accessibility at all) is the peer: the cost of starting the process.
The focus search is the time, in the helper's own debug trace, from the
trust test to the answer of the focused-element request. With --wayland the
field runs natively on a headless sway with no X display.
Usage: bench.py BUILD_FOLDER [--wayland]"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from summary import record  # noqa: E402
from sway import Sway  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
FIELD = os.path.join(ROOT, "tests", "helper", "tools", "context_gtk_field.py")
RUNS = 30
SIZES = [100, 10_000, 100_000, 1_000_000]  # characters
FALLBACKS = {'{"after":"","app":"","before":"","selected":""}', '{"selected":""}'}


def text_of(size):
    # Mostly ASCII with an emoji and an accented letter every line.
    line = "The quick brown fox jumps over the lazy dog \U0001F600 caf\u00e9.\n"
    return (line * (size // len(line) + 1))[:size]


def timed(argv, env):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, capture_output=True)
    elapsed = (time.perf_counter() - start) * 1000
    return elapsed, r.stdout.decode().strip()


TRACE = re.compile(r"^\[\s*([0-9.]+) ms\] (.*)$")


def focus_search_ms(helper, env):
    """Trace time from the trust test to the focused element's answer."""
    r = subprocess.run([helper, "context"], env=dict(env, TOLVO_DEBUG="1"), capture_output=True)
    start = None
    for line in r.stderr.decode(errors="replace").splitlines():
        m = TRACE.match(line)
        if not m:
            continue
        if m.group(2) == "trusted, looking for focus":
            start = float(m.group(1))
        elif start is not None and m.group(2).startswith("AXFocusedUIElement"):
            return float(m.group(1)) - start
    return None


def main():
    build = sys.argv[1]
    helper = os.path.join(build, "bin", "tolvo-helper")
    wayland = "--wayland" in sys.argv[2:]
    if wayland:
        xvfb, sway = None, Sway(helper)
        runtime = sway.dir
        env = dict(sway.env, GDK_BACKEND="wayland")
    else:
        sway = None
        runtime = tempfile.mkdtemp(prefix="ctxb")
        os.chmod(runtime, 0o700)
        xvfb, display = start_xvfb()
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime, GDK_BACKEND="x11")
    bus = os.path.join(runtime, "bus")
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
    for name in ("NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "TOLVO_DEBUG"):
        env.pop(name, None)
    dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=" + bus], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    field = None
    try:
        for _ in range(250):
            if os.path.exists(bus):
                break
            time.sleep(0.02)
        field = subprocess.Popen(["/usr/bin/python3", FIELD, "--view"], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if field.stdout.readline().strip() != b"ready":
            raise RuntimeError("GTK field did not start")
        rows = []
        base = sorted(timed([helper, "version"], env)[0] for _ in range(RUNS))
        rows.append(("version (process start)", "-", base, 0))
        searches = [focus_search_ms(helper, env) for _ in range(RUNS)]
        found = sorted(t for t in searches if t is not None)
        for size in SIZES:
            text = text_of(size)
            request = {"text": text, "caret": len(text) // 2}
            field.stdin.write((json.dumps(request) + "\n").encode())
            field.stdin.flush()
            if field.stdout.readline().strip() != b"ok":
                raise RuntimeError("GTK field did not take the text")
            for command in ("context", "selection"):
                times, fallbacks = [], 0
                for _ in range(RUNS):
                    ms, out = timed([helper, command], env)
                    times.append(ms)
                    # A selection answer is always empty here; only context tells.
                    if command == "context" and out in FALLBACKS:
                        fallbacks += 1
                rows.append((command, size, sorted(times), fallbacks))
        if found:
            print(f"focus search (trace): median {statistics.median(found):.1f} ms, "
                  f"max {found[-1]:.1f} ms, found in {len(found)}/{RUNS} runs")
        else:
            print(f"focus search (trace): no focused element in {RUNS} runs")
        print(f"{RUNS} runs each; wall time of the whole process in ms")
        print("| command | text (chars) | median | p90 | max | fallback answers |")
        print("|---|---|---|---|---|---|")
        for command, size, times, fallbacks in rows:
            p90 = times[int(len(times) * 0.9) - 1]
            fb = "-" if command != "context" else f"{fallbacks}/{RUNS}"
            print(f"| {command} | {size} | {statistics.median(times):.1f} | {p90:.1f} | "
                  f"{times[-1]:.1f} | {fb} |")
        session = "Wayland (sway)" if wayland else "X11 (Xvfb)"
        for command, size, times, fallbacks in rows:
            if command == "context" and size in (SIZES[0], SIZES[-1]):
                record("context", f"{session}: context, {size:,} characters, median (ms)",
                       statistics.median(times), "tolvo-helper version (process start)",
                       statistics.median(base),
                       command="bench/context/run build" + (" (--wayland)" if wayland else ""))
    finally:
        if field:
            field.stdin.close()
            field.wait(timeout=10)
        dbus.terminate()
        dbus.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
            shutil.rmtree(runtime, ignore_errors=True)
        if sway:
            sway.stop()


if __name__ == "__main__":
    main()
