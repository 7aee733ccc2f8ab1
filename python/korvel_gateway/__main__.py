"""Command line: `python -m korvel_gateway report PATH... [--by DIMENSION] [--cap N] [--json]`.

`report` folds usage-event sink files (JSON Lines, as `Gateway(sink_path=...)`
writes them) into aggregate rows with the same aggregator as
`Gateway.usage_snapshot_json`, and prints them as a table or as the JSON array.
Several paths and glob patterns fold into one report, so the sinks of many
workers make one; a file named twice is read once. Lines that are not usage
events are skipped and reported on stderr, per file.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import sys

from . import fold_usage_jsonl

_COLUMNS = [
    ("calls", "calls"),
    ("tokens_in", "tokens_in"),
    ("tokens_out", "tokens_out"),
    ("cache_creation_tokens", "cache_write"),
    ("cache_read_tokens", "cache_read"),
    ("reasoning_tokens", "reasoning"),
    ("billable_tokens", "billable"),
]
_LATENCY = [("p50_ms", "p50_ms"), ("p95_ms", "p95_ms"), ("ttft_p50_ms", "ttft_p50_ms")]
_SHOWN_LINE_NUMBERS = 10


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be non-negative: {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m korvel_gateway", description="Korvel metering tools.")
    commands = parser.add_subparsers(dest="command", required=True)
    report = commands.add_parser(
        "report",
        help="fold usage-event sink files into aggregate rows",
        description="Fold usage-event sink files (JSON Lines) into one set of aggregate rows per dimension.",
    )
    report.add_argument(
        "paths", nargs="+", metavar="PATH",
        help="sink files or glob patterns to read ('-' reads standard input)",
    )
    report.add_argument(
        "--by",
        default="total",
        metavar="DIMENSION",
        help="subject (user), group, provider, model, key (virtual_key), session, run or total "
        "(default: total)",
    )
    report.add_argument(
        "--cap", type=_non_negative, default=None, metavar="N",
        help="distinct keys kept before the rest fold into \"(overflow)\" (default: 1024)",
    )
    report.add_argument("--json", action="store_true", help="print the rows as a JSON array")
    return parser


def format_table(rows: list[dict], key_title: str) -> str:
    """The rows as a plain-text table: keys left-aligned, numbers right-aligned."""
    headers = [key_title] + [title for _, title in _COLUMNS + _LATENCY]
    lines = []
    for row in rows:
        latency = row.get("latency") or {}
        cells = [row["key"]] + [str(row[field]) for field, _ in _COLUMNS]
        cells += [str(latency[field]) if field in latency else "-" for field, _ in _LATENCY]
        lines.append(cells)
    widths = [max(len(h), *(len(cells[i]) for cells in lines)) if lines else len(h) for i, h in enumerate(headers)]

    def render(cells):
        first = cells[0].ljust(widths[0])
        rest = [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
        return "  ".join([first] + rest).rstrip()

    return "\n".join(render(cells) for cells in [headers] + lines)


def _expand(patterns: list[str]) -> list[str]:
    """The files the arguments name, in order, each once. A name that exists is
    taken as it is, even with glob characters in it; a pattern that matches
    nothing is an error."""
    paths, seen = [], set()
    for pattern in patterns:
        if pattern == "-" or os.path.exists(pattern) or not glob.has_magic(pattern):
            matches = [pattern]
        else:
            matches = sorted(glob.glob(pattern))
            if not matches:
                raise FileNotFoundError(pattern)
        for path in matches:
            identity = path if path == "-" else os.path.realpath(path)
            if identity not in seen:
                seen.add(identity)
                paths.append(path)
    return paths


def _report(args) -> int:
    try:
        paths = _expand(args.paths)
    except FileNotFoundError as e:
        print(f"korvel report: no file matches {e.args[0]}", file=sys.stderr)
        return 1
    # One buffer, so the fold is exact (percentiles and the cap cannot be
    # merged from per-file rows); each file ends with a line feed, so a torn
    # last line cannot join the next file's first. `spans` maps the buffer's
    # line numbers back to each file's own.
    chunks, spans, first_line = [], [], 1
    for path in paths:
        try:
            if path == "-":
                data = sys.stdin.buffer.read()
            else:
                with open(path, "rb") as f:
                    data = f.read()
        except OSError as e:
            print(f"korvel report: cannot read {path}: {e.strerror or e}", file=sys.stderr)
            return 1
        if data and not data.endswith(b"\n"):
            data += b"\n"
        lines = data.count(b"\n")
        chunks.append(data)
        spans.append((path, first_line, lines))
        first_line += lines
    try:
        rows_json, events, malformed = fold_usage_jsonl(b"".join(chunks), args.by, args.cap)
    except ValueError as e:
        print(f"korvel report: {e}", file=sys.stderr)
        return 2
    for path, first, count in spans:
        own = [n - first + 1 for n in malformed if first <= n < first + count]
        if not own:
            continue
        shown = ", ".join(str(n) for n in own[:_SHOWN_LINE_NUMBERS])
        more = ", ..." if len(own) > _SHOWN_LINE_NUMBERS else ""
        noun = "line" if len(own) == 1 else "lines"
        print(
            f"korvel report: skipped {len(own)} malformed {noun} in {path} ({noun} {shown}{more})",
            file=sys.stderr,
        )
    if args.json:
        print(rows_json)
    else:
        print(format_table(json.loads(rows_json), args.by.strip().lower()))
    return 0


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "report":
        return _report(args)
    return 2  # argparse has already refused anything else


if __name__ == "__main__":
    sys.exit(main())
