"""The one table of today's figures that `make bench` ends with.

Each bench calls record() for the figures that belong in the summary: what
was measured, our figure, the peer's figure and the ratio of ours to the
peer's, all from the same run. bench/run names a file in TOLVO_BENCH_SUMMARY
for the whole run; the rows are appended to it as JSON lines (one per
record() call, so benches in other processes and languages can add theirs
the same way) and printed as one Markdown table at the end with
`python3 bench/lib/summary.py print FILE`. Without TOLVO_BENCH_SUMMARY (a
bench run on its own) record() only prints the row.

A bench that is not written in Python (a C++ program, or one that runs in
the test machine and writes to its console) prints a line
`record {"measure": ..., "ours": ..., "peer": ..., "theirs": ...}` (JSON,
with "ratio", "better" and "command" when wanted) and has its output piped
through `python3 bench/lib/summary.py relay BENCH`, which passes every line
on and records each such row.

A row's fields:
  bench    the bench folder ("typing", "llm", ...)
  measure  what was measured, in words ("ASCII into GTK, characters/s")
  ours     our figure, a number
  peer     the peer's name ("xdotool type --delay 0"), or "" for a target
  theirs   the peer's figure, a number, or None
  ratio    ours / theirs, or None; record() works it out when both are given
  better   "lower" or "higher": which way is better for this measure
  command  the command that reproduces the row ("bench/typing/run build")
  load     the machine's load average over the last minute when the row
           was recorded (record() reads it), so that a figure taken on busy
           cores can be told from one taken on quiet ones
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
        "load": _load(),
    }
    print("summary: " + _line(row), flush=True)
    path = os.environ.get("TOLVO_BENCH_SUMMARY")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps(row, ensure_ascii=False) + "\n")


def _load():
    try:
        return round(os.getloadavg()[0], 1)
    except OSError:
        return None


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


REQUIRED = ("bench", "measure")


def table(rows, date, machine):
    """The Markdown table of `rows`, headed by the run's date and machine.
    A figure that is missing, None or not a finite number shows as "-"."""
    lines = [f"{date}, {machine}", "",
             "| bench | measure | ours | peer | peer's | ratio (better) | load | command |",
             "|---|---|---|---|---|---|---|---|"]
    for row in rows:
        ratio = _figure(_row_number(row, "ratio"))
        if ratio != "-":
            ratio += " (" + ("<1" if row.get("better") == "lower" else ">1") + ")"
        load = _row_number(row, "load")
        lines.append(
            f"| {_cell(row['bench'])} | {_cell(row['measure'])} | {_figure(_row_number(row, 'ours'))} | "
            f"{_cell(row.get('peer') or '-')} | {_figure(_row_number(row, 'theirs'))} | {ratio} | "
            f"{'-' if load is None else f'{load:.1f}'} | `{row.get('command') or ''}` |")
    return "\n".join(lines)


def _row_number(row, key):
    try:
        return _number(row.get(key))
    except (TypeError, ValueError):
        return None


def _cell(text):
    # A "|" inside a cell would split it into two columns.
    return str(text).replace("|", "\\|").replace("\n", " ")


def read(path):
    """The rows of a summary file; a line that is not a row with a bench and
    a measure stops with its file and line number."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.strip()
            if not text:
                continue
            try:
                row = json.loads(text)
            except json.JSONDecodeError as error:
                raise SystemExit(f"{path}:{number}: not a summary row: {error}")
            if not isinstance(row, dict) or any(key not in row for key in REQUIRED):
                raise SystemExit(f"{path}:{number}: not a summary row: it needs "
                                 + " and ".join(REQUIRED))
            rows.append(row)
    return rows


RELAY_PREFIX = "record "
RELAY_FIELDS = ("measure", "ours", "peer", "theirs", "ratio", "better", "command")


def relay(bench, lines, out):
    """Copies `lines` to `out` and records the rows that a line starting
    with RELAY_PREFIX carries; returns how many. A row that is not JSON or
    lacks a measure, or has a field record() does not take, is an error
    naming the line (a figure must not silently go missing)."""
    count = 0
    for number, line in enumerate(lines, 1):
        # A console may end lines with a carriage return.
        text = line.rstrip("\r\n")
        start = text.find(RELAY_PREFIX + "{")
        if start < 0:
            out.write(line)
            out.flush()
            continue
        try:
            fields = json.loads(text[start + len(RELAY_PREFIX):])
        except json.JSONDecodeError as error:
            raise SystemExit(f"line {number}: not a summary row: {error}")
        if not isinstance(fields, dict) or "measure" not in fields:
            raise SystemExit(f"line {number}: not a summary row: it has no measure")
        unknown = sorted(set(fields) - set(RELAY_FIELDS))
        if unknown:
            raise SystemExit(f"line {number}: not a summary row: unknown "
                             + ", ".join(unknown))
        record(bench, fields["measure"], fields.get("ours"), fields.get("peer") or "",
               fields.get("theirs"), ratio=fields.get("ratio"),
               better=fields.get("better", "lower"), command=fields.get("command"))
        count += 1
    return count


def main(argv):
    if len(argv) >= 3 and argv[1] == "relay":
        relay(argv[2], sys.stdin, sys.stdout)
        return 0
    if len(argv) < 3 or argv[1] != "print":
        sys.stderr.write("usage: summary.py print FILE [DATE MACHINE]\n"
                         "       summary.py relay BENCH < OUTPUT\n")
        return 2
    rows = read(argv[2])
    date = argv[3] if len(argv) > 3 else ""
    machine = argv[4] if len(argv) > 4 else ""
    print(table(rows, date, machine))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
