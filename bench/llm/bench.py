#!/usr/bin/python3
"""Measures what tolvo-llm --serve adds to each request over a direct HTTP
call to the same stub model server (tests/llm/stub_server.py, answering at
once), how many replies per second it gives when requests arrive all at
once, and what a 1 MB prompt costs. The direct peer keeps one connection
open, as tolvo-llm does. Every request loop is bounded and talks only to
127.0.0.1.

Each comparison is interleaved so that both paths see the same machine:
single requests alternate, and the rate is measured in rounds of one
direct sequential batch followed by one burst through tolvo-llm, the ratio
taken per round and its median reported. Replies are read from tolvo-llm
with a 1 MB buffer, as the direct peer reads its socket in large pieces
(an 8 KB buffer made the harness read a 1 MB reply in 128 pieces, and
tolvo-llm's write wait for each).

--load keeps every core busy (one spinning process per CPU) while it
measures; the spinners are stopped by their pids at the end."""

import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from stub import start_stub  # noqa: E402

ROUNDS = 400       # sequential requests per path
BURST = 400        # requests written at once in one rate round
BURST_ROUNDS = 7   # rate rounds, each one direct batch and one burst
BIG_ROUNDS = 25    # 1 MB prompts per path
BIG_PROMPT = 1 << 20
READ_BUFFER = 1 << 20  # the harness's buffer for tolvo-llm's replies


def percentile(values, p):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered))) - 1))
    return ordered[index]


def direct_ms(connection, prompt):
    """One chat completion on the kept connection, as tolvo-llm makes it."""
    started = time.perf_counter()
    body = json.dumps({"model": "stub-model", "stream": False,
                       "messages": [{"role": "user", "content": prompt}]})
    connection.request("POST", "/v1/chat/completions", body,
                       {"Content-Type": "application/json"})
    answer = json.loads(connection.getresponse().read())
    elapsed = (time.perf_counter() - started) * 1000
    assert answer["choices"][0]["message"]["content"] == "reply to: " + prompt
    return elapsed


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

            ratios, direct_rates, served_rates = [], [], []
            for r in range(BURST_ROUNDS):
                started = time.perf_counter()
                for i in range(BURST):
                    direct_ms(connection, "d")
                direct_rates.append(BURST / (time.perf_counter() - started))
                served_rates.append(BURST / served_burst_s(llm, r * BURST))
                ratios.append(served_rates[-1] / direct_rates[-1])
            llm.stdin.close()
            llm.wait(timeout=30)
            connection.close()
        finally:
            stub.terminate()
            stub.wait()
            for spinner in spinners:
                spinner.kill()
                spinner.wait()

    d50, d99 = statistics.median(direct), percentile(direct, 99)
    s50, s99 = statistics.median(served), percentile(served, 99)
    print("| measure | direct HTTP call | through tolvo-llm | added by tolvo-llm |")
    print("|---|---|---|---|")
    print("| latency per request, median (ms) | %.3f | %.3f | %.3f |" % (d50, s50, s50 - d50))
    print("| latency per request, p99 (ms) | %.3f | %.3f | %.3f |" % (d99, s99, s99 - d99))
    print("| replies per second (%d at once, median of %d rounds) | %.0f (sequential) | %.0f "
          "| ratio %.2f (rounds %.2f-%.2f) |"
          % (BURST, BURST_ROUNDS, statistics.median(direct_rates),
             statistics.median(served_rates), statistics.median(ratios), min(ratios), max(ratios)))
    b50, b_s50 = statistics.median(big_direct), statistics.median(big_served)
    print("| 1 MB prompt, median (ms) | %.1f | %.1f | ratio %.2f |" % (b50, b_s50, b_s50 / b50))
    print("(%d interleaved requests per path, %d of 1 MB; stub answers at once%s)"
          % (ROUNDS, BIG_ROUNDS, "; every core kept busy" if loaded else ""))


if __name__ == "__main__":
    main()
