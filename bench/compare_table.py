"""The one table of bench/compare_builds.sh: every figure of both builds
from the reports its parts left in a folder, this tree beside the other and
their ratio (this over the other).

    python3 bench/compare_table.py FOLDER

Reports of benches that measure both builds in one run (fresh starts, small
answers after a burst, rendered answers, media relay, bridge relay) are read
by their own shapes;
those that measure one build a run (request and client bounds, the stalled
readers, hostile answers) come in pairs, NAME-this.txt and NAME-other.txt,
whose tables are matched row by row (program and case) and read clause by
clause: each number of a clause is a figure, named by the clause with that
number as # and the others as _. A part whose report is missing or holds no
figures is left out.
"""

import os
import re
import sys

NUMBER = re.compile(r"[+-]?\d+(?:\.\d+)?")
TALLY = re.compile(r"\d+x\d+")


def read(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class Table:
    """Figures under headings: a heading is a row of its own, its figures
    indented below it."""

    def __init__(self):
        self.rows = []  # figure, this, other, text; None for a heading

    def heading(self, text):
        self.rows.append((text, None, None, True))

    def add(self, figure, this, other, text=False):
        """A figure; a `text` one is only the same or not."""
        self.rows.append(("  " + figure, "-" if this is None else str(this), "-" if other is None else str(other), text))

    def ratio(self, this, other, text):
        a, b = number(this), number(other)
        if a is None or b is None or text:
            if this == "-" or other == "-":
                return "-"
            return "=" if this == other else "differs"
        if a == b:
            return "1.00"
        # Growth over a rest can be nothing or below it: no ratio then.
        return f"{a / b:.2f}" if a > 0 and b > 0 else "-"

    def print(self):
        head = ("figure", "this", "other", "this/other")
        cells = [head] + [r[:3] for r in self.rows if r[1] is not None]
        widths = [max(len(c[i]) for c in cells) for i in range(3)]
        print(f"{head[0]:<{widths[0]}}  {head[1]:>{widths[1]}}  {head[2]:>{widths[2]}}  {head[3]}")
        for f, t, o, text in self.rows:
            if t is None:
                print(f)
            else:
                print(f"{f:<{widths[0]}}  {t:>{widths[1]}}  {o:>{widths[2]}}  {self.ratio(t, o, text)}")


# ---- fresh starts (bench/fresh_starts.sh) ----

SUMMARY = re.compile(
    r"^(this|other): answers/s least (\S+) median (\S+) most (\S+); x nginx least (\S+) median (\S+) most (\S+);"
    r" CPU µs/answer median (\S+); (\d+) of (\d+) starts under 0.8x the best"
)
START = re.compile(r"^start \d+:(.*)$")
EACH = re.compile(r"(this|other) [\d.]+/s \(x([\d.]+) nginx")


def fresh_starts(table, text, what):
    if not text:
        return
    got = {}
    for line in text.splitlines():
        m = SUMMARY.match(line)
        if m:
            got[m.group(1)] = m.groups()[1:]
    each = {"this": [], "other": []}
    for line in text.splitlines():
        m = START.match(line)
        if m:
            for side, r in EACH.findall(m.group(1)):
                each[side].append(float(r))
    if not got:
        return
    table.heading(f"{what} over {(got.get('this') or got.get('other'))[-1]} fresh starts of each")
    names = [
        "answers/s, least start",
        "answers/s, median start",
        "answers/s, best start",
        "x nginx, least start",
        "x nginx, median start",
        "x nginx, best start",
        "CPU µs an answer, median start",
    ]
    for i, name in enumerate(names):
        table.add(name, got.get("this", [None] * 9)[i], got.get("other", [None] * 9)[i])
    table.add(
        "starts under 0.8x the best start",
        got.get("this", [None] * 9)[7],
        got.get("other", [None] * 9)[7],
    )
    table.add(
        "x nginx, each start (sorted)",
        " ".join(f"{r:.2f}" for r in sorted(each["this"])) or None,
        " ".join(f"{r:.2f}" for r in sorted(each["other"])) or None,
        text=True,
    )


# ---- small answers after a burst (bench/after_burst.sh) ----

AFTER_BURST = re.compile(
    r"^(this|other): burst s median (\S+); answers/s median (\S+); p50 ms median (\S+); p99 ms median (\S+);"
    r" most ms median (\S+) worst (\S+); (\d+) starts"
)


def after_burst(table, text):
    if not text:
        return
    got = {}
    for line in text.splitlines():
        m = AFTER_BURST.match(line)
        if m:
            got[m.group(1)] = m.groups()[1:]
    if not got:
        return
    table.heading(f"/api/schema right after a burst of large renders, {(got.get('this') or got.get('other'))[-1]} fresh starts of each")
    names = [
        "burst's wall s, median start",
        "answers/s after it, median start",
        "latency ms p50, median start",
        "latency ms p99, median start",
        "latency ms most, median start",
        "latency ms most, worst start",
    ]
    for i, name in enumerate(names):
        table.add(name, got.get("this", [None] * 7)[i], got.get("other", [None] * 7)[i])


# ---- tables of bench_report.h's printTable ----


def columns(text, first):
    """The rows of the table whose header starts with `first`, as lists of
    cells: a header cell starts after two blanks or more, and every column
    is padded to its widest cell."""
    lines = text.splitlines()
    for at, line in enumerate(lines):
        if line.startswith(first + " "):
            starts = [0] + [m.end() for m in re.finditer(r"\s{2,}", line)]
            rows = []
            for row in lines[at + 1 :]:
                if not row.strip() or row.startswith(" "):
                    break
                bounds = starts[1:] + [len(row)]
                rows.append([row[s:e].strip() for s, e in zip(starts, bounds)])
            return [c.strip() for c in re.split(r"\s{2,}", line)], rows
    return None, []


# ---- rendered answers (rendered_answers -other) ----

EDGE = re.compile(r"^\s+(this|other): ([\d.]+) MiB against ([\d.]+) MiB: ([\d.]+)x the CPU an answer, ([\d.]+)x the answers")


def rendered(table, text):
    if not text:
        return
    head, rows = columns(text, "program")
    if not head:
        return
    col = {name: i for i, name in enumerate(head)}
    ways = {"this": [], "other": []}
    for r in rows:
        if r[0] in ways:
            ways[r[0]].append(r)
    for k, ours in enumerate(ways["this"]):
        theirs = ways["other"][k] if k < len(ways["other"]) else None
        table.heading(f"large answers: {ours[col['answer']]}")
        for name, label in (
            ("answers/s", "answers/s (median round)"),
            ("CPU ms/answer", "CPU ms an answer"),
            ("vs nginx", "x nginx"),
            ("failed", "failed"),
            ("rounds", "answers/s, each round"),
        ):
            table.add(label, ours[col[name]], theirs[col[name]] if theirs else None, name == "rounds")
    edges = {}
    for line in text.splitlines():
        m = EDGE.match(line)
        if m:
            edges[m.group(1)] = m.groups()[1:]
    if edges:
        this, other = edges.get("this", [None] * 4), edges.get("other", [None] * 4)
        table.heading("large answers: just over 1 MiB against just under")
        table.add("x the CPU an answer", this[2], other[2])
        table.add("x the answers a second", this[3], other[3])


# ---- media relay (media_relay_bench -search -other -other-bridge) ----

WAY = re.compile(r"^  (tq-search|other tq-search|bridge|other bridge)\s+([\d.]+)   (.*?)\s+([\d.]+) \+ ([\d.]+) = ([\d.]+)$")


def media(table, text):
    if not text:
        return
    ways = {}
    for line in text.splitlines():
        m = WAY.match(line)
        if m:
            ways[m.group(1)] = m.groups()[1:]
    for this, other, what in (("tq-search", "other tq-search", "the media route"), ("bridge", "other bridge", "the byte proxy")):
        a, b = ways.get(this), ways.get(other)
        if not a and not b:
            continue
        a, b = a or [None] * 5, b or [None] * 5
        table.heading(f"media relay: {what}")
        table.add("MiB/s (median round)", a[0], b[0])
        table.add("CPU s a GiB, its own", a[2], b[2])
        table.add("MiB/s, each round", a[1].strip() if a[1] else None, b[1].strip() if b[1] else None, text=True)


# ---- bridge relay (relay_throughput with another bridge) ----


def relay(table, text):
    if not text:
        return
    got = {}
    for line in text.splitlines():
        m = re.match(r"^  (other )?tq-bridge WebSocket\s+([\d.]+) MiB/s\s+\(\s*([\d.]+)\)", line)
        if m:
            got[(m.group(1) or "", "rate")] = (m.group(2), m.group(3))
        m = re.match(r"^  (other )?tq-bridge CPU\s+([\d.]+) s per GiB", line)
        if m:
            got[(m.group(1) or "", "cpu")] = m.group(2)
    if not got:
        return
    this, other = got.get(("", "rate"), (None, None)), got.get(("other ", "rate"), (None, None))
    table.heading("bridge relay over WebSocket")
    table.add("MiB/s (median round)", this[0], other[0])
    table.add("MiB/s (best round)", this[1], other[1])
    table.add("CPU s a GiB each way", got.get(("", "cpu")), got.get(("other ", "cpu")))


# ---- bounds: one table of each build, matched row by row ----


def clauses(cell):
    """A cell's clauses, without the statuses that only name what a count
    counts ("0 busy (503)")."""
    cell = re.sub(r"\s*\(\d+\)", "", cell)
    return [c for c in re.split(r"\s*[;,]\s+|\s*\(\s*|\s*\)\s*", cell) if c and c != "-"]


def tally(clause):
    """A tally of statuses in the order of the statuses, whatever order the
    answers came in."""
    words = clause.split()
    counts = sorted((w for w in words if TALLY.fullmatch(w)), key=lambda w: int(w.split("x")[1]))
    return " ".join([w for w in words if not TALLY.fullmatch(w)] + counts)


def template(clause):
    return NUMBER.sub("#", clause)


def figures(cell, column):
    """(name, value, text) of each figure of a cell: each number of a
    clause, or as text the clause itself when it holds none, or a tally of
    statuses or a bare status (named by the cell's `column`)."""
    out, seen = [], {}
    for c in clauses(cell):
        key = template(c)
        seen[key] = seen.get(key, 0) + 1
        suffix = f" [{seen[key]}]" if seen[key] > 1 else ""
        found = list(NUMBER.finditer(c))
        if not found:
            out.append((key + suffix, c, True))
            continue
        if TALLY.search(c) or key == "#":
            out.append((f"{column}: {NUMBER.sub('', TALLY.sub('', c)).strip()}".rstrip(": ") + suffix, tally(c), True))
            continue
        for i, m in enumerate(found):
            name, at = "", 0
            for j, n in enumerate(found):
                name += c[at : n.start()] + ("#" if i == j else "_")
                at = n.end()
            out.append((name + c[at:] + suffix, m.group(0), False))
    return out


def bounds(table, folder, name, what, verdicts=()):
    """The tables of NAME-this.txt and NAME-other.txt: columns program and
    case name a row, the others hold its figures; a column of `verdicts` is
    one text figure."""
    this, other = read(folder, f"{name}-this.txt"), read(folder, f"{name}-other.txt")
    if not this and not other:
        return
    head = columns(this or other, "program")[0] or []

    def cells(row):
        out = []
        for i, cell in enumerate(row[2:], start=2):
            column = head[i] if i < len(head) else str(i)
            out += [(column, cell, True)] if column in verdicts else figures(cell, column)
        return out

    def rows(text):
        rs = columns(text or "", "program")[1]
        keyed, seen = [], {}
        for r in rs:
            key = (r[0], template(r[1]))
            seen[key] = seen.get(key, 0) + 1
            keyed.append(((key, seen[key]), r))
        return keyed

    ours, theirs = rows(this), dict(rows(other))
    order = [k for k, _ in ours] + [k for k in theirs if k not in dict(ours)]
    ours = dict(ours)
    for key in order:
        a, b = ours.get(key), theirs.get(key)
        shown = a or b
        table.heading(f"{what}: {shown[0]} {shown[1]}")
        fa = {n: (v, t) for n, v, t in cells(a)} if a else {}
        fb = {n: (v, t) for n, v, t in cells(b)} if b else {}
        for n in list(fa) + [n for n in fb if n not in fa]:
            va, vb = fa.get(n, (None, False)), fb.get(n, (None, False))
            table.add(n, va[0], vb[0], va[1] or vb[1])


def main():
    folder = sys.argv[1]
    table = Table()
    fresh_starts(table, read(folder, "schema.txt"), "/api/schema against nginx")
    fresh_starts(table, read(folder, "search.txt"), "a cache-hit search of 200 cards against nginx")
    after_burst(table, read(folder, "burst.txt"))
    rendered(table, read(folder, "rendered.txt"))
    media(table, read(folder, "media.txt"))
    relay(table, read(folder, "relay.txt"))
    bounds(table, folder, "bounds", "request bounds")
    bounds(table, folder, "iptv", "request bounds")
    bounds(table, folder, "clients", "client bounds", verdicts=("bar",))
    bounds(table, folder, "hostile", "hostile answers", verdicts=("bar",))
    table.print()


if __name__ == "__main__":
    main()
