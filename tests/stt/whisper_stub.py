#!/usr/bin/python3
"""A stub speech-to-text server with the OpenAI-compatible transcription
endpoint, for tolvo-stt's tests and benchmark. Listens on a free loopback
port, writes the port to --port-file once it accepts connections, and logs
every request as one JSON line to --log (flushed at once): the form fields
(the audio as its sample count), the client's port ("peer", one per
connection) and the monotonic times it was received and answered.

POST .../audio/transcriptions answers, after --delay-ms, the next entry of
the --script file (a JSON list, taken in order), else the default answer
for the audio: verbose_json with the text "heard D s" (D the audio's length
in seconds, two decimals), one segment over the whole audio with
avg_logprob -0.25, and two words ("heard" over the first half, "D s" over
the second). A script entry may hold:
  {"status": N, "body": VALUE}  answer status N with VALUE as JSON body
  {"raw": TEXT}                 answer TEXT as the body (not JSON)
  {"delay_ms": N, ...}          wait N ms first
  {"hang": true}                never answer; log "closed" when the client
                                drops the connection
  {"close": true}               drop the connection without an answer
  {"samples": N, ...}           only for a request whose audio has N samples
                                (the first entry that fits is taken)
Any other entry is the JSON body of a 200 answer.

GET .../models lists --models (comma-separated), or answers 404 with
--no-models (as whisper.cpp's server does).
"""

import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stub_http import JsonLog, StubHandler, serve  # noqa: E402

script_lock = threading.Lock()


def parse_multipart(content_type, body):
    boundary = None
    for part in content_type.split(";"):
        part = part.strip()
        if part.startswith("boundary="):
            boundary = part[len("boundary="):].strip('"')
    if not boundary:
        return None
    fields = []
    for chunk in body.split(b"--" + boundary.encode())[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        name = None
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition:"):
                for item in line.split(";"):
                    item = item.strip()
                    if item.startswith("name="):
                        name = item[len("name="):].strip('"')
        fields.append((name, data))
    return fields


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--script")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--models", default="whisper-stub")
    parser.add_argument("--no-models", action="store_true")
    args = parser.parse_args()
    log = JsonLog(args.log)
    script = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)

    def next_entry(samples):
        with script_lock:
            for i, entry in enumerate(script):
                if entry.get("samples", samples) == samples:
                    return script.pop(i)
            return None

    class Handler(StubHandler):
        request_log = log

        def do_GET(self):
            log({"method": "GET", "path": self.path, "peer": self.client_address[1]})
            if not self.path.endswith("/models") or args.no_models:
                self.answer(404, b'{"error":"no such path"}')
                return
            ids = [m for m in args.models.split(",") if m]
            self.answer(200, json.dumps({"object": "list", "data": [
                {"id": m, "object": "model"} for m in ids]}).encode())

        def do_POST(self):
            received = time.monotonic()
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            fields = parse_multipart(self.headers.get("Content-Type", ""), raw) or []
            entry = {"method": "POST", "path": self.path, "peer": self.client_address[1],
                     "received": received, "fields": {}}
            samples = 0
            for name, data in fields:
                if name == "file":
                    samples = max(0, (len(data) - 44) // 2)
                    entry["samples"] = samples
                    entry["wav_header"] = data[:4].decode("latin-1") + data[8:16].decode("latin-1")
                else:
                    entry["fields"].setdefault(name, []).append(data.decode("utf-8", "replace"))
            if not self.path.endswith("/audio/transcriptions"):
                log(entry)
                self.answer(404, b'{"error":"no such path"}')
                return
            scripted = dict(next_entry(samples) or {})
            scripted.pop("samples", None)
            delay = scripted.get("delay_ms", args.delay_ms)
            if delay:
                time.sleep(delay / 1000.0)
            if scripted.get("hang"):
                log(entry)
                self.wait_for_close(received)
                return
            if scripted.get("close"):
                log(entry)
                self.drop()
                return
            status = scripted.get("status", 200)
            if "raw" in scripted:
                body = scripted["raw"].encode()
            elif "body" in scripted:
                body = json.dumps(scripted["body"]).encode()
            elif set(scripted) - {"delay_ms", "status"}:
                body = json.dumps(scripted).encode()
            else:
                seconds = samples / 16000.0
                text = "heard %.2f s" % seconds
                body = json.dumps({
                    "task": "transcribe", "language": "english", "duration": seconds,
                    "text": " " + text,
                    "segments": [{"id": 0, "start": 0.0, "end": seconds, "text": " " + text,
                                  "avg_logprob": -0.25}],
                    "words": [{"word": " heard", "start": 0.0, "end": seconds / 2},
                              {"word": " %.2f s" % seconds, "start": seconds / 2,
                               "end": seconds}],
                }).encode()
            entry["answered"] = time.monotonic()
            log(entry)
            self.answer(status, body)

    serve(Handler, args.port_file)


if __name__ == "__main__":
    main()
