#!/usr/bin/python3
"""Measures what tolvo-llm --serve adds to each request over direct HTTP
clients of the same stub model server (tests/llm/stub_server.py, answering
at once), how fast it answers a burst of request lines written at once, and
what a 1 MB prompt costs. Every request loop is bounded and talks only to
127.0.0.1.

The peers, all in the same run:
  - a direct client that keeps one connection open (as tolvo-llm does) and
    sends its requests one after the other: the latency peer, and the
    sequential rate a burst through tolvo-llm is measured against;
  - a direct client that pipelines: BURST requests written at once on one
    kept connection, then their answers read in order; the fastest a
    client can get answers out of this server.

Each comparison is interleaved so that every path sees the same machine:
single requests alternate, and the rate is measured in rounds of one direct
sequential batch, one pipelined batch and one burst through tolvo-llm, the
ratios taken per round and their median reported. Replies are read from
tolvo-llm with a 1 MB buffer, as the direct peers read their sockets in
large pieces.

--load keeps every core busy (one spinning process per CPU) while it
measures; the spinners are stopped by their pids at the end.

Prints the figures' table, then records the rows of bench/README.md's
summary table (bench/lib/summary.py)."""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from stub import start_stub  # noqa: E402
from summary import record  # noqa: E402

ROUNDS = 3000      # sequential requests per path
BURST = 400        # requests written at once in one rate round
BURST_ROUNDS = 11  # rate rounds, each one batch per path
BIG_ROUNDS = 25    # 1 MB prompts per path
BIG_PROMPT = 1 << 20
READ_BUFFER = 1 << 20  # the harness's buffer for replies
PATH = "/v1/chat/completions"


def percentile(values, p):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered))) - 1))
    return ordered[index]


def chat_body(prompt):
    return json.dumps({"model": "stub-model", "stream": False,
                       "messages": [{"role": "user", "content": prompt}]})


def direct_ms(connection, prompt):
    """One chat completion on the kept connection, as tolvo-llm makes it."""
    started = time.perf_counter()
    connection.request("POST", PATH, chat_body(prompt), {"Content-Type": "application/json"})
    answer = json.loads(connection.getresponse().read())
    elapsed = (time.perf_counter() - started) * 1000
    assert answer["choices"][0]["message"]["content"] == "reply to: " + prompt
    return elapsed


class Pipeline:
    """A kept connection on which a whole batch of requests is written at
    once (by a thread of its own, so that neither side's socket buffer
    fills) while the answers are read in order here."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb", buffering=READ_BUFFER)

    def read_answer(self):
        status = self.reader.readline()
        assert status.startswith(b"HTTP/1.1 200"), status
        length = None
        while True:
            header = self.reader.readline()
            assert header, "connection closed in the headers"
            if header in (b"\r\n", b"\n"):
                break
            name, _, value = header.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        assert length is not None, "answer without Content-Length"
        body = self.reader.read(length)
        assert len(body) == length, "connection closed in the body"
        return json.loads(body)

    def batch_s(self, prompts):
        """Seconds from writing every request at once to the last answer."""
        requests = b"".join(
            ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: %d\r\n\r\n" % (PATH, len(body))).encode() + body
            for body in (chat_body(p).encode() for p in prompts))
        writer = threading.Thread(target=self.sock.sendall, args=(requests,))
        started = time.perf_counter()
        writer.start()
        for prompt in prompts:
            answer = self.read_answer()
            assert answer["choices"][0]["message"]["content"] == "reply to: " + prompt
        elapsed = time.perf_counter() - started
        writer.join()
        return elapsed

    def close(self):
        self.reader.close()
        self.sock.close()


def served_ms(llm, i, prompt):
    """One request line through tolvo-llm, from the write to its reply."""
    started = time.perf_counter()
    line = json.dumps({"id": i, "prompt": prompt}) + "\n"
    llm.stdin.write(line.encode())
    llm.stdin.flush()
    reply = json.loads(llm.stdout.readline())
    elapsed = (time.perf_counter() - started) * 1000
    assert reply == {"id": i, "text": "reply to: " + prompt}, str(reply)[:200]
    return elapsed


def served_burst_s(llm, first_id):
    """Seconds from writing BURST request lines at once to the last reply.
    The lines are written by a thread of their own: one write, which the
    pipe takes whole while the replies are read here."""
    burst = b"".join((json.dumps({"id": first_id + i, "prompt": "b"}) + "\n").encode()
                     for i in range(BURST))
    writer = threading.Thread(target=lambda: (llm.stdin.write(burst), llm.stdin.flush()))
    started = time.perf_counter()
    writer.start()
    for i in range(BURST):
        reply = json.loads(llm.stdout.readline())
        assert reply.get("id") == first_id + i, reply
    elapsed = time.perf_counter() - started
    writer.join()
    return elapsed


def start_load():
    """One spinning process per CPU; returns them to be stopped."""
    spin = "import time\nend = time.monotonic() + 600\nwhile time.monotonic() < end: pass\n"
    return [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(os.cpu_count() or 2)]


def main():
    build = sys.argv[1]
    loaded = "--load" in sys.argv[2:]
    binary = os.path.join(build, "bin", "tolvo-llm")
    load_before = os.getloadavg()[0]  # the machine's own, before the spinners
    spinners = start_load() if loaded else []
    with tempfile.TemporaryDirectory() as folder:
        stub, port = start_stub("tests/llm/stub_server.py", folder)
        try:
            env = dict(os.environ, TOLVO_LLM_URL="http://127.0.0.1:%d/v1" % port)
            env.pop("TOLVO_LLM_MODEL", None)
            llm = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                   bufsize=READ_BUFFER)
            assert llm.stdout.readline() == b'{"type":"ready"}\n'

            connection = http.client.HTTPConnection("127.0.0.1", port)
            pipeline = Pipeline(port)
            direct, served = [], []
            for i in range(ROUNDS):
                # Interleaved, so both paths see the same machine load.
                direct.append(direct_ms(connection, "direct %d" % i))
                served.append(served_ms(llm, i, "served %d" % i))

            big = "x" * (BIG_PROMPT - 8)
            big_direct, big_served = [], []
            for i in range(BIG_ROUNDS):
                big_direct.append(direct_ms(connection, big + "%08d" % i))
                big_served.append(served_ms(llm, i, big + "%08d" % i))

            sequential_rates, pipelined_rates, served_rates = [], [], []
            to_sequential, to_pipelined = [], []
            for r in range(BURST_ROUNDS):
                started = time.perf_counter()
                for i in range(BURST):
                    direct_ms(connection, "d")
                sequential_rates.append(BURST / (time.perf_counter() - started))
                pipelined_rates.append(BURST / pipeline.batch_s(["p"] * BURST))
                served_rates.append(BURST / served_burst_s(llm, r * BURST))
                to_sequential.append(served_rates[-1] / sequential_rates[-1])
                to_pipelined.append(served_rates[-1] / pipelined_rates[-1])
            llm.stdin.close()
            llm.wait(timeout=30)
            connection.close()
            pipeline.close()
        finally:
            stub.terminate()
            stub.wait()
            for spinner in spinners:
                spinner.kill()
                spinner.wait()

    d50, d99 = statistics.median(direct), percentile(direct, 99)
    s50, s99 = statistics.median(served), percentile(served, 99)
    seq, pipe, srv = (statistics.median(v) for v in (sequential_rates, pipelined_rates, served_rates))
    r_seq, r_pipe = statistics.median(to_sequential), statistics.median(to_pipelined)
    b50, b_s50 = statistics.median(big_direct), statistics.median(big_served)
    print("| measure | direct client | through tolvo-llm | tolvo-llm against the direct client |")
    print("|---|---|---|---|")
    print("| latency per request, median (ms) | %.3f | %.3f | %+.3f |" % (d50, s50, s50 - d50))
    print("| latency per request, p99 (ms) | %.3f | %.3f | %+.3f |" % (d99, s99, s99 - d99))
    print("| replies per second, %d at once (median of %d rounds) | %.0f (sequential, kept "
          "connection) | %.0f | ratio %.2f (rounds %.2f-%.2f) |"
          % (BURST, BURST_ROUNDS, seq, srv, r_seq, min(to_sequential), max(to_sequential)))
    print("| the same against a client that pipelines | %.0f (%d written at once) | %.0f "
          "| ratio %.2f (rounds %.2f-%.2f) |"
          % (pipe, BURST, srv, r_pipe, min(to_pipelined), max(to_pipelined)))
    print("| 1 MB prompt, median (ms) | %.1f | %.1f | ratio %.2f |" % (b50, b_s50, b_s50 / b50))
    condition = "every core busy" if loaded else "quiet"
    print("(%d interleaved requests per path, %d of 1 MB; stub answers at once; %s; load "
          "average %.1f before)" % (ROUNDS, BIG_ROUNDS, condition, load_before))

    # The rows of the summary table at the top of bench/README.md: the
    # latency through tolvo-llm against the direct kept-connection client
    # (what tolvo-llm adds is the difference), and the burst's rate against
    # both direct clients, per-round ratios' medians. The rate against a
    # stub that answers at once says little about a model that takes a
    # hundred milliseconds; it is summed up only where it shows what busy
    # cores cost.
    command = "bench/llm/run build" + (" (--load)" if loaded else "")
    direct_peer = "direct client, kept connection"
    record("llm", "latency per request, median (ms), %s" % condition, s50, direct_peer, d50,
           command=command)
    record("llm", "latency per request, p99 (ms), %s" % condition, s99, direct_peer, d99,
           command=command)
    if loaded:
        record("llm", "replies/s, %d request lines at once, %s" % (BURST, condition), srv,
               "sequential direct client", seq, ratio=r_seq, better="higher", command=command)
        record("llm", "replies/s, %d request lines at once, %s" % (BURST, condition), srv,
               "pipelining direct client", pipe, ratio=r_pipe, better="higher", command=command)

if __name__ == "__main__":
    main()
