#!/usr/bin/python3
"""A stub of the model hub's file server for the hub module's tests.
Listens on a free loopback port, writes the port to --port-file once it
accepts connections, and logs every request as one JSON line to --log:
method, path, its Range and Authorization headers (or null).

HEAD and GET /<org>/<name>/resolve/<revision>/<file> serve --root/<org>/
<name>/<file> (any revision) with the hub's headers: ETag (the sha256 of
the content for *.safetensors and *.bin, else the git blob SHA-1),
X-Repo-Commit (--commit), Content-Length, Accept-Ranges; a Range of
"bytes=N-" answers 206 with Content-Range, or 416 from the end on. A
missing file answers 404 with X-Error-Code: EntryNotFound. With --cdn the
stub plays the file store a redirect leads to: no ETag, no X-Repo-Commit.

--faults names a JSON file, read at each request (so that a test can
change it between runs), mapping a file name to its faults:
  {"status": N, "error_code": TEXT}  answer N (HEAD and GET), no body
  {"etag": TEXT}                     send this ETag instead
  {"no_etag": true}                  send no ETag
  {"no_commit": true}                send no X-Repo-Commit
  {"corrupt": true}                  serve the content with its first byte changed
  {"drop_after": N}                  GET: announce the whole length, send N
                                     bytes, drop the connection
  {"stall_after": N}                 GET: send N bytes, then nothing until the
                                     client hangs up
  {"ignore_range": true}             answer a Range request with the whole file
  {"redirect": true}                 answer 302 to the same path on
                                     --redirect-port, with X-Linked-Etag (the
                                     sha256), X-Linked-Size and an ETag that is
                                     no checksum
  {"delay_ms": N}                    GET: wait N ms before answering
  {"head_size": N}                   HEAD: announce N bytes as the length
  {"hang": true}                     never answer (HEAD and GET) until the
                                     client hangs up
"""

import argparse
import hashlib
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stub_http import JsonLog, StubHandler, serve  # noqa: E402

CHUNK = 64 * 1024
LFS_SUFFIXES = (".safetensors", ".bin")


def checksum(name, content):
    if name.endswith(LFS_SUFFIXES):
        return hashlib.sha256(content).hexdigest()
    return hashlib.sha1(b"blob %d\0" % len(content) + content).hexdigest()


class HubHandler(StubHandler):
    options = None

    def faults_for(self, name):
        if not self.options.faults or not os.path.exists(self.options.faults):
            return {}
        with open(self.options.faults, encoding="utf-8") as f:
            faults = json.load(f)
        return faults.get(name, {}) if isinstance(faults, dict) else {}

    def do_HEAD(self):
        self.handle_file(head=True)

    def do_GET(self):
        self.handle_file(head=False)

    def bare(self, status, headers):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def handle_file(self, head):
        range_header = self.headers.get("Range")
        self.request_log({
            "method": self.command,
            "path": self.path,
            "range": range_header,
            "authorization": self.headers.get("Authorization"),
        })
        path = urllib.parse.urlparse(self.path).path
        repo, marker, rest = path.lstrip("/").partition("/resolve/")
        if not marker or "/" not in rest:
            self.bare(404, [("X-Error-Code", "RepoNotFound")])
            return
        name = urllib.parse.unquote(rest.split("/", 1)[1])
        faults = self.faults_for(name)
        if faults.get("hang"):
            self.wait_for_close(time.monotonic())
            return
        if "status" in faults:
            headers = [("X-Error-Code", faults["error_code"])] if "error_code" in faults else []
            self.bare(faults["status"], headers)
            return
        local = os.path.join(self.options.root, urllib.parse.unquote(repo), name)
        if not os.path.isfile(local):
            self.bare(404, [("X-Error-Code", "EntryNotFound")])
            return
        with open(local, "rb") as f:
            content = f.read()
        etag = checksum(name, content)
        if faults.get("corrupt") and content:
            content = bytes([content[0] ^ 0xFF]) + content[1:]

        if faults.get("redirect"):
            location = "http://127.0.0.1:%d%s" % (self.options.redirect_port, self.path)
            self.bare(302, [
                ("Location", location),
                ("X-Repo-Commit", self.options.commit),
                ("X-Linked-Etag", '"%s"' % hashlib.sha256(content).hexdigest()),
                ("X-Linked-Size", str(len(content))),
                ("ETag", '"pointer-of-%s"' % name),
            ])
            return

        status, start = 200, 0
        if range_header and range_header.startswith("bytes=") and not faults.get("ignore_range"):
            start = int(range_header[len("bytes="):].split("-")[0])
            if start >= len(content):
                self.bare(416, [("Content-Range", "bytes */%d" % len(content))])
                return
            status = 206
        body = content[start:]

        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        announced = faults.get("head_size", len(body)) if head else len(body)
        self.send_header("Content-Length", str(announced))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(content) - 1, len(content)))
        if not self.options.cdn:
            if not faults.get("no_commit"):
                self.send_header("X-Repo-Commit", self.options.commit)
            if not faults.get("no_etag"):
                self.send_header("ETag", '"%s"' % faults.get("etag", etag))
        self.end_headers()
        if head:
            return
        if "delay_ms" in faults:
            time.sleep(faults["delay_ms"] / 1000.0)
        limit = len(body)
        if "drop_after" in faults:
            limit = min(limit, faults["drop_after"])
        if "stall_after" in faults:
            limit = min(limit, faults["stall_after"])
        try:
            for offset in range(0, limit, CHUNK):
                self.wfile.write(body[offset:min(offset + CHUNK, limit)])
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return
        if "drop_after" in faults and limit < len(body):
            self.drop()
        elif "stall_after" in faults and limit < len(body):
            self.wait_for_close(time.monotonic())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--commit", default="0123456789abcdef0123456789abcdef01234567")
    parser.add_argument("--faults")
    parser.add_argument("--redirect-port", type=int, default=0)
    parser.add_argument("--cdn", action="store_true")
    options = parser.parse_args()
    HubHandler.options = options
    HubHandler.request_log = JsonLog(options.log)
    serve(HubHandler, options.port_file)


if __name__ == "__main__":
    main()
