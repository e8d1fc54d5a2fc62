#!/usr/bin/python3
"""Typing into a compositor through uinput: tolvo-helper beside ydotool.

Usage: bench/evdev/compositor.py BUILD [--runs N]

Boots the test virtual machine (tests/vm/run, with a virtio-gpu display of 1280x800)
and inside it starts the desktop of tests/vm/start-desktop (udev, seatd,
sway on the DRM device reading the kernel's keyboards with libinput). For
each layout (us, de) a focused GTK 3 entry (tests/helper/tools/
typing_gtk_entry.py) receives the same text from `tolvo-helper type`
(TOLVO_INPUT=evdev) and from `ydotool type` (ydotoold's device, default
12 ms per key and with --key-delay 0); each run's text is read back from
the entry. Figures: characters per second of the command (from its start
to its end: process start, layout, the device and the helper's wait for
the compositor to open it included), exact runs out of N, and for the table only the rate as
the characters arrive (from the entry's first report of a change to its
last: the entry reports once per burst of keys, as the test's does, so
this one is noisy, and 0 when the whole text came in one report).

It also tries the route for a character that is not on the layout: GTK's
own Unicode entry, Control+Shift+U, the hex digits and Space, pressed as
keys through uinput (ydotool key), and reports whether the character
arrived.

The machine's processor is emulated (TCG): absolute rates are far below
real hardware; the ratio of the two peers in the same run is the figure.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCREEN = "1280x800"

TEXTS = {
    "us": "The quick brown fox jumps over the lazy dog. 0123456789 ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./ "
          "Pack my box with five dozen liquor jugs.",
    "de": "Gr\u00f6\u00dfe \u00fcber \u00c4pfel: \u00a7$%&/()=?{[]}\\@\u20ac Zw\u00f6lf Boxk\u00e4mpfer "
          "jagen Viktor quer \u00fcber den gro\u00dfen Sylter Deich.",
}


def host(build, runs):
    sys.path.insert(0, os.path.join(ROOT, "bench", "lib"))
    from summary import record

    kernel = os.path.join(build, "vm", "kernel")
    subprocess.run([os.path.join(ROOT, "tests", "vm", "fetch-kernel"), kernel], check=True)
    inner = [os.path.join(ROOT, "tests", "vm", "run"), "--kernel", kernel, "--timeout", "1200",
             "--memory", "2048", "--device",
             "virtio-gpu-pci,xres=%s,yres=%s" % tuple(SCREEN.split("x")),
             "--modules", "virtio_gpu", "--", "/usr/bin/python3", os.path.abspath(__file__),
             "--inside", os.path.join(build, "bin", "tolvo-helper"), str(runs)]
    r = subprocess.run(inner, stdout=subprocess.PIPE, text=True)
    results = None
    for line in r.stdout.splitlines():
        if line.startswith("result: "):
            results = json.loads(line[len("result: "):])
        else:
            print(line)
    if r.returncode != 0 or results is None:
        sys.exit(f"compositor bench: the machine's run failed (status {r.returncode})")
    command = "bench/evdev/compositor.py build"
    print()
    print("| layout | typist | chars/s, command | chars/s, arriving | exact runs |")
    print("| --- | --- | --- | --- | --- |")
    for layout, rows in results["typing"].items():
        for name, row in rows.items():
            rate = "-" if row["share"] < 0.5 else f"{row['rate']:.0f}"
            print(f"| {layout} | {name} | {rate} | {row['flow']:.0f} | "
                  f"{row['exact']}/{row['runs']} |")
    for layout, rows in results["typing"].items():
        ours = rows["tolvo-helper type"]
        peer = rows["ydotool type"]
        # A typist that stopped early has no rate worth comparing.
        for row in (ours, peer):
            if row["share"] < 0.5:
                row["rate"] = None
        record("evdev", f"{layout} text into GTK under sway (VM), chars/s of the command",
               ours["rate"], "ydotool type (ydotoold)", peer["rate"], better="higher", command=command)
        record("evdev", f"{layout} text into GTK under sway (VM), exact runs of {ours['runs']}",
               ours["exact"], "ydotool type (ydotoold)", peer["exact"], better="higher",
               command=command)
    print()
    for name, row in results["unicode"].items():
        print(f"off the layout, {name}: {json.dumps(row, ensure_ascii=False)}")


# ---- Inside the machine -----------------------------------------------------

def log(*words):
    print("[%.1f s]" % (time.monotonic() - START), *words, flush=True)


START = time.monotonic()


class Entry:
    """A focused GTK entry of the session, its text read back."""

    def __init__(self, env):
        self.p = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tests/helper/tools/typing_gtk_entry.py"),
             "--when-idle"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1"))
        line = self.p.stdout.readline().strip()
        if line != "ready":
            raise SystemExit(f"GTK: the entry did not come up focused ({line!r})")
        self.text = ""
        self.changes = []  # (monotonic time, text length) of each change

    def wait_for(self, expected, seconds, quiet=20):
        """The text once it is `expected`, else the last text when nothing
        has changed for `quiet` seconds or `seconds` have passed."""
        import select
        deadline = time.monotonic() + seconds
        while self.text != expected:
            left = min(deadline - time.monotonic(), quiet)
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                break
            line = self.p.stdout.readline()
            if not line:
                break
            self.text = json.loads(line).get("text", self.text)
            self.changes.append((time.monotonic(), len(self.text)))
        return self.text

    def delivery_rate(self):
        """Characters per second from the first report to the last."""
        if len(self.changes) < 2 or self.changes[-1][0] <= self.changes[0][0]:
            return None
        (t0, n0), (t1, n1) = self.changes[0], self.changes[-1]
        return (n1 - n0) / (t1 - t0)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def swaymsg(env, command):
    """A sway command; sway under the emulated processor may take longer
    than swaymsg waits for an answer (3 s), so it is asked again."""
    for _ in range(10):
        if subprocess.run(["/usr/bin/swaymsg", command], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(1)
    raise SystemExit(f"sway: {command!r} failed")


def timed(argv, env):
    t = time.monotonic()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=600)
    return time.monotonic() - t, r


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


def inside(helper, runs):
    d = "/run/tolvo-desktop"
    r = subprocess.run([os.path.join(ROOT, "tests/vm/start-desktop"), d, "us"], text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise SystemExit(r.stdout + r.stderr)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    with open(os.path.join(d, "env")) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            env[name] = value
    log("desktop up")
    if os.path.exists("/tmp/.ydotool_socket"):
        os.remove("/tmp/.ydotool_socket")
    ydotoold = subprocess.Popen(["/usr/bin/ydotoold"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if os.path.exists("/tmp/.ydotool_socket"):
            break
        time.sleep(0.1)
    # ydotoold's keyboard is made once: give the compositor time to take it.
    time.sleep(5)

    typists = {
        "tolvo-helper type": lambda text, layout: (
            [helper, "type", text],
            dict(env, TOLVO_INPUT="evdev", XKB_DEFAULT_LAYOUT=layout), 0),
        "ydotool type": lambda text, layout: (["/usr/bin/ydotool", "type", "--delay", "0", text], env, 0),
        "ydotool type --key-delay 0": lambda text, layout: (
            ["/usr/bin/ydotool", "type", "--delay", "0", "--key-delay", "0", text], env, 0),
    }
    typing = {}
    for layout, text in TEXTS.items():
        swaymsg(env, f"input * xkb_layout {layout}")
        typing[layout] = {}
        for name, make in typists.items():
            rates, flows, shares, exact, samples = [], [], [], 0, []
            for _ in range(runs):
                entry = Entry(env)
                argv, cmd_env, settle = make(text, layout)
                seconds, _ = timed(argv, cmd_env)
                got = entry.wait_for(text, 60)
                entry.close()
                if entry.delivery_rate():
                    flows.append(entry.delivery_rate())
                rates.append(len(text) / max(seconds - settle, 1e-6))
                exact += got == text
                shares.append(len(got) / len(text))
                if got != text and len(samples) < 2:
                    samples.append(got)
            typing[layout][name] = {"rate": median(rates), "flow": median(flows), "exact": exact, "runs": runs,
                                    "share": median(shares),
                                    "wrong": samples}
            log(layout, name, json.dumps(typing[layout][name], ensure_ascii=False))

    # A character on no layout here: GTK's Unicode entry, keys through uinput.
    unicode = {}
    swaymsg(env, "input * xkb_layout us")
    for name, extra in (("GTK's default input method", {}),
                        ("GTK_IM_MODULE=gtk-im-context-simple", {"GTK_IM_MODULE": "gtk-im-context-simple"})):
        entry = Entry(dict(env, **extra))
        # ydotool 0.1.8 takes a lone key name as its first letter ("space"
        # presses S), so the digits and the Space that ends the entry are
        # typed; the shortcut is a key combination.
        steps = [("key", "ctrl+shift+u"), ("type", "e9 a"), ("key", "ctrl+shift+u"), ("type", "1f600 b")]
        for kind, arg in steps:
            timed(["/usr/bin/ydotool", kind, "--delay", "0", arg], env)
        keys = " ".join(f"{kind} {arg!r}" for kind, arg in steps)
        got = entry.wait_for("\u00e9a\U0001f600b", 30)
        entry.close()
        unicode[name] = {"keys": keys, "expected": "\u00e9a\U0001f600b", "got": got,
                         "exact": got == "\u00e9a\U0001f600b"}
        log("unicode", name, json.dumps(unicode[name], ensure_ascii=False))
    ydotoold.kill()
    print("result: " + json.dumps({"typing": typing, "unicode": unicode}, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        inside(sys.argv[2], int(sys.argv[3]))
    else:
        if len(sys.argv) < 2:
            sys.exit(__doc__)
        runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 3
        host(os.path.abspath(sys.argv[1]), runs)
