"""Starts one of the tests' Python stub servers (tests/llm/stub_server.py,
tests/stt/whisper_stub.py) on a free loopback port for a benchmark."""

import os
import subprocess
import sys
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def start_stub(script, folder, args=()):
    """Starts `script` (a path under the source tree) with --port-file in
    `folder`; returns (process, port). The caller stops the process."""
    port_file = os.path.join(folder, "port")
    stub = subprocess.Popen([sys.executable, os.path.join(SOURCE, script),
                             "--port-file", port_file] + list(args),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            return stub, int(open(port_file).read())
        time.sleep(0.01)
    stub.kill()
    raise SystemExit(script + " did not start")
