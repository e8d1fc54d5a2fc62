#!/usr/bin/python3
"""Typing into a focused window under a private Xvfb: UTF-16 code units per
second that arrive correctly, and the share of characters right, for
`tolvo-helper type` and for xdotool's `type` at --delay 0 and at its
default 12 ms between keys, on the same texts and the same windows (the
Xlib test window of the typing tests, the same window when it does not
answer _NET_WM_PING, and a GTK entry), ASCII and prose on the us layout and
mixed Unicode on us, de, fr and ru; each peer's row says our rate over its
rate, from the same run. The key figures go to the summary table
(bench/lib/summary.py).

Time runs from the start of the command to the last character received
(or the command's end, if later). The share of characters right is the
number of characters of the text found in order in what arrived (difflib
matching blocks) over the text's length; extra characters count against
it too. A row of a fast tool is the median of three runs; "exact runs"
counts those that arrived exactly. With --wayland: the same on a headless
sway, into the native window of the Wayland tests and a GTK entry on
Wayland, beside wtype. The pace sweep behind the X11 pacing is
x11_pace.py (README.md here).
Usage: bench.py BUILD_FOLDER [--wayland]"""

import difflib
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from summary import record  # noqa: E402
from sway import Sway  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
GTK_FIELD = os.path.join(ROOT, "tests", "helper", "tools", "typing_gtk_entry.py")
QUIET = 3.0  # seconds without a new key before a run counts as finished
HANG = 600.0  # seconds before a command that has not ended is killed

ASCII = ("The quick brown fox jumps over the lazy dog; 0123456789! "
         "Pack my box with five dozen liquor jugs? (x+y)*z = 42 & a|b ~ c. ") * 8
MIXED = ("Gr\u00fc\u00dfe aus K\u00f6ln, \u00e7a co\u00fbte 5 \u20ac, "
         "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0, \u041f\u0440\u0438\u0432\u0435\u0442 "
         "\U0001F600\U0001F44D na\u00efve caf\u00e9 \u00bd \u2013 ok. ") * 4
# Dictated prose: a few characters off the us layout, early in the text.
PROSE = ("The caf\u00e9 on the corner sells cr\u00e8me br\u00fbl\u00e9e for 5 \u20ac. My colleague "
         "ordered two, then walked back to the office through the rain and talked about the "
         "weather all afternoon. Next week the whole team goes there again, because the owner "
         "told us that the new menu is ready, at last...")


def units(text):
    return len(text.encode("utf-16-le")) // 2


class Window:
    """A test window; collects the text it receives with arrival times."""

    def __init__(self, kind, build, env, when_idle=False):
        if kind == "xlib":
            argv = [os.path.join(build, "tests", "typing_window")]
        elif kind == "wayland":
            argv = [os.path.join(build, "tests", "wayland_key_window")]
        elif kind == "xlib-noping":
            argv = [os.path.join(build, "tests", "typing_window"), "--no-ping"]
        else:
            # when_idle: the field reports its text once per burst of keys, so
            # that the report costs it no more than a real application's work.
            argv = ["/usr/bin/python3", GTK_FIELD] + (["--when-idle"] if when_idle else [])
        self.kind = kind
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        line = self.proc.stdout.readline().strip()
        while line == b"keymap":
            line = self.proc.stdout.readline().strip()
        if line != b"ready":
            raise RuntimeError(kind + " window did not start")
        self.text = ""
        self.last = None
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode().strip()
            with self.lock:
                if self.kind == "wayland":
                    parts = line.split()
                    if parts[0] == "down" and parts[3] != "-":
                        self.text += bytes.fromhex(parts[3]).decode("utf-8", "replace")
                        self.last = time.monotonic()
                elif self.kind != "gtk":
                    parts = line.split()
                    if parts[0] == "down" and parts[4] != "-":
                        self.text += bytes.fromhex(parts[4]).decode("utf-8", "replace")
                        self.last = time.monotonic()
                else:
                    self.text = json.loads(line)["text"]
                    self.last = time.monotonic()

    def wait(self, expected):
        idle_since = time.monotonic()
        seen = None
        while True:
            time.sleep(0.05)
            with self.lock:
                text, last = self.text, self.last
            if text == expected:
                time.sleep(0.2)  # a doubled key would still be on its way
                with self.lock:
                    return self.text, self.last
            if last != seen:
                seen, idle_since = last, time.monotonic()
            elif time.monotonic() - idle_since > QUIET:
                return text, last

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def share_right(expected, got):
    matcher = difflib.SequenceMatcher(None, expected, got, autojunk=False)
    matched = sum(block.size for block in matcher.get_matching_blocks())
    return matched / max(len(expected), len(got))


def run_command(argv, env):
    """Runs the command; returns the time it ended. A blocking wait sees the
    end at once (subprocess's wait with a timeout polls with sleeps of up to
    50 ms, which rounded every time up to the next step of its back-off); a
    timer bounds a hang."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watchdog = threading.Timer(HANG, proc.kill)
    watchdog.start()
    try:
        proc.wait()
        return time.monotonic()
    finally:
        watchdog.cancel()


def measure(argv, text, kind, build, env):
    window = Window(kind, build, env)
    start = time.monotonic()
    ended = run_command(argv, env)
    got, last = window.wait(text)
    window.close()
    elapsed = max(ended, last or ended) - start
    share = share_right(text, got)
    return units(text) * share / elapsed, share, elapsed


def table(kinds, tools, build, env):
    print("| window | text (UTF-16 units) | tool | units/s right | share right | seconds |")
    print("|---|---|---|---|---|---|")
    for kind in kinds:
        for name, text in (("ASCII", ASCII), ("mixed Unicode", MIXED)):
            for tool, argv in tools:
                rate, share, elapsed = measure(argv(text), text, kind, build, env)
                print(f"| {kind} | {name} ({units(text)}) | {tool} | {rate:,.0f} | "
                      f"{share * 100:.1f} % | {elapsed:.2f} |", flush=True)


WAYLAND_ROUNDS = 3  # runs of each tool on each text and window, in turn


def wayland_figures(runs):
    """The median rate, the runs that arrived exactly and the lowest share
    right of `runs` (as measure() returns them)."""
    rates = sorted(rate for rate, _, _ in runs)
    return {"rate": rates[len(rates) // 2], "exact": sum(1 for _, share, _ in runs if share == 1.0),
            "share": min(share for _, share, _ in runs), "runs": len(runs)}


def wayland(build, helper):
    """The same texts on a headless sway, into the native window of the
    Wayland tests and a GTK entry on Wayland, beside wtype (Debian's): each
    tool types each text WAYLAND_ROUNDS times, the tools in turn, each time
    into a new window. Rates are medians; the ratio is ours over wtype's in
    the same run. The GTK entry's figures go into the summary."""
    from summary import record  # noqa: E402
    sway = Sway(helper)
    env = dict(sway.env, NO_AT_BRIDGE="1", GDK_BACKEND="wayland")
    tools = [("tolvo-helper type", lambda t: [helper, "type", t]), ("wtype", lambda t: ["wtype", t])]
    try:
        print("| window | text (UTF-16 units) | tool | units/s right (median) | exact runs | "
              "lowest share right | ratio to wtype |")
        print("|---|---|---|---|---|---|---|")
        for kind in ("wayland", "gtk"):
            for name, text in (("ASCII", ASCII), ("mixed Unicode", MIXED)):
                runs = {tool: [] for tool, _ in tools}
                for _ in range(WAYLAND_ROUNDS):
                    for tool, argv in tools:
                        runs[tool].append(measure(argv(text), text, kind, build, env))
                figures = {tool: wayland_figures(r) for tool, r in runs.items()}
                ours, theirs = figures["tolvo-helper type"], figures["wtype"]
                for tool, f in figures.items():
                    ratio = f"{ours['rate'] / theirs['rate']:.2f}" if tool == "wtype" else ""
                    print(f"| {kind} | {name} ({units(text)}) | {tool} | {f['rate']:,.0f} | "
                          f"{f['exact']}/{f['runs']} | {f['share'] * 100:.1f} % | {ratio} |",
                          flush=True)
                if kind == "gtk":
                    label = "ASCII" if name == "ASCII" else "mixed Unicode"
                    record("typing", f"{label} into a GTK entry on sway, UTF-16 units/s right",
                           ours["rate"], "wtype", theirs["rate"], better="higher")
                    record("typing", f"{label} into a GTK entry on sway, runs exact of "
                           f"{ours['runs']}", ours["exact"], "wtype", theirs["exact"],
                           better="higher")
    finally:
        sway.stop()


REPEATS = 3  # runs of each fast tool per row; the row shows the median run
SLOW_PEER = "xdotool type (12 ms)"
FAST_PEER = "xdotool type --delay 0"
OURS = "tolvo-helper type"


def x11_tools(helper):
    return [
        (OURS, lambda t: [helper, "type", t]),
        (FAST_PEER, lambda t: ["xdotool", "type", "--delay", "0", t]),
        # xdotool's default: 12 ms between keys.
        (SLOW_PEER, lambda t: ["xdotool", "type", t]),
    ]


def median_run(argv, text, kind, build, env, repeats):
    """The run of median rate among `repeats`, and how many were exact."""
    results = sorted((measure(argv, text, kind, build, env) for _ in range(repeats)),
                     key=lambda r: r[0])
    exact = sum(1 for r in results if r[1] == 1.0)
    return results[len(results) // 2], exact


def x11(build, helper):
    """The X11 rows: each tool on the same texts, windows and layouts, with
    our rate over each peer's; returns {(window, layout, text name): {tool:
    (rate, share, seconds, exact runs, runs)}}."""
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    tools = x11_tools(helper)
    # ASCII as long as the mixed text too: per-command costs (start-up,
    # the final wait) weigh the same on both.
    runs = [("us", "ASCII", ASCII), ("us", "ASCII short", ASCII[:units(MIXED)]),
            ("us", "prose with accents", PROSE)] + [
        (layout, "mixed Unicode", MIXED) for layout in ("us", "de", "fr", "ru")]
    figures = {}
    print("| window | layout | text (UTF-16 units) | tool | units/s right | share right | "
          "exact runs | seconds | ours / tool's rate |")
    print("|---|---|---|---|---|---|---|---|---|")
    try:
        for kind in ("xlib", "xlib-noping", "gtk"):
            for layout, name, text in runs:
                subprocess.run(["setxkbmap", "-display", display, layout], check=True)
                row = {}
                for tool, argv in tools:
                    # xdotool's default pace is the same on every layout and
                    # text: the long ASCII and the mixed text on us suffice.
                    if tool == SLOW_PEER and (layout != "us" or name not in ("ASCII",
                                                                             "mixed Unicode")):
                        continue
                    repeats = 1 if tool == SLOW_PEER else REPEATS
                    (rate, share, elapsed), exact = median_run(argv(text), text, kind, build,
                                                               env, repeats)
                    row[tool] = (rate, share, elapsed, exact, repeats)
                figures[(kind, layout, name)] = row
                ours = row[OURS][0]
                for tool, (rate, share, elapsed, exact, repeats) in row.items():
                    ratio = "" if tool == OURS else f"{ours / rate:.2f}" if rate else "-"
                    print(f"| {kind} | {layout} | {name} ({units(text)}) | {tool} | "
                          f"{rate:,.0f} | {share * 100:.1f} % | {exact}/{repeats} | "
                          f"{elapsed:.2f} | {ratio} |", flush=True)
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=5)
    return figures


def record_x11(figures):
    """The X11 figures of the summary table: rates into GTK and the Xlib
    window beside xdotool at both paces, and how many mixed texts arrived
    exactly."""
    def rate(kind, layout, name, tool):
        return figures[(kind, layout, name)][tool][0]

    for measure, kind, layout, name in (
            ("ASCII into GTK (us), units/s right", "gtk", "us", "ASCII"),
            ("mixed Unicode into GTK (us), units/s right", "gtk", "us", "mixed Unicode"),
            ("ASCII into an Xlib window (us), units/s right", "xlib", "us", "ASCII")):
        for peer in (FAST_PEER, SLOW_PEER):
            record("typing", measure, rate(kind, layout, name, OURS), peer,
                   rate(kind, layout, name, peer), better="higher")
    for kind, window in (("gtk", "GTK"), ("xlib", "an Xlib window")):
        rows = [row for (k, _, n), row in figures.items() if k == kind and n == "mixed Unicode"]
        def exact(tool):
            return sum(row[tool][3] for row in rows if tool in row) / sum(
                row[tool][4] for row in rows if tool in row)
        record("typing", f"mixed Unicode into {window} on us/de/fr/ru, share of runs exact",
               exact(OURS), FAST_PEER, exact(FAST_PEER), better="higher")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    helper = os.path.join(build, "bin", "tolvo-helper")
    if "--wayland" in sys.argv[2:]:
        wayland(build, helper)
        return
    record_x11(x11(build, helper))


if __name__ == "__main__":
    main()
