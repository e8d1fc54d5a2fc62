#!/usr/bin/python3
"""A stub OpenAI-compatible model server for tolvo-llm's process tests and
benchmark. Listens on a free loopback port, writes that port to --port-file
once it accepts connections, and logs every request as one JSON line to
--log (flushed at once), with the client's port as "peer" (one port per
connection).

GET .../models lists the --models ids (comma-separated; empty lists none),
or answers --models-status with an error body; --models-hang never answers.

POST .../chat/completions answers {"choices":[{"message":{"content":
"reply to: PROMPT"}}]} for the last user message PROMPT after --delay-ms,
unless PROMPT is "stub:" followed by a JSON script object:
  {"status": N, "body": VALUE}  answer status N with VALUE as JSON body
  {"raw": TEXT, "status": N}    answer TEXT as the body (not JSON)
  {"content": TEXT}             answer TEXT as the content
  {"delay_ms": N, ...}          wait N ms first
  {"hang": true}                never answer; log "closed" with the time
                                when the client drops the connection
  {"close": true}               drop the connection without an answer
--completions-status N answers every unscripted completion with status N.
--sentence answers an unscripted completion with PROMPT made a sentence
(its first letter in upper case, a full stop at the end), as a model that
tidies a transcript would: a known rewrite for end-to-end tests.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stub_http import JsonLog, StubHandler, serve  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("--models", default="stub-model")
    parser.add_argument("--models-status", type=int, default=200)
    parser.add_argument("--models-hang", action="store_true")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--completions-status", type=int, default=200)
    parser.add_argument("--sentence", action="store_true")
    args = parser.parse_args()
    log = JsonLog(args.log)

    class Handler(StubHandler):
        request_log = log

        def answer_json(self, status, value):
            self.answer(status, json.dumps(value).encode())

        def do_GET(self):
            log({"method": "GET", "path": self.path, "peer": self.client_address[1]})
            if not self.path.endswith("/models"):
                self.answer_json(404, {"error": {"message": "no such path", "type": "not_found"}})
                return
            if args.models_hang:
                self.wait_for_close(time.monotonic())
                return
            if args.models_status != 200:
                self.answer_json(args.models_status,
                                 {"error": {"message": "models failed", "code": args.models_status}})
                return
            ids = [m for m in args.models.split(",") if m]
            self.answer_json(200, {"object": "list",
                                   "data": [{"id": m, "object": "model"} for m in ids]})

        def do_POST(self):
            prompt = self.answer_post()
            if prompt is not None:
                log({"event": "answered", "prompt": prompt})

        def answer_post(self):
            """Answers one completion; returns the prompt, or None when no
            answer was sent."""
            started = time.monotonic()
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            log({"method": "POST", "path": self.path, "body": body,
                 "peer": self.client_address[1]})
            if not self.path.endswith("/chat/completions") or not isinstance(body, dict):
                self.answer_json(404, {"error": {"message": "no such path", "type": "not_found"}})
                return None
            messages = body.get("messages") or [{}]
            prompt = messages[-1].get("content", "")
            script = {}
            if isinstance(prompt, str) and prompt.startswith("stub:"):
                script = json.loads(prompt[len("stub:"):])
            delay = script.get("delay_ms", args.delay_ms)
            if delay:
                time.sleep(delay / 1000.0)
            if script.get("hang"):
                self.wait_for_close(started)
                return None
            if script.get("close"):
                self.drop()
                return None
            if not script and args.completions_status != 200:
                self.answer_json(args.completions_status,
                                 {"error": {"message": "completions failed"}})
                return prompt
            status = script.get("status", 200)
            if "raw" in script:
                self.answer(status, script["raw"].encode())
                return prompt
            if "body" in script:
                self.answer_json(status, script["body"])
                return prompt
            if args.sentence and not script:
                text = str(prompt)
                content = text[:1].upper() + text[1:] + "."
            else:
                content = script.get("content", "reply to: " + str(prompt))
            self.answer_json(status, {
                "object": "chat.completion",
                "model": body.get("model"),
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": content}}],
            })
            return prompt

    serve(Handler, args.port_file)


if __name__ == "__main__":
    main()
