#!/usr/bin/python3
"""Long texts into a GTK 3 field on a headless sway, on 2 busy cores: does
the field stay connected and end with exactly the text, and how long do
the command and the field take? The compositor disconnects a client that
falls too far behind, so this is what the Wayland typing pace must keep.

The session (sway, the field and tolvo-helper) runs on cores 0 and 1, with
two busy loops there that this script starts and stops by their pids.
Usage: wayland_pace.py BUILD_FOLDER"""

import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from sway import Sway  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GTK_FIELD = os.path.join(HERE, "..", "..", "tests", "helper", "tools", "typing_gtk_entry.py")
CORES = {0, 1}
QUIET = 15.0  # seconds without a change before the field counts as done
SENTENCE = "The quick brown fox jumps over the lazy dog 0123456789. "


def run_case(helper, view, length):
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
        while got["text"] != text and time.monotonic() - idle < QUIET:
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


def main():
    helper = os.path.join(sys.argv[1], "bin", "tolvo-helper")
    busy = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in CORES]
    for proc in busy:
        os.sched_setaffinity(proc.pid, CORES)
    os.sched_setaffinity(0, CORES)
    try:
        rows = [run_case(helper, False, 8000), run_case(helper, True, 12000)]
    finally:
        for proc in busy:
            proc.kill()
            proc.wait()
    print("| field | characters | answer | connected | exact | command s | field done s |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['field']} | {r['characters']:,} | `{r['answer']}` | {r['connected']} | "
              f"{r['exact']} | {r['command s']} | {r['field done s']} |")


if __name__ == "__main__":
    main()
