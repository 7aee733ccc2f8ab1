"""Command line: `python -m korvel_gateway report PATH... [--by DIMENSION] [--cap N] [--json] [--html FILE]`.

`report` folds usage-event sink files (JSON Lines, as `Gateway(sink_path=...)`
writes them) into aggregate rows with the same aggregator as
`Gateway.usage_snapshot_json`, and prints them as a table or as the JSON array;
with `--html` it also writes the report as one self-contained HTML page.
Several paths and glob patterns fold into one report, so the sinks of many
workers make one; a file named twice is read once. Lines that are not usage
events are skipped and reported on stderr, per file.
"""

from __future__ import annotations

import argparse
import bisect
import datetime
import glob
import json
import os
import re
import sys
import tempfile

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
    report.add_argument("--html", metavar="FILE", help="also write the report as a self-contained HTML page")
    return parser


# Characters a terminal may act on rather than show: C0 and C1 controls,
# DEL, line and paragraph separators, and the bidirectional overrides and
# isolates that can make one key read as another.
_UNPRINTABLE = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]")


def _visible_escape(match: re.Match) -> str:
    code = ord(match.group())
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: str) -> str:
    """`text` with every character a terminal would act on written as a
    visible escape (`\\x1b`, `\\u202e`); other text is left as it is. Keys
    come from the events, and a sink is written by whoever can reach it."""
    return _UNPRINTABLE.sub(_visible_escape, text)


def format_table(rows: list[dict], key_title: str) -> str:
    """The rows as a plain-text table: keys left-aligned, numbers right-aligned.
    Keys are shown with `printable`, and aligned by what is shown."""
    headers = [key_title] + [title for _, title in _COLUMNS + _LATENCY]
    lines = []
    for row in rows:
        latency = row.get("latency") or {}
        cells = [printable(row["key"])] + [str(row[field]) for field, _ in _COLUMNS]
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


def _read(paths: list[str]) -> tuple[bytes, list[int]]:
    """The files' contents as one JSON Lines text, and the line number each file starts after.

    A file whose last line has no line feed gets one, so it cannot run into
    the next file's first line."""
    parts, starts, lines = [], [], 0
    for path in paths:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
        if data and not data.endswith(b"\n"):
            data += b"\n"
        starts.append(lines)
        lines += data.count(b"\n")
        parts.append(data)
    return b"".join(parts), starts


def _report_malformed(paths: list[str], starts: list[int], lost: list[int]) -> None:
    by_file: dict[int, list[int]] = {}
    for n in lost:
        i = bisect.bisect_left(starts, n) - 1  # file i holds lines starts[i] + 1 ..
        by_file.setdefault(i, []).append(n - starts[i])
    for i, numbers in by_file.items():
        shown = ", ".join(str(n) for n in numbers[:_SHOWN_LINE_NUMBERS])
        more = ", ..." if len(numbers) > _SHOWN_LINE_NUMBERS else ""
        noun = "line" if len(numbers) == 1 else "lines"
        print(
            f"korvel report: skipped {len(numbers)} malformed {noun} in {printable(paths[i])} ({noun} {shown}{more})",
            file=sys.stderr,
        )


def _write_html(args, paths: list[str], data: bytes, rows: list[dict], events: int, malformed: list[int],
                lost: list[int]) -> None:
    from .html_report import fold_timeline, render_html

    page = render_html(
        rows,
        fold_timeline(data, malformed),
        dimension=args.by.strip().lower(),
        sources=paths,
        events=events,
        skipped=len(lost),
        generated_at=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    )
    # Written beside the target under a fresh name, created exclusively (so
    # nothing planted there, a link included, is followed), synced, and renamed
    # over it: a failed run never leaves half a page, nor a crash an empty one.
    target = os.path.abspath(args.html)
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(target), prefix=f".{os.path.basename(target)}.",
                                suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(f.fileno(), 0o666 & ~umask)  # what open() makes; mkstemp makes 0600
            f.write(page)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def _report(args) -> int:
    try:
        paths = _expand(args.paths)
    except FileNotFoundError as e:
        print(f"korvel report: no file matches {e.args[0]}", file=sys.stderr)
        return 1
    try:
        data, starts = _read(paths)
    except OSError as e:
        where = "-" if e.filename is None else e.filename  # only standard input has no name
        print(f"korvel report: cannot read {printable(str(where))}: {e.strerror or e}", file=sys.stderr)
        return 1
    try:
        # One buffer, so the fold is exact: percentiles and the cap cannot be
        # merged from per-file rows.
        rows_json, events, malformed = fold_usage_jsonl(data, args.by, args.cap)
    except ValueError as e:
        print(f"korvel report: {e}", file=sys.stderr)
        return 2
    lost = malformed
    if malformed:
        from .html_report import kept_events

        # A torn line whose glued event was counted lost nothing the fold
        # could have read: only the others are reported as skipped.
        kept = kept_events(data, malformed)
        lost = [n for n in malformed if n not in kept]
    _report_malformed(paths, starts, lost)
    rows = json.loads(rows_json)
    if args.html:
        try:
            _write_html(args, paths, data, rows, events, malformed, lost)
        except OSError as e:
            print(f"korvel report: cannot write {args.html}: {e.strerror or e}", file=sys.stderr)
            return 1
    if args.json:
        print(rows_json)
    else:
        print(format_table(rows, args.by.strip().lower()))
    return 0


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "report":
        return _report(args)
    return 2  # argparse has already refused anything else


if __name__ == "__main__":
    sys.exit(main())
