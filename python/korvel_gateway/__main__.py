"""Command line: `python -m korvel_gateway report PATH [--by DIMENSION] [--cap N] [--json]`.

`report` folds a usage-event sink file (JSON Lines, as a `Gateway(sink_path=...)`
writes it) into aggregate rows with the same aggregator as
`Gateway.usage_snapshot_json`, and prints them as a table or as the JSON array.
Lines that are not usage events are skipped and reported on stderr.
"""

from __future__ import annotations

import argparse
import json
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
        help="fold a usage-event sink file into aggregate rows",
        description="Fold a usage-event sink file (JSON Lines) into aggregate rows per dimension.",
    )
    report.add_argument("path", help="sink file to read ('-' reads standard input)")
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


def _report(args) -> int:
    try:
        if args.path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(args.path, "rb") as f:
                data = f.read()
    except OSError as e:
        print(f"korvel report: cannot read {args.path}: {e.strerror or e}", file=sys.stderr)
        return 1
    try:
        rows_json, events, malformed = fold_usage_jsonl(data, args.by, args.cap)
    except ValueError as e:
        print(f"korvel report: {e}", file=sys.stderr)
        return 2
    if malformed:
        shown = ", ".join(str(n) for n in malformed[:_SHOWN_LINE_NUMBERS])
        more = ", ..." if len(malformed) > _SHOWN_LINE_NUMBERS else ""
        noun = "line" if len(malformed) == 1 else "lines"
        print(
            f"korvel report: skipped {len(malformed)} malformed {noun} in {args.path} ({noun} {shown}{more})",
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
