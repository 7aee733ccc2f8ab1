"""The usage report as one self-contained HTML page.

`fold_timeline` buckets the events of a sink by their `occurred_at` and folds
each bucket with the same aggregator as the report table, so every number on
the page comes from the engine's own billable-token rule. `render_html` turns
aggregate rows and a timeline into the page: inline CSS and inline SVG only,
no script and no external reference, so it opens offline, prints, and can be
mailed as one file.

The bucket size follows the span between the first and the last dated event:
minutes below 3 hours, hours below 7 days, days beyond (UTC), which keeps the
chart between a handful and a few hundred columns for typical sinks.
"""

from __future__ import annotations

import calendar
import functools
import html
import json
import re
import time
from dataclasses import dataclass, field

from . import fold_usage_jsonl

# Billable tokens of a row split into what it is made of, in stacking order:
# (label, row field, colour). The last part is reasoning counted on top of the
# output, which the rows only carry inside `billable_tokens`.
SEGMENTS = [
    ("fresh input", "tokens_in", "#4e79a7"),
    ("cache writes", "cache_creation_tokens", "#f28e2b"),
    ("cache reads", "cache_read_tokens", "#76b7b2"),
    ("output", "tokens_out", "#59a14f"),
    ("reasoning outside output", None, "#b07aa1"),
]

_MINUTE, _HOUR, _DAY = 60, 3600, 86400
_UNITS = {_MINUTE: "minute", _HOUR: "hour", _DAY: "day"}

_RFC3339 = re.compile(
    rb"(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2}))"
)


def billable_split(row: dict) -> list[int]:
    """A row's billable tokens as fresh input, cache writes, cache reads, output
    and reasoning outside output.

    The last part is whatever the per-event billable rule added on top of the
    four columns, so the parts add up to `billable_tokens` exactly (unless a
    column sum saturated at 2^64 - 1)."""
    parts = [row[name] for _, name, _ in SEGMENTS[:-1]]
    return parts + [max(row["billable_tokens"] - sum(parts), 0)]


@functools.lru_cache(maxsize=1024)
def _day_start(date: bytes) -> int | None:
    year, month, day = int(date[:4]), int(date[5:7]), int(date[8:10])
    if not (year >= 1 and 1 <= month <= 12 and 1 <= day <= calendar.monthrange(year, month)[1]):
        return None
    return calendar.timegm((year, month, day, 0, 0, 0))


def parse_timestamp(text: str | bytes) -> int | None:
    """Seconds since the epoch of an RFC 3339 date-time, or None when it is not one."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogatepass")
    m = _RFC3339.fullmatch(text)
    if not m:
        return None
    day = _day_start(text[:10])  # a sink holds few distinct days: parse each once
    hour, minute, second = int(m[4]), int(m[5]), int(m[6])
    if day is None or hour > 23 or minute > 59 or second > 60:
        return None
    offset = 0
    if m[8]:
        off_h, off_m = int(m[9]), int(m[10])
        if off_h > 23 or off_m > 59:
            return None
        offset = (off_h * 60 + off_m) * 60 * (1 if m[8] == b"+" else -1)
    # A leap second (:60) counts as the last second of its minute.
    return day + hour * 3600 + minute * 60 + min(second, 59) - offset


def bucket_size(span_seconds: int) -> int:
    """The bucket length in seconds for events spread over `span_seconds`."""
    if span_seconds < 3 * _HOUR:
        return _MINUTE
    if span_seconds < 7 * _DAY:
        return _HOUR
    return _DAY


@dataclass
class Timeline:
    """Events bucketed by time: one `total` aggregate row per non-empty bucket."""

    step: int = _MINUTE
    buckets: list[tuple[int, dict]] = field(default_factory=list)  # (bucket start, row), ascending
    undated: dict | None = None  # events whose `occurred_at` is not a date-time

    @property
    def unit(self) -> str:
        return _UNITS[self.step]


_OCCURRED_AT = re.compile(rb'"occurred_at"\s*:\s*"([^"]*)"')


def _occurred_at(line: bytes) -> int | None:
    """The `occurred_at` of a line the fold accepted as an event."""
    # A flat object without escapes (what a gateway writes) has no quote inside
    # a string and no nested key, so the pattern can only meet the real field;
    # anything else goes through the JSON parser.
    if b"\\" not in line and b"[" not in line and line.count(b"{") == 1:
        found = _OCCURRED_AT.findall(line)
        return parse_timestamp(found[-1]) if found else None  # the last of duplicate keys wins, as in the fold
    try:
        value = json.loads(line)
    except ValueError:
        return None
    stamp = value.get("occurred_at") if isinstance(value, dict) else None
    return parse_timestamp(stamp) if isinstance(stamp, str) else None


def _fold_total(lines: list[bytes]) -> dict:
    rows_json, _, _ = fold_usage_jsonl(b"\n".join(lines), "total")
    return json.loads(rows_json)[0]


# How every event line a gateway writes begins; the fold looks for the last
# one in a torn line (core/metering/event.cpp, read_event_after_fragment).
_LINE_START = b'{"schema_version":'


def _kept(lines: list[bytes], malformed: list[int]) -> dict[int, bytes]:
    kept = {}
    for number in malformed:
        line = lines[number - 1]
        # The fold reads each line on its own, so it answers for the line
        # alone as it did within the whole buffer.
        if fold_usage_jsonl(line, "total")[1]:
            kept[number] = line[line.rfind(_LINE_START):]
    return kept


def kept_events(data: bytes, malformed: list[int]) -> dict[int, bytes]:
    """The events the fold of `data` still counted from its `malformed` lines,
    by line number: a killed writer's fragment with the next writer's whole
    line glued to it is malformed, but its whole event is counted. The other
    malformed lines lost what they held."""
    return _kept(data.split(b"\n"), malformed) if malformed else {}


def fold_timeline(data: bytes, malformed: list[int]) -> Timeline:
    """Bucket the events of `data` (JSON Lines) by time.

    `malformed` are the 1-based line numbers the fold of the same `data`
    found malformed; the events it still counted from them are bucketed too,
    so the timeline holds exactly the events of the table."""
    lines = data.split(b"\n")
    skip = set(malformed)
    kept = _kept(lines, malformed)
    dated: list[tuple[int, bytes]] = []
    undated: list[bytes] = []
    for number, line in enumerate(lines, 1):
        if number in skip:
            if number not in kept:
                continue
            line = kept[number]
        elif not line.strip(b" \t\r"):
            continue
        stamp = _occurred_at(line)
        if stamp is None:
            undated.append(line)
        else:
            dated.append((stamp, line))
    timeline = Timeline(undated=_fold_total(undated) if undated else None)
    if not dated:
        return timeline
    dated.sort(key=lambda pair: pair[0])
    timeline.step = step = bucket_size(dated[-1][0] - dated[0][0])
    start, lines = dated[0][0] // step * step, []
    for stamp, line in dated:
        if stamp >= start + step:
            timeline.buckets.append((start, _fold_total(lines)))
            start, lines = stamp // step * step, []
        lines.append(line)
    timeline.buckets.append((start, _fold_total(lines)))
    return timeline


# ---------------------------------------------------------------------------
# Rendering

_CSS = """
:root { --ink: #1f2328; --muted: #656d76; --line: #d8dee4; --track: #eef1f4; }
* { box-sizing: border-box; }
body { margin: 0; padding: 24px 32px 48px; font: 14px/1.45 system-ui, -apple-system, "Segoe UI",
  "DejaVu Sans", sans-serif; color: var(--ink); background: #fff;
  -webkit-print-color-adjust: exact; print-color-adjust: exact; }
main { max-width: 1120px; margin: 0 auto; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 32px 0 10px; padding-bottom: 4px; border-bottom: 1px solid var(--line); }
.meta { color: var(--muted); margin: 0 0 16px; }
.meta code { font-size: 12px; }
.cards { display: flex; flex-wrap: wrap; gap: 12px; margin: 16px 0; }
.card { border: 1px solid var(--line); border-radius: 6px; padding: 8px 14px; min-width: 150px; }
.card b { display: block; font-size: 20px; font-variant-numeric: tabular-nums; }
.card span { color: var(--muted); font-size: 12px; }
.legend { display: flex; flex-wrap: wrap; gap: 6px 18px; margin: 0 0 12px; font-size: 12px; }
.legend i { display: inline-block; width: 11px; height: 11px; border-radius: 2px;
  margin-right: 5px; vertical-align: -1px; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; font-size: 13px; }
th, td { padding: 5px 8px; border-bottom: 1px solid var(--line); text-align: right; white-space: nowrap; }
th { font-weight: 600; color: var(--muted); font-size: 12px; vertical-align: bottom; }
th:first-child, td:first-child { text-align: left; }
td.key { max-width: 280px; overflow: hidden; text-overflow: ellipsis; }
tfoot td { font-weight: 600; border-top: 2px solid var(--line); }
.bars { display: grid; grid-template-columns: minmax(120px, 240px) 1fr minmax(110px, max-content); gap: 6px 12px;
  align-items: center; }
.bar-key { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.bar-total { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.track { background: var(--track); height: 18px; border-radius: 3px; position: relative; overflow: hidden; }
.bar { display: flex; height: 100%; }
.seg { height: 100%; }
.lat50, .lat95 { position: absolute; left: 0; top: 0; height: 100%; }
.lat95 { background: #f4b183; }
.lat50 { background: #c55a11; }
svg { display: block; width: 100%; height: auto; font: 11px system-ui, "DejaVu Sans", sans-serif; }
svg text { fill: var(--muted); }
details { margin-top: 10px; }
summary { color: var(--muted); }
.note { color: var(--muted); font-size: 12px; }
"""


def _e(text) -> str:
    return html.escape(str(text), quote=True)


def _n(value: int) -> str:
    return f"{value:,}"


def _compact(value: float) -> str:
    for suffix, scale in (("T", 1e12), ("B", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g}{suffix}"
    return f"{value:.3g}" if value != int(value) else str(int(value))


def _pct(part: int, whole: int) -> str:
    return f"{100 * part / whole:.3f}%" if whole else "0%"


def _legend() -> str:
    items = "".join(f'<span><i style="background:{color}"></i>{label}</span>' for label, _, color in SEGMENTS)
    return f'<div class="legend">{items}</div>'


_TABLE_COLUMNS = [
    ("calls", "calls"),
    ("tokens_in", "fresh input"),
    ("cache_creation_tokens", "cache writes"),
    ("cache_read_tokens", "cache reads"),
    ("tokens_out", "output"),
    ("reasoning_tokens", "reasoning"),
    ("reasoning_outside_output", "reasoning outside output"),
    ("billable_tokens", "billable"),
]
_LATENCY_COLUMNS = [("p50_ms", "p50 ms"), ("p95_ms", "p95 ms"), ("ttft_p50_ms", "TTFT p50 ms")]


def _cells(row: dict) -> list[tuple[str, str]]:
    values = dict(row, reasoning_outside_output=billable_split(row)[-1])
    cells = [(name, _n(values[name])) for name, _ in _TABLE_COLUMNS]
    latency = row.get("latency") or {}
    cells += [(name, _n(latency[name]) if name in latency else "-") for name, _ in _LATENCY_COLUMNS]
    return cells


def _table(rows: list[dict], dimension: str) -> str:
    head = "".join(f"<th>{_e(title)}</th>" for _, title in _TABLE_COLUMNS + _LATENCY_COLUMNS)
    out = [f'<table class="rows"><thead><tr><th>{_e(dimension)}</th>{head}</tr></thead><tbody>']
    for row in rows:
        cells = "".join(f'<td data-field="{name}">{text}</td>' for name, text in _cells(row))
        out.append(f'<tr><td class="key" title="{_e(row["key"])}">{_e(row["key"])}</td>{cells}</tr>')
    out.append("</tbody>")
    if len(rows) > 1:
        # Token sums add across rows; percentiles do not, so the footer has none.
        total = {name: sum(row[name] for row in rows) for name, _ in _TABLE_COLUMNS if name in rows[0]}
        cells = "".join(f'<td data-field="{name}">{text}</td>' for name, text in _cells(total))
        out.append(f'<tfoot><tr class="all"><td>all rows</td>{cells}</tr></tfoot>')
    out.append("</table>")
    return "".join(out)


def _bars(rows: list[dict]) -> str:
    widest = max((row["billable_tokens"] for row in rows), default=0)
    out = ['<div class="bars">']
    for row in rows:
        billable = row["billable_tokens"]
        segs = []
        for (label, _, color), part in zip(SEGMENTS, billable_split(row)):
            if part:
                segs.append(
                    f'<span class="seg" data-part="{_e(label)}" data-tokens="{part}" '
                    f'style="width:{_pct(part, billable)};background:{color}" '
                    f'title="{_e(label)}: {_n(part)} ({100 * part / billable:.1f}%)"></span>'
                )
        out.append(
            f'<div class="bar-key" title="{_e(row["key"])}">{_e(row["key"])}</div>'
            f'<div class="track"><div class="bar" data-key="{_e(row["key"])}" '
            f'style="width:{_pct(billable, widest)}">{"".join(segs)}</div></div>'
            f'<div class="bar-total">{_n(billable)}</div>'
        )
    out.append("</div>")
    return "".join(out)


def _latency(rows: list[dict]) -> str:
    timed = [row for row in rows if row.get("latency")]
    if not timed:
        return ""
    slowest = max(row["latency"]["p95_ms"] for row in timed)
    out = [
        "<h2>Latency</h2>",
        '<div class="legend"><span><i style="background:#c55a11"></i>p50</span>'
        '<span><i style="background:#f4b183"></i>p95</span>'
        '<span class="note">nearest-rank percentiles of the durations the events reported</span></div>',
        '<div class="bars">',
    ]
    for row in timed:
        lat = row["latency"]
        ttft = f' · TTFT p50 {_n(lat["ttft_p50_ms"])} ms' if "ttft_p50_ms" in lat else ""
        out.append(
            f'<div class="bar-key" title="{_e(row["key"])}">{_e(row["key"])}</div>'
            f'<div class="track" title="p50 {_n(lat["p50_ms"])} ms, p95 {_n(lat["p95_ms"])} ms, '
            f'{_n(lat["samples"])} samples{ttft}">'
            f'<div class="lat95" style="width:{_pct(lat["p95_ms"], slowest)}"></div>'
            f'<div class="lat50" style="width:{_pct(lat["p50_ms"], slowest)}"></div></div>'
            f'<div class="bar-total">{_n(lat["p50_ms"])} / {_n(lat["p95_ms"])} ms</div>'
        )
    out.append("</div>")
    return "".join(out)


def _stamp(seconds: int, step: int) -> str:
    t = time.gmtime(seconds)
    day = f"{t.tm_year:04}-{t.tm_mon:02}-{t.tm_mday:02}"
    if step == _DAY:
        return day
    return f"{day} {t.tm_hour:02}:{t.tm_min if step == _MINUTE else 0:02}"


def _timeline_svg(timeline: Timeline) -> str:
    width, height, left, right, top, bottom = 1000, 260, 64, 12, 10, 34
    first, last = timeline.buckets[0][0], timeline.buckets[-1][0]
    step = timeline.step
    slots = (last - first) // step + 1
    slot_w = (width - left - right) / slots
    plot_h = height - top - bottom
    peak = max(row["billable_tokens"] for _, row in timeline.buckets) or 1
    out = [f'<svg viewBox="0 0 {width} {height}" role="img" aria-label="billable tokens per {timeline.unit}">']
    for k in range(5):
        value = peak * k / 4
        y = top + plot_h - plot_h * k / 4
        out.append(
            f'<line x1="{left}" x2="{width - right}" y1="{y:.1f}" y2="{y:.1f}" stroke="#d8dee4" stroke-width="1"/>'
            f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{_compact(value)}</text>'
        )
    for start, row in timeline.buckets:
        x = left + (start - first) // step * slot_w
        w = max(slot_w * 0.86, 0.6)
        y = top + plot_h
        title = f"{_stamp(start, step)} UTC: {_n(row['billable_tokens'])} billable tokens, {_n(row['calls'])} calls"
        out.append(f"<g><title>{_e(title)}</title>")
        for (_, _, color), part in zip(SEGMENTS, billable_split(row)):
            if part:
                h = plot_h * part / peak
                y -= h
                out.append(f'<rect x="{x:.2f}" y="{y:.2f}" width="{w:.2f}" height="{h:.2f}" fill="{color}"/>')
        out.append("</g>")
    ticks = min(slots, 6)
    seen = set()
    for k in range(ticks):
        i = round(k * (slots - 1) / (ticks - 1)) if ticks > 1 else 0
        if i in seen:
            continue
        seen.add(i)
        x = left + i * slot_w + slot_w / 2
        anchor = "start" if k == 0 and ticks > 1 else "end" if k == ticks - 1 and ticks > 1 else "middle"
        if ticks == 1:
            anchor = "middle"
        out.append(
            f'<text x="{x:.1f}" y="{height - bottom + 16}" text-anchor="{anchor}">{_stamp(first + i * step, step)}</text>'
        )
    out.append("</svg>")
    return "".join(out)


def _timeline(timeline: Timeline) -> str:
    out = []
    if timeline.buckets:
        out.append(f"<h2>Billable tokens per {timeline.unit} (UTC)</h2>")
        out.append(_legend())
        out.append(_timeline_svg(timeline))
        rows = "".join(
            f'<tr><td>{_stamp(start, timeline.step)}</td><td data-field="calls">{_n(row["calls"])}</td>'
            + "".join(f'<td data-field="{label}">{_n(part)}</td>' for (label, _, _), part in
                      zip(SEGMENTS, billable_split(row)))
            + f'<td data-field="billable_tokens">{_n(row["billable_tokens"])}</td></tr>'
            for start, row in timeline.buckets
        )
        head = "".join(f"<th>{_e(label)}</th>" for label, _, _ in SEGMENTS)
        out.append(
            f'<details><summary>The same per {timeline.unit}, as a table</summary>'
            f'<table class="timeline"><thead><tr><th>{timeline.unit} (UTC)</th><th>calls</th>{head}'
            f"<th>billable</th></tr></thead><tbody>{rows}</tbody></table></details>"
        )
    if timeline.undated:
        row = timeline.undated
        out.append(
            f'<p class="note undated">{_n(row["calls"])} events ({_n(row["billable_tokens"])} billable tokens) '
            "have no readable <code>occurred_at</code> and are left out of the chart.</p>"
        )
    return "".join(out)


def render_html(
    rows: list[dict],
    timeline: Timeline,
    *,
    dimension: str,
    sources: list[str],
    events: int,
    skipped: int = 0,
    generated_at: str = "",
) -> str:
    """The report page for aggregate rows (as `usage_snapshot_json` gives them)
    and their timeline. Every text that comes from the events is escaped."""
    billable = sum(row["billable_tokens"] for row in rows)
    calls = sum(row["calls"] for row in rows)
    span = ""
    if timeline.buckets:
        first, last = timeline.buckets[0][0], timeline.buckets[-1][0]
        span = f"{_stamp(first, timeline.step)} to {_stamp(last, timeline.step)} UTC"
    meta = [f"{_n(events)} events from " + ", ".join(f"<code>{_e(s)}</code>" for s in sources)]
    if skipped:
        meta.append(f"{_n(skipped)} malformed {'line' if skipped == 1 else 'lines'} skipped")
    if generated_at:
        meta.append(f"generated {_e(generated_at)}")
    cards = [(_n(billable), "billable tokens"), (_n(calls), "calls"), (_n(len(rows)), f"rows by {dimension}")]
    if span:
        cards.append((_e(span), "time span"))
    card_html = "".join(f'<div class="card"><b>{value}</b><span>{_e(label)}</span></div>' for value, label in cards)
    body = [
        f"<h1>Usage by {_e(dimension)}</h1>",
        f'<p class="meta">{" · ".join(meta)}</p>',
        f'<div class="cards">{card_html}</div>',
        "<h2>Billable tokens per row</h2>",
        _legend(),
        _bars(rows) if rows else '<p class="note">No events.</p>',
        _latency(rows),
        _timeline(timeline),
        "<h2>Table</h2>",
        _table(rows, dimension),
    ]
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>Korvel usage by {_e(dimension)}</title><style>{_CSS}</style></head>"
        f"<body><main>{''.join(body)}</main></body></html>\n"
    )
