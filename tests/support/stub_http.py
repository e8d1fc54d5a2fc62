"""What the loopback stub servers of the tests and benchmarks share: a
JSON-lines request log, a request handler that answers in one write and can
wait for its client to hang up, and serving on a free loopback port that is
announced in a file once connections are accepted."""

import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# How long a "hang" answer waits for its client before it gives up.
HANG_LIMIT_S = 120


class JsonLog:
    """Writes one JSON line per entry, flushed at once; any thread."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def __call__(self, entry):
        with self._lock:
            self._file.write(json.dumps(entry) + "\n")
            self._file.flush()


class StubHandler(BaseHTTPRequestHandler):
    """A handler whose subclass sets request_log (a JsonLog)."""

    protocol_version = "HTTP/1.1"
    request_log = None

    def log_message(self, *_):
        pass

    def setup(self):
        super().setup()
        # Small answers go out at once, not after the client's delayed
        # acknowledgement of the previous segment (which on a kept-alive
        # connection costs 40 ms).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def answer(self, status, body_bytes):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body_bytes)))
        # Headers and body in one write, as a server that buffers does.
        self._headers_buffer.append(b"\r\n")
        self.wfile.write(b"".join(self._headers_buffer) + body_bytes)
        self._headers_buffer = []
        self.wfile.flush()

    def wait_for_close(self, started):
        """Never answers: waits until the client drops the connection (or
        HANG_LIMIT_S from `started`), then logs "closed"."""
        sock = self.connection
        deadline = started + HANG_LIMIT_S
        while time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], 0.05)
            if readable:
                try:
                    if not sock.recv(4096, socket.MSG_PEEK):
                        break
                    sock.recv(4096)
                except OSError:
                    break
        self.request_log({"event": "closed", "after_ms": int((time.monotonic() - started) * 1000)})
        self.close_connection = True

    def drop(self):
        """Drops the connection without an answer."""
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)


def serve(handler, port_file):
    """Serves `handler` on a free loopback port, written to `port_file` once
    it accepts connections, until interrupted; then exits 0."""
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    sys.exit(0)
