"""The HTML usage report: `python -m korvel_gateway report PATH... --html FILE`."""

import json
import os
import shutil
import subprocess
import sys
import time
from html.parser import HTMLParser

import pytest

import korvel_gateway as kg
from korvel_gateway.html_report import SEGMENTS, fold_timeline, parse_timestamp, render_html

BASE = 1772582400  # 2026-03-04T00:00:00Z


def stamp(seconds: int) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S.25Z", time.gmtime(seconds))


class Page(HTMLParser):
    """The numbers a reader sees: table cells by `data-field`, bar segments, timeline rows."""

    def __init__(self, text):
        super().__init__()
        self.tables = {}  # table class -> {"body": [row], "foot": [row]}
        self.bars = {}  # bar key -> [(part, tokens)]
        self._table = self._part = self._row = self._field = self._bar = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self._table = self.tables.setdefault(a.get("class"), {"body": [], "foot": []})
        elif tag in ("tbody", "tfoot"):
            self._part = "body" if tag == "tbody" else "foot"
        elif tag == "tr" and self._part:
            self._row = {}
            self._table[self._part].append(self._row)
        elif tag == "td" and self._row is not None:
            self._field = a.get("data-field") or ("key" if "key" not in self._row else None)
            if self._field:
                self._row[self._field] = ""
        elif tag == "div" and "data-key" in a:
            self._bar = self.bars.setdefault(a["data-key"], [])
        elif tag == "span" and "data-tokens" in a:
            self._bar.append((a["data-part"], int(a["data-tokens"])))

    def handle_endtag(self, tag):
        if tag == "td":
            self._field = None
        elif tag in ("tbody", "tfoot"):
            self._part = self._row = None
        elif tag == "table":
            self._table = None

    def handle_data(self, data):
        if self._field:
            self._row[self._field] += data

    def rows(self, table="rows", part="body"):
        return [
            {k: v if k == "key" or v == "-" else int(v.replace(",", "")) for k, v in row.items()}
            for row in self.tables[table][part]
        ]


def expected_cells(row):
    """A snapshot row as the page's table shows it."""
    cells = {k: row[k] for k in ("key", "calls", "tokens_in", "cache_creation_tokens", "cache_read_tokens",
                                 "tokens_out", "reasoning_tokens", "billable_tokens")}
    cells["reasoning_outside_output"] = row["billable_tokens"] - sum(
        row[k] for k in ("tokens_in", "cache_creation_tokens", "cache_read_tokens", "tokens_out"))
    latency = row.get("latency", {})
    for name in ("p50_ms", "p95_ms", "ttft_p50_ms"):
        cells[name] = latency.get(name, "-")
    return cells


def restamp(lines, offsets):
    """Sink lines with `occurred_at` moved to BASE + each offset (seconds)."""
    out = []
    for line, offset in zip(lines, offsets):
        event = json.loads(line)
        event["occurred_at"] = stamp(BASE + offset)
        out.append(json.dumps(event, separators=(",", ":")))
    return out


@pytest.fixture
def sinks(tmp_path):
    """Two sink files holding one gateway's events spread over 5 hours, and that gateway.

    The events cover every billable rule: reasoning inside the output (OpenAI),
    outside it (Gemini), unknown with a reasoning count above the output
    (a host parser), cache writes and reads (Anthropic), and latency."""
    path = tmp_path / "all.jsonl"
    g = kg.Gateway(str(path))
    g.add_virtual_key("vk_a", subject="alice", group="platform")
    g.add_virtual_key("vk_b", subject="bob")
    g.register_parser("legacy", lambda text: {"tokens_in": 3, "tokens_out": 10, "reasoning_tokens": 25})
    openai = ('{"usage":{"prompt_tokens":%d,"completion_tokens":40,"duration_ms":%d,"time_to_first_token_ms":9,'
              '"prompt_tokens_details":{"cached_tokens":16},"completion_tokens_details":{"reasoning_tokens":30}}}')
    gemini = '{"usageMetadata":{"promptTokenCount":%d,"candidatesTokenCount":20,"thoughtsTokenCount":70}}'
    anthropic = ('{"usage":{"input_tokens":%d,"output_tokens":5,"cache_creation_input_tokens":300,'
                 '"cache_read_input_tokens":1000}}')
    for i in range(60):
        key = "vk_a" if i % 3 else "vk_b"
        kind = i % 4
        if kind == 0:
            g.meter(key, "openai", "gpt-<b>&\"x\"", openai % (100 + i, 10 * i), session_id=f"s{i % 5}")
        elif kind == 1:
            g.meter(key, "gemini", "gemini-2.5-pro", gemini % (50 + i))
        elif kind == 2:
            g.meter(key, "anthropic", "claude", anthropic % (20 + i), session_id=f"s{i % 5}")
        else:
            g.meter(key, "legacy", "old-model", "{}")
    lines = restamp(path.read_text().splitlines(), [i * 300 for i in range(60)])
    first, second = tmp_path / "a.jsonl", tmp_path / "b.jsonl"
    first.write_text("\n".join(lines[:25]) + "\n")  # in order: past the cap, order decides the rows
    second.write_text("\n".join(lines[25:]))  # no final line feed: must not run into anything
    return [first, second], g


def run_report(*args):
    return subprocess.run([sys.executable, "-m", "korvel_gateway", "report", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("dimension, cap", [("model", None), ("subject", None), ("session", None),
                                            ("provider", 2), ("total", None)])
def test_page_numbers_match_the_snapshot(sinks, tmp_path, dimension, cap):
    paths, g = sinks
    page_path = tmp_path / "report.html"
    extra = ["--cap", cap] if cap is not None else []
    result = run_report(*paths, "--by", dimension, "--html", page_path, "--json", *extra)
    assert result.returncode == 0, result.stderr
    assert result.stdout == g.usage_snapshot_json(dimension, cap) + "\n"  # the files fold as one
    page = Page(page_path.read_text())
    snapshot = json.loads(g.usage_snapshot_json(dimension, cap))
    total = json.loads(g.usage_snapshot_json("total"))[0]

    # The table, row by row and in order, and the footer against the total.
    assert page.rows() == [expected_cells(row) for row in snapshot]
    if len(snapshot) > 1:
        footer = {k: v for k, v in expected_cells(total).items() if k not in ("key", "p50_ms", "p95_ms", "ttft_p50_ms")}
        assert page.rows(part="foot") == [dict(footer, key="all rows", p50_ms="-", p95_ms="-", ttft_p50_ms="-")]

    # Each bar's segments add up to its row's billable tokens, part by part.
    labels = [label for label, _, _ in SEGMENTS]
    for row in snapshot:
        cells = expected_cells(row)
        parts = dict(zip(labels, [cells[k] for k in ("tokens_in", "cache_creation_tokens", "cache_read_tokens",
                                                     "tokens_out", "reasoning_outside_output")]))
        assert page.bars[row["key"]] == [(label, n) for label, n in parts.items() if n]
        assert sum(parts.values()) == row["billable_tokens"]

    # Five hours of events: hourly buckets that add up to the total.
    timeline = page.rows("timeline")
    assert [row["key"] for row in timeline] == [f"2026-03-04 {h:02}:00" for h in range(5)]
    assert sum(row["calls"] for row in timeline) == total["calls"] == 60
    assert sum(row["billable_tokens"] for row in timeline) == total["billable_tokens"]
    assert [sum(row[label] for row in timeline) for label in labels] == [
        expected_cells(total)[k] for k in ("tokens_in", "cache_creation_tokens", "cache_read_tokens", "tokens_out",
                                           "reasoning_outside_output")]


def test_the_split_covers_every_reasoning_rule(sinks, tmp_path):
    paths, _ = sinks
    page_path = tmp_path / "report.html"
    assert run_report(*paths, "--by", "model", "--html", page_path).returncode == 0
    bars = {key: dict(parts) for key, parts in Page(page_path.read_text()).bars.items()}
    assert bars["old-model"]["reasoning outside output"] == 15 * 25  # unknown, but above the output of 10
    assert bars["gemini-2.5-pro"]["reasoning outside output"] == 15 * 70  # reported as additional
    assert "reasoning outside output" not in bars['gpt-<b>&"x"']  # inside the output
    assert (bars["claude"]["cache writes"], bars["claude"]["cache reads"]) == (15 * 300, 15 * 1000)


def test_text_from_events_is_escaped(sinks):
    _, g = sinks
    g.add_virtual_key("<script>alert(1)</script>", subject="</td><script>x()</script>", group="a&b")
    g.meter_tokens("<script>alert(1)</script>", "p", "m\"><img src=x onerror=y>", tokens_in=1, tokens_out=1)
    for dimension in ("model", "subject", "key", "group"):
        rows = json.loads(g.usage_snapshot_json(dimension))
        text = render_html(rows, fold_timeline(b"", []), dimension=dimension, sources=["<x>.jsonl"], events=61)
        assert "<script" not in text.lower() and "<img" not in text and "<x>" not in text
        page = Page(text)
        assert [row["key"] for row in page.rows()] == [row["key"] for row in rows]  # shown as they are
        assert set(page.bars) == {row["key"] for row in rows}


@pytest.mark.parametrize(
    "offsets, unit, starts",
    [
        pytest.param([0, 59, 60, 10_799], "minute", [0, 60, 10_740], id="under-3-hours-minutes"),
        pytest.param([0, 10_800], "hour", [0, 10_800], id="3-hours-hours"),
        pytest.param([3_599, 3_600, 604_799], "hour", [0, 3_600, 601_200], id="under-7-days-hours"),
        pytest.param([0, 86_399, 86_400 * 7], "day", [0, 86_400 * 7], id="7-days-days"),
        pytest.param([42], "minute", [0], id="one-event"),
    ],
)
def test_bucket_size_follows_the_span(offsets, unit, starts):
    event = {"schema_version": "1", "request_id": "r", "provider": "p", "model": "m", "backend": "external",
             "tokens_in": 2, "tokens_out": 3}
    lines = [json.dumps(dict(event, occurred_at=stamp(BASE + o))) for o in reversed(offsets)]  # order is free
    timeline = fold_timeline("\n".join(lines).encode(), [])
    assert timeline.unit == unit
    assert [start - BASE for start, _ in timeline.buckets] == starts
    assert sum(row["calls"] for _, row in timeline.buckets) == len(offsets)
    assert timeline.undated is None


def test_malformed_and_undated_lines():
    event = {"schema_version": "1", "request_id": "r", "occurred_at": stamp(BASE), "provider": "p", "model": "m",
             "backend": "external", "tokens_in": 2, "tokens_out": 3}
    text = "\n".join([
        json.dumps(event),
        json.dumps(dict(event, occurred_at=stamp(BASE + 86_400 * 30), schema_version="2")),  # skipped: no span
        "{not json",
        json.dumps(dict(event, occurred_at="yesterday", tokens_in=100)),  # an event, but not on the chart
        "",
        json.dumps(dict(event, occurred_at="2026-03-04T01:30:00+02:00")),  # 23:30 the day before, UTC
    ]).encode()
    rows, events, malformed = kg.fold_usage_jsonl(text, "total")
    assert (events, malformed) == (3, [2, 3])
    timeline = fold_timeline(text, malformed)
    assert timeline.unit == "minute"
    assert [(start - BASE, row["calls"]) for start, row in timeline.buckets] == [(-1800, 1), (0, 1)]
    assert (timeline.undated["calls"], timeline.undated["billable_tokens"]) == (1, 103)
    page = render_html(json.loads(rows), timeline, dimension="total", sources=["x"], events=events, skipped=2)
    assert "1 events (103 billable tokens) have no readable <code>occurred_at</code>" in page
    assert "2 malformed lines skipped" in page


@pytest.mark.parametrize(
    "line",
    [
        pytest.param('{%s,"occurred_at":"%s","note":{"occurred_at":"1999-01-01T00:00:00Z"}}', id="nested-decoy"),
        pytest.param('{%s,"occurred_at":"%s","note":[{"occurred_at":"1999-01-01T00:00:00Z"}]}', id="decoy-in-a-list"),
        pytest.param('{"note":"\\"occurred_at\\":\\"1999-01-01T00:00:00Z\\"",%s,"occurred_at":"%s"}',
                     id="decoy-in-a-string"),
        pytest.param('{"occurred_at":"1999-01-01T00:00:00Z",%s,"occurred_at":"%s"}', id="duplicate-key-last-wins"),
        pytest.param('{"occurred_at" : "1999-01-01T00:00:00Z", %s, "occurred_at" : "%s"}', id="spaced"),
        pytest.param('{%s,"occurred_at":"%s","model":"a{b"}', id="brace-in-a-string"),
        pytest.param('{%s,"occurred\\u005fat":"%s"}', id="escaped-key"),
    ],
)
@pytest.mark.parametrize("occurred_at", ["2026-03-04T00:00:30Z", "2026-03-04T00:00:30\\u005a"])
def test_the_timestamp_is_the_events_own(line, occurred_at):
    fields = '"schema_version":"1","request_id":"r","provider":"p","model":"m","backend":"external","tokens_in":2,' \
             '"tokens_out":3'
    text = (line % (fields, occurred_at)).encode()
    rows, events, malformed = kg.fold_usage_jsonl(text, "total")
    assert (events, malformed) == (1, [])
    timeline = fold_timeline(text, malformed)
    assert [start for start, _ in timeline.buckets] == [BASE] and timeline.undated is None


@pytest.mark.parametrize(
    "text, seconds",
    [
        ("2026-03-04T00:00:00Z", BASE),
        ("2026-03-04T00:00:00.0412Z", BASE),
        ("2026-03-04t00:00:59.999999999z", BASE + 59),
        ("2026-03-04 02:00:00+02:00", BASE),
        ("2026-03-03T19:15:00-04:45", BASE),
        ("2026-03-04T00:00:60Z", BASE + 59),  # a leap second stays in its minute
        ("2028-02-29T00:00:00Z", 1835395200),
        ("0001-01-01T00:00:00Z", -62135596800),
        ("2026-02-29T00:00:00Z", None),
        ("2026-13-01T00:00:00Z", None),
        ("2026-03-04T24:00:00Z", None),
        ("2026-03-04T00:00:00", None),  # no offset: not a point in time
        ("2026-03-04", None),
        ("0000-01-01T00:00:00Z", None),
        ("2026-03-04T00:00:00+24:00", None),
        ("", None),
    ],
)
def test_parse_timestamp(text, seconds):
    assert parse_timestamp(text) == seconds


def test_files_fold_into_one_report_with_per_file_line_numbers(sinks, tmp_path):
    paths, g = sinks
    with paths[0].open("a") as f:
        f.write("{broken\n\n{also broken\n")
    third = tmp_path / "c.jsonl"
    third.write_text("nope\n")
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    result = run_report(paths[0], empty, paths[1], third, "--html", tmp_path / "r.html", "--json")
    assert result.returncode == 0
    assert result.stdout == g.usage_snapshot_json("total") + "\n"
    assert result.stderr.splitlines() == [
        f"korvel report: skipped 2 malformed lines in {paths[0]} (lines 26, 28)",
        f"korvel report: skipped 1 malformed line in {third} (line 1)",
    ]
    assert "3 malformed lines skipped" in (tmp_path / "r.html").read_text()


def test_the_chart_holds_the_events_counted_from_torn_lines(sinks, tmp_path):
    # A killed writer's fragment with the next line glued to it: the fold
    # counts the glued event, and so must the chart.
    paths, g = sinks
    good = (paths[0].read_text() + paths[1].read_text()).splitlines()
    torn = [
        good[0][:1] + good[1],
        good[2][: len(good[2]) // 2] + good[3],
        good[4][:-1] + good[5],  # the fragment still holds an `occurred_at` of its own
        good[6][:20] + good[7][:40] + good[8],
        "{broken",
        good[9][:30],
        *good[10:],
    ]
    text = "\n".join(torn).encode()
    rows, events, malformed = kg.fold_usage_jsonl(text, "total")
    assert (events, malformed) == (54, [1, 2, 3, 4, 5, 6])
    timeline = fold_timeline(text, malformed)
    total = json.loads(rows)[0]
    assert timeline.undated is None
    assert sum(row["calls"] for _, row in timeline.buckets) == total["calls"] == 54
    assert sum(row["billable_tokens"] for _, row in timeline.buckets) == total["billable_tokens"]
    # The same buckets as the events written whole.
    whole = "\n".join(good[i] for i in [1, 3, 5, 8, *range(10, 60)]).encode()
    assert timeline.buckets == fold_timeline(whole, []).buckets

    sink = tmp_path / "torn.jsonl"
    sink.write_bytes(text)
    page_path = tmp_path / "torn.html"
    result = run_report(sink, "--html", page_path)
    assert result.returncode == 0
    assert result.stderr == f"korvel report: skipped 2 malformed lines in {sink} (lines 5, 6)\n"
    page = page_path.read_text()
    assert "2 malformed lines skipped" in page
    assert sum(row["calls"] for row in Page(page).rows("timeline")) == 54


def test_the_page_is_written_through_a_fresh_file(sinks, tmp_path, monkeypatch):
    # A name the run could be expected to use, made a link to another file
    # beforehand, must not be followed.
    from korvel_gateway.__main__ import main

    paths, _ = sinks
    target = tmp_path / "r.html"
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    planted = tmp_path / f"r.html.tmp{os.getpid()}"
    planted.symlink_to(victim)
    monkeypatch.chdir(tmp_path)
    assert main(["report", *map(str, paths), "--html", "r.html"]) == 0
    assert victim.read_text() == "keep me"
    assert not target.is_symlink() and "<!DOCTYPE html>" in target.read_text()
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask
    assert sorted(os.listdir(tmp_path)) == ["a.jsonl", "all.jsonl", "b.jsonl", "r.html", planted.name,
                                            "victim.txt"]


def test_a_page_that_cannot_be_written_leaves_nothing(sinks, tmp_path):
    paths, _ = sinks
    target = tmp_path / "missing-dir" / "r.html"
    result = run_report(*paths, "--html", target)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == f"korvel report: cannot write {target}: No such file or directory\n"
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    result = run_report(*paths, "--html", blocked)  # a directory: the rename fails after the write
    assert result.returncode == 1 and "cannot write" in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["a.jsonl", "all.jsonl", "b.jsonl", "blocked"]


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs Debian's chromium")
def test_chromium_renders_the_page(sinks, tmp_path):
    paths, _ = sinks
    page = tmp_path / "report.html"
    assert run_report(*paths, "--by", "model", "--html", page).returncode == 0
    text = page.read_text()
    assert "<script" not in text.lower() and "http://" not in text and "https://" not in text
    png = tmp_path / "report.png"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # not the sanitizer run's runtime
    subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'profile'}",
         f"--screenshot={png}", "--window-size=1200,1600", page.as_uri()],
        capture_output=True, timeout=120, check=True, env=env,
    )
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(data) > 20_000  # a blank 1200x1600 page compresses to a few kilobytes
