#!/usr/bin/python3
"""Measures what tolvo-stt adds over a direct HTTP call when it transcribes
through a whisper server: the stub server (tests/stt/whisper_stub.py,
answering at once) takes the same 16 kHz WAV from a direct multipart POST
on a kept connection and from tolvo-stt --serve (which reads the file,
resamples it and sends it on its kept connection); the files are 1 s and
10 s of a tone, interleaved. Also a one-shot `tolvo-stt FILE` process.
Accuracy cannot be measured here: no whisper model is installable on this
machine. Every request goes to 127.0.0.1 only."""

import http.client
import json
import math
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from stub import start_stub  # noqa: E402
from summary import record  # noqa: E402

ROUNDS = 60       # files per path and length
ONE_SHOT = 10     # one-shot processes
BOUNDARY = "bench-boundary"


def wav(seconds):
    n = int(seconds * 16000)
    samples = [int(8000 * math.sin(2 * math.pi * 440 * i / 16000)) for i in range(n)]
    data = struct.pack("<%dh" % n, *samples)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data))
    return header + data


def direct_ms(connection, audio):
    started = time.perf_counter()
    fields = [("response_format", "verbose_json"), ("temperature", "0"),
              ("timestamp_granularities[]", "word"), ("timestamp_granularities[]", "segment"),
              ("language", "en")]
    body = b""
    for name, value in fields:
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                 % (BOUNDARY, name, value)).encode()
    body += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
             "Content-Type: audio/wav\r\n\r\n" % BOUNDARY).encode() + audio + b"\r\n"
    body += ("--%s--\r\n" % BOUNDARY).encode()
    connection.request("POST", "/v1/audio/transcriptions", body,
                       {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
    answer = json.loads(connection.getresponse().read())
    elapsed = (time.perf_counter() - started) * 1000
    assert answer["text"].startswith(" heard"), answer
    return elapsed


def main():
    build = sys.argv[1]
    binary = os.path.join(build, "bin", "tolvo-stt")
    with tempfile.TemporaryDirectory() as folder:
        stub, port = start_stub("tests/stt/whisper_stub.py", folder)
        try:
            env = dict(os.environ, TOLVO_STT_URL="http://127.0.0.1:%d/v1" % port)
            for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                         "TOLVO_STT_SERVER_MODEL"):
                env.pop(name, None)
            files = {}
            for seconds in (1, 10):
                path = os.path.join(folder, "tone%d.wav" % seconds)
                with open(path, "wb") as f:
                    f.write(wav(seconds))
                files[seconds] = path
            serve = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            assert json.loads(serve.stdout.readline())["type"] == "ready"
            connection = http.client.HTTPConnection("127.0.0.1", port)
            rows = []
            for seconds, path in files.items():
                audio = open(path, "rb").read()
                direct, served = [], []
                for _ in range(ROUNDS):
                    direct.append(direct_ms(connection, audio))
                    started = time.perf_counter()
                    serve.stdin.write((path + "\n").encode())
                    serve.stdin.flush()
                    result = json.loads(serve.stdout.readline())
                    served.append((time.perf_counter() - started) * 1000)
                    assert result["type"] == "result", result
                rows.append((seconds, statistics.median(direct), statistics.median(served)))
            serve.stdin.close()
            serve.wait(timeout=30)
            one_shot = []
            for _ in range(ONE_SHOT):
                started = time.perf_counter()
                out = subprocess.run([binary, files[1]], env=env, capture_output=True, check=True)
                one_shot.append((time.perf_counter() - started) * 1000)
                assert json.loads(out.stdout)["type"] == "result"
            connection.close()
        finally:
            stub.terminate()
            stub.wait()

    print("| measure | direct HTTP call | through tolvo-stt | added by tolvo-stt |")
    print("|---|---|---|---|")
    for seconds, d, s in rows:
        print("| %d s file, serve mode, median (ms) | %.2f | %.2f | %.2f |" % (seconds, d, s, s - d))
    d1 = rows[0][1]
    o = statistics.median(one_shot)
    print("| 1 s file, one process each, median (ms) | %.2f | %.2f | %.2f |" % (d1, o, o - d1))
    print("(%d files per path and length, interleaved; stub answers at once)" % ROUNDS)
    peer = "direct multipart POST, kept connection"
    for seconds, d, s in rows:
        record("stt-whisper", "%d s file to the stub server, serve mode, median (ms)" % seconds, s, peer, d)
    record("stt-whisper", "1 s file, one tolvo-stt process each, median (ms)", o, peer, d1)


if __name__ == "__main__":
    main()
