"""The one table of today's figures that `make bench` ends with.

Each bench calls record() for the figures that belong in the summary: what
was measured, our figure, the peer's figure and the ratio of ours to the
peer's, all from the same run. bench/run names a file in TOLVO_BENCH_SUMMARY
for the whole run; the rows are appended to it as JSON lines (one per
record() call, so benches in other processes and languages can add theirs
the same way) and printed as one Markdown table at the end with
`python3 bench/lib/summary.py print FILE`. Without TOLVO_BENCH_SUMMARY (a
bench run on its own) record() only prints the row.

A row's fields:
  bench    the bench folder ("typing", "llm", ...)
  measure  what was measured, in words ("ASCII into GTK, characters/s")
  ours     our figure, a number
  peer     the peer's name ("xdotool type --delay 0"), or "" for a target
  theirs   the peer's figure, a number, or None
  ratio    ours / theirs, or None; record() works it out when both are given
  better   "lower" or "higher": which way is better for this measure
  command  the command that reproduces the row ("bench/typing/run build")
"""

import json
import math
import os
import sys


def _number(value):
    if value is None:
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def record(bench, measure, ours, peer="", theirs=None, ratio=None, better="lower",
           command=None):
    """Adds one row to the run's summary and prints it on stdout as a line
    that starts with "summary:"."""
    if better not in ("lower", "higher"):
        raise ValueError("better must be 'lower' or 'higher'")
    ours = _number(ours)
    theirs = _number(theirs)
    ratio = _number(ratio)
    if ratio is None and ours is not None and theirs not in (None, 0.0):
        ratio = ours / theirs
    row = {
        "bench": bench,
        "measure": measure,
        "ours": ours,
        "peer": peer,
        "theirs": theirs,
        "ratio": ratio,
        "better": better,
        "command": command or f"bench/{bench}/run build",
    }
    print("summary: " + _line(row), flush=True)
    path = os.environ.get("TOLVO_BENCH_SUMMARY")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps(row, ensure_ascii=False) + "\n")


def _figure(value):
    if value is None:
        return "-"
    magnitude = abs(value)
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    if magnitude >= 0.01 or magnitude == 0:
        return f"{value:.3g}" if magnitude < 1 else f"{value:.2f}"
    return f"{value:.2g}"


def _line(row):
    return (f"{row['bench']} | {row['measure']} | {_figure(row['ours'])} | "
            f"{row['peer'] or '-'} | {_figure(row['theirs'])} | {_figure(row['ratio'])}")


def table(rows, date, machine):
    """The Markdown table of `rows`, headed by the run's date and machine."""
    lines = [f"{date}, {machine}", "",
             "| bench | measure | ours | peer | peer's | ratio (better) | command |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        ratio = _figure(row.get("ratio"))
        if row.get("ratio") is not None:
            ratio += " (" + ("<1" if row.get("better") == "lower" else ">1") + ")"
        lines.append(
            f"| {row['bench']} | {row['measure']} | {_figure(row.get('ours'))} | "
            f"{row.get('peer') or '-'} | {_figure(row.get('theirs'))} | {ratio} | "
            f"`{row.get('command', '')}` |")
    return "\n".join(lines)


def read(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.strip()
            if not text:
                continue
            try:
                rows.append(json.loads(text))
            except json.JSONDecodeError as error:
                raise SystemExit(f"{path}:{number}: not a summary row: {error}")
    return rows


def main(argv):
    if len(argv) < 3 or argv[1] != "print":
        sys.stderr.write("usage: summary.py print FILE [DATE MACHINE]\n")
        return 2
    rows = read(argv[2])
    date = argv[3] if len(argv) > 3 else ""
    machine = argv[4] if len(argv) > 4 else ""
    print(table(rows, date, machine))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
