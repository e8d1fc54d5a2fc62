#!/usr/bin/python3
"""How fast typing may go on Wayland and through uinput and stay exact.

  --exact   the bench texts (ASCII and mixed Unicode) on a headless sway
            with the us, de, fr and ru layouts, RUNS times each, into the
            native window of the Wayland tests, a GTK 3 entry on Wayland and
            the same entry on XWayland: how many runs end with exactly the
            text, and the median time from the command's start to the last
            character. Once with the machine as it is and once with a busy
            loop on every core (started and stopped here by their pids).
  --long    long texts into a GTK 3 field on 2 busy cores: the compositor
            disconnects a client that falls too far behind, so the field
            must stay connected and end with exactly the text.
  --uinput  the same question for the uinput keyboard inside the test
            virtual machine (tests/vm/run, 2 virtual cores): a reader at
            normal priority reads the device back through evdev as the VM
            typing tests do and replays the keys through xkbcommon with the
            layout; idle, and with a busy loop on each virtual core. The
            kernel drops what a reader's buffer cannot hold (SYN_DROPPED).
With no mode: --exact and --long.

--helper LABEL=PATH (repeatable) measures these builds of tolvo-helper side
by side in the same runs (each run types with every build in turn); the
default is BUILD/bin/tolvo-helper alone. Builds with other chunk pauses are
made by changing the injector's chunkPause() and rebuilding.
Usage: wayland_pace.py BUILD [--exact] [--long] [--uinput] [--runs N]
                       [--helper LABEL=PATH]..."""

import ctypes
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, HERE)
from sway import NOBODY, Sway  # noqa: E402
from bench import ASCII, MIXED  # noqa: E402

GTK_FIELD = os.path.join(ROOT, "tests", "helper", "tools", "typing_gtk_entry.py")
CORES = {0, 1}
LONG_QUIET = 15.0  # seconds without a change before a long text's field counts as done
QUIET = 3.0  # seconds without a new key before a run counts as finished
LAYOUTS = ("us", "de", "fr", "ru")
WINDOWS = ("wayland", "gtk", "xwayland")
SENTENCE = "The quick brown fox jumps over the lazy dog 0123456789. "


def busy_loops(cores):
    """One busy loop per core of `cores`, pinned there; stopped by stop_loops."""
    loops = []
    for core in sorted(cores):
        proc = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
        os.sched_setaffinity(proc.pid, {core})
        loops.append(proc)
    return loops


def stop_loops(loops):
    for proc in loops:
        proc.kill()
        proc.wait()


def units(text):
    return len(text.encode("utf-16-le")) // 2


# ---- Exactness on sway ------------------------------------------------------

class Field:
    """A focused window of the session; collects the text it receives."""

    def __init__(self, kind, build, session):
        env = dict(session.env, NO_AT_BRIDGE="1", GDK_BACKEND="wayland")
        if kind == "wayland":
            argv = [os.path.join(build, "tests", "wayland_key_window")]
        elif kind == "gtk":
            argv = ["/usr/bin/python3", GTK_FIELD]
        else:
            # XWayland admits clients of sway's own user only, who may not
            # read the checkout: the field runs from a copy.
            copy = os.path.join(session.dir, "typing_gtk_entry.py")
            if not os.path.exists(copy):
                shutil.copy(GTK_FIELD, copy)
                os.chown(copy, NOBODY, NOBODY)
            env["GDK_BACKEND"] = "x11"
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    "/usr/bin/python3", copy]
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
                    if parts and parts[0] == "down" and parts[3] != "-":
                        self.text += bytes.fromhex(parts[3]).decode("utf-8", "replace")
                        self.last = time.monotonic()
                else:
                    self.text = json.loads(line)["text"]
                    self.last = time.monotonic()

    def wait(self, expected):
        """The text once it is `expected` (and 0.2 s later, for a doubled
        key on its way), or after QUIET seconds with no new key."""
        idle_since, seen = time.monotonic(), None
        while True:
            time.sleep(0.02)
            with self.lock:
                text, last = self.text, self.last
            if text == expected:
                time.sleep(0.2)
                with self.lock:
                    return self.text, self.last
            if last != seen:
                seen, idle_since = last, time.monotonic()
            elif time.monotonic() - idle_since > QUIET:
                return text, last

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def type_once(helper, text, kind, build, session):
    """(exact, seconds from the command's start to its last character)."""
    field = Field(kind, build, session)
    try:
        start = time.monotonic()
        answer = subprocess.run([helper, "type", text], env=session.env, capture_output=True,
                                timeout=600).stdout.decode().strip()
        ended = time.monotonic()
        got, last = field.wait(text)
    finally:
        field.close()
    return got == text and answer == '{"ok":true}', max(ended, last or ended) - start


def exact_table(build, helpers, runs, load):
    """Rows of (load, layout, window, text, helper label, exact runs, runs,
    median seconds, units/s)."""
    rows = []
    for layout in LAYOUTS:
        session = Sway(helpers[0][1], layout=layout, xwayland=True)
        try:
            for kind in WINDOWS:
                for name, text in (("ASCII", ASCII), ("mixed", MIXED)):
                    results = {label: [] for label, _ in helpers}
                    for _ in range(runs):
                        for label, helper in helpers:
                            results[label].append(type_once(helper, text, kind, build, session))
                    for label, _ in helpers:
                        exact = sum(1 for ok, _ in results[label] if ok)
                        median = statistics.median(s for _, s in results[label])
                        row = (load, layout, kind, name, label, exact, runs, median,
                               units(text) / median)
                        print("| " + " | ".join(_cell(v) for v in row) + " |", flush=True)
                        rows.append(row)
        finally:
            session.stop()
    return rows


def _cell(value):
    if isinstance(value, float):
        return f"{value:,.2f}" if value < 100 else f"{value:,.0f}"
    return str(value)


def exact(build, helpers, runs):
    print("| load | layout | window | text | build | exact | runs | median s | units/s |")
    print("|---|---|---|---|---|---|---|---|---|")
    exact_table(build, helpers, runs, "as is")
    loops = busy_loops(range(os.cpu_count()))
    try:
        exact_table(build, helpers, runs, f"{len(loops)} busy loops")
    finally:
        stop_loops(loops)


# ---- Long texts on 2 busy cores ----------------------------------------------

def long_case(helper, view, length):
    text = (SENTENCE * (length // len(SENTENCE) + 1))[:length]
    session = Sway(helper)
    try:
        env = dict(session.env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1")
        argv = ["/usr/bin/python3", GTK_FIELD] + (["--view"] if view else []) + ["--when-idle"]
        field = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env)
        if field.stdout.readline().strip() != b"ready":
            raise RuntimeError("the GTK field did not start")
        got = {"text": ""}

        def read():
            for raw in field.stdout:
                got["text"] = json.loads(raw)["text"]

        threading.Thread(target=read, daemon=True).start()
        start = time.monotonic()
        answer = subprocess.run([helper, "type", text], env=session.env, capture_output=True,
                                timeout=3600).stdout.decode().strip()
        typed = time.monotonic() - start
        seen, idle = None, time.monotonic()
        while got["text"] != text and time.monotonic() - idle < LONG_QUIET:
            time.sleep(0.2)
            if len(got["text"]) != seen:
                seen, idle = len(got["text"]), time.monotonic()
        done = time.monotonic() - start
        connected = field.poll() is None
        if connected:
            field.stdin.close()
            field.wait(timeout=10)
        return {"field": "text view" if view else "entry", "characters": length,
                "answer": answer, "connected": connected, "exact": got["text"] == text,
                "command s": round(typed, 1), "field done s": round(done, 1)}
    finally:
        session.stop()


def long_texts(helpers):
    loops = busy_loops(CORES)
    os.sched_setaffinity(0, CORES)
    try:
        rows = [(label, long_case(helper, False, 8000), long_case(helper, True, 12000))
                for label, helper in helpers]
    finally:
        stop_loops(loops)
        os.sched_setaffinity(0, range(os.cpu_count()))
    print("| build | field | characters | answer | connected | exact | command s | field done s |")
    print("|---|---|---|---|---|---|---|---|")
    for label, *cases in rows:
        for r in cases:
            print(f"| {label} | {r['field']} | {r['characters']:,} | `{r['answer']}` | "
                  f"{r['connected']} | {r['exact']} | {r['command s']} | {r['field done s']} |")


# ---- uinput in the virtual machine -------------------------------------------

# Texts each layout types with its own keys (uinput types nothing else).
UINPUT_TEXTS = {
    "us": [("ASCII", ASCII)],
    "de": [("ASCII", ASCII),
           ("mixed", ("Gr\u00fc\u00dfe aus K\u00f6ln: \u00c4pfel f\u00fcr 5 \u20ac, "
                      "{[@]} \u00a7 ~ Zw\u00f6lf Boxk\u00e4mpfer jagen Viktor. ") * 6)],
    "fr": [("ASCII", ASCII),
           ("mixed", ("L\u00e0, l'\u00e9t\u00e9, \u00e7a vaut 5 \u20ac o\u00f9 "
                      "l'\u00e8re #42 {x} @ la m\u00e8re ; ok ! \u00a7 \u00b5 ") * 6)],
    "ru": [("mixed", ("\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 "
                      "\u044d\u0442\u0438\u0445 \u043c\u044f\u0433\u043a\u0438\u0445 "
                      "\u0431\u0443\u043b\u043e\u043a, \u0434\u0430 \u0432\u044b\u043f\u0435\u0439 "
                      "\u0447\u0430\u044e. \u0401\u0436 123! ") * 6)],
}
DEVICE_NAME = "tolvo-helper keyboard"
SETTLE_MS = "1000"
EV_SYN, EV_KEY, SYN_DROPPED = 0, 1, 3
EVENT = struct.Struct("llHHi")


class XkbRules(ctypes.Structure):
    _fields_ = [(n, ctypes.c_char_p) for n in ("rules", "model", "layout", "variant", "options")]


def replay(keys, layout):
    """The text `keys` ((code, value) pairs) type on `layout`, through an
    xkb state as a compositor keeps one."""
    xkb = ctypes.CDLL("libxkbcommon.so.0")
    xkb.xkb_context_new.restype = ctypes.c_void_p
    xkb.xkb_keymap_new_from_names.restype = ctypes.c_void_p
    xkb.xkb_keymap_new_from_names.argtypes = [ctypes.c_void_p, ctypes.POINTER(XkbRules),
                                              ctypes.c_int]
    xkb.xkb_state_new.restype = ctypes.c_void_p
    xkb.xkb_state_new.argtypes = [ctypes.c_void_p]
    xkb.xkb_state_key_get_utf8.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p,
                                           ctypes.c_size_t]
    xkb.xkb_state_update_key.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int]
    xkb.xkb_context_new.argtypes = [ctypes.c_int]
    ctx = xkb.xkb_context_new(2)  # XKB_CONTEXT_NO_ENVIRONMENT_NAMES
    names = XkbRules(b"evdev", b"pc105", layout.encode(), b"", b"")
    keymap = xkb.xkb_keymap_new_from_names(ctx, ctypes.byref(names), 0)
    if not keymap:
        raise RuntimeError("no xkb keymap for " + layout)
    state = xkb.xkb_state_new(keymap)
    out = bytearray()
    buf = ctypes.create_string_buffer(16)
    for code, value in keys:
        if value == 1:
            n = xkb.xkb_state_key_get_utf8(state, code + 8, buf, 16)
            out += buf.raw[:max(n, 0)]
        xkb.xkb_state_update_key(state, code + 8, 1 if value else 0)  # XKB_KEY_DOWN, XKB_KEY_UP
    return out.decode("utf-8", "replace").replace("\r", "\n")


def _named_nodes(name):
    nodes = []
    for entry in sorted(os.listdir("/sys/class/input")):
        if not entry.startswith("event"):
            continue
        try:
            with open(f"/sys/class/input/{entry}/device/name") as f:
                if f.read().strip() == name:
                    nodes.append("/dev/input/" + entry)
        except OSError:
            pass
    return nodes


def device_node(name, deadline):
    while True:
        nodes = _named_nodes(name)
        if nodes:
            return nodes[0]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


def read_device(result):
    """Key events of the helper's keyboard until it goes away; counts the
    reports the kernel dropped."""
    deadline = time.monotonic() + 30
    keys, dropped, fd = [], 0, -1
    while fd < 0 and time.monotonic() < deadline:
        node = device_node(DEVICE_NAME, deadline)
        try:
            fd = os.open(node, os.O_RDONLY) if node else -1
        except OSError:  # the node of a device that has just gone
            time.sleep(0.01)
    if fd >= 0:
        try:
            while True:
                try:
                    data = os.read(fd, EVENT.size * 64)
                except OSError:
                    break
                if not data:
                    break
                for i in range(0, len(data) - EVENT.size + 1, EVENT.size):
                    _, _, kind, code, value = EVENT.unpack_from(data, i)
                    if kind == EV_KEY:
                        keys.append((code, value))
                    elif kind == EV_SYN and code == SYN_DROPPED:
                        dropped += 1
        finally:
            os.close(fd)
    result.update(found=fd >= 0, keys=keys, dropped=dropped)


def uinput_once(helper, layout, text):
    # The last run's device is gone before this run's reader looks.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and _named_nodes(DEVICE_NAME):
        time.sleep(0.01)
    result = {}
    reader = threading.Thread(target=read_device, args=(result,))
    reader.start()
    env = dict(os.environ, TOLVO_INPUT="evdev", XKB_DEFAULT_LAYOUT=layout,
               TOLVO_UINPUT_SETTLE_MS=SETTLE_MS)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DISPLAY", None)
    start = time.monotonic()
    answer = subprocess.run([helper, "type", text], env=env, capture_output=True,
                            timeout=120).stdout.decode().strip()
    seconds = time.monotonic() - start - int(SETTLE_MS) / 1000
    reader.join(timeout=60)
    got = replay(result.get("keys", []), layout)
    ok = answer == '{"ok":true}' and got == text
    if not ok:
        print(f"# {layout}: {answer} {len(got)} of {len(text)} characters, "
              f"{result.get('dropped', 0)} drops", file=sys.stderr, flush=True)
    return (ok, result.get("dropped", 0), seconds)


def in_vm(helpers, runs):
    """Runs inside the machine: prints one JSON line per cell."""
    for load in ("idle", "2 busy loops"):
        loops = busy_loops(range(os.cpu_count())) if load != "idle" else []
        try:
            for layout, texts in UINPUT_TEXTS.items():
                for name, text in texts:
                    results = {label: [] for label, _ in helpers}
                    for _ in range(runs):
                        for label, helper in helpers:
                            results[label].append(uinput_once(helper, layout, text))
                    for label, _ in helpers:
                        r = results[label]
                        print(json.dumps({
                            "load": load, "layout": layout, "text": name, "build": label,
                            "exact": sum(1 for ok, _, _ in r if ok), "runs": runs,
                            "dropped": sum(d for _, d, _ in r),
                            "median s": statistics.median(s for _, _, s in r),
                            "units": units(text)}), flush=True)
        finally:
            stop_loops(loops)


def uinput(build, helpers, runs):
    kernel = os.path.join(build, "vm", "kernel")
    argv = [os.path.join(ROOT, "tests", "vm", "run"), "--kernel", kernel, "--timeout", "3000",
            "--", "/usr/bin/python3", os.path.abspath(__file__), build, "--in-vm",
            "--runs", str(runs)]
    for label, helper in helpers:
        argv += ["--helper", f"{label}={os.path.abspath(helper)}"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    print("| load (in the VM) | layout | text | build | exact | runs | SYN_DROPPED | "
          "median s (after the settle) | units/s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for line in proc.stdout:
        try:
            r = json.loads(line)
        except json.JSONDecodeError:
            print(line, end="")
            continue
        print(f"| {r['load']} | {r['layout']} | {r['text']} | {r['build']} | {r['exact']} | "
              f"{r['runs']} | {r['dropped']} | {r['median s']:.2f} | "
              f"{r['units'] / r['median s']:,.0f} |", flush=True)
    if proc.wait() != 0:
        raise SystemExit(f"the virtual machine run failed with status {proc.returncode}")


def main():
    args = sys.argv[1:]
    build = os.path.abspath(args[0] if args and not args[0].startswith("--") else "build")
    helpers, runs = [], 10
    for i, a in enumerate(args):
        if a == "--helper":
            label, _, path = args[i + 1].partition("=")
            helpers.append((label, path))
        elif a == "--runs":
            runs = int(args[i + 1])
    if not helpers:
        helpers = [("built", os.path.join(build, "bin", "tolvo-helper"))]
    if "--in-vm" in args:
        in_vm(helpers, runs)
        return
    modes = [m for m in ("--exact", "--long", "--uinput") if m in args] or ["--exact", "--long"]
    if "--exact" in modes:
        exact(build, helpers, runs)
    if "--long" in modes:
        long_texts(helpers)
    if "--uinput" in modes:
        uinput(build, helpers, runs)


if __name__ == "__main__":
    main()
