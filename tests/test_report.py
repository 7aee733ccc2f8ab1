"""Reading a sink file back: fold_usage_jsonl and `python -m korvel_gateway report`."""

import json
import subprocess
import sys

import pytest

import korvel_gateway as kg
from korvel_gateway.__main__ import format_table, printable

DIMENSIONS = ["subject", "group", "provider", "model", "key", "session", "run", "total"]


@pytest.fixture
def sink(tmp_path):
    """A sink written by a gateway, and that gateway."""
    path = tmp_path / "usage.jsonl"
    g = kg.Gateway(str(path))
    g.add_virtual_key("vk_alice", subject="alice", group="platform")
    g.add_virtual_key("vk_bob", subject="bob")
    body = '{"usage":{"prompt_tokens":%d,"completion_tokens":7,"duration_ms":%d,"time_to_first_token_ms":9}}'
    for i in range(40):
        key = "vk_alice" if i % 3 else "vk_bob"
        g.meter(key, "openai", f"gpt-{i % 4}", body % (100 + i, 10 * i), session_id=f"s{i % 6}")
        g.meter_tokens(key, "anthropic", "claude", i, 2 * i, 3, 4, route="chat" if i % 2 else None)
    return path, g


@pytest.mark.parametrize("dimension", DIMENSIONS)
@pytest.mark.parametrize("cap", [None, 2])
def test_fold_matches_the_gateway_snapshot(sink, dimension, cap):
    path, g = sink
    rows, events, malformed = kg.fold_usage_jsonl(path.read_bytes(), dimension, cap)
    assert rows == g.usage_snapshot_json(dimension, cap)
    assert (events, malformed) == (80, [])


def test_fold_skips_malformed_lines(sink):
    path, g = sink
    good = path.read_text().splitlines()
    event = json.loads(good[0])
    text = "\n".join(
        [
            good[0],
            "",  # blank lines are not malformed
            "not json",
            json.dumps(dict(event, schema_version="2")),
            json.dumps({k: v for k, v in event.items() if k != "tokens_in"}),
            good[1][: len(good[1]) // 2],  # a line cut short
            "   ",
            good[1],
            json.dumps(dict(event, tokens_out=-1)),
        ]
    )
    for data in (text, text.encode()):
        rows, events, malformed = kg.fold_usage_jsonl(data, "total")
        assert (events, malformed) == (2, [3, 4, 5, 6, 9])
        assert json.loads(rows)[0]["calls"] == 2
    assert kg.fold_usage_jsonl(b"", "model") == ("[]", 0, [])
    with pytest.raises(ValueError, match=r'^unknown usage dimension "day"'):
        kg.fold_usage_jsonl(text, "day")
    with pytest.raises(TypeError):
        kg.fold_usage_jsonl(123, "total")


def test_fold_recovers_the_event_glued_to_a_torn_line(sink):
    # A writer killed mid-write leaves the start of its line; the next
    # writer's whole line is glued to it.
    path, g = sink
    good = path.read_text().splitlines()
    torn = [
        good[0],
        good[1][:1] + good[2],
        good[3][: len(good[3]) // 2] + good[4],
        good[5][:-1] + good[6],  # cut just before its closing brace
        good[7][:20] + good[8][:40] + good[9],  # two fragments before a whole line
        good[10][:30] + json.dumps(dict(json.loads(good[11]), schema_version="2"), separators=(",", ":")),
        "x" + '{"schema_version":' * 100_000,
        good[12][:37],  # a fragment at the end of the file
    ]
    whole = "\n".join(good[i] for i in (0, 2, 4, 6, 9))
    for dimension in ("model", "total"):
        expected_rows, expected_events, _ = kg.fold_usage_jsonl(whole, dimension)
        rows, events, malformed = kg.fold_usage_jsonl("\n".join(torn), dimension)
        assert (rows, events, malformed) == (expected_rows, expected_events, [2, 3, 4, 5, 6, 7, 8])


def run_report(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "korvel_gateway", "report", *args], capture_output=True,
                          text=True, input=stdin, timeout=120)


def test_report_command(sink):
    path, g = sink
    with path.open("a") as f:
        f.write("{broken\n")

    as_json = run_report(str(path), "--by", "model", "--cap", "2", "--json")
    assert as_json.returncode == 0
    assert as_json.stdout == g.usage_snapshot_json("model", 2) + "\n"
    assert as_json.stderr == f"korvel report: skipped 1 malformed line in {path} (line 81)\n"

    table = run_report(str(path), "--by", "Model")
    assert table.returncode == 0
    assert table.stdout == format_table(json.loads(g.usage_snapshot_json("model")), "model") + "\n"
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["model", "calls", "tokens_in", "tokens_out", "cache_write", "cache_read",
                                "reasoning", "billable", "p50_ms", "p95_ms", "ttft_p50_ms"]
    assert len({len(line) for line in lines[1:]}) == 1  # aligned: numbers end in the same column

    piped = run_report("-", "--json", stdin=path.read_text())
    assert piped.stdout == g.usage_snapshot_json("total") + "\n"


def test_torn_lines_whose_event_was_counted_are_not_reported_as_skipped(sink, tmp_path):
    path, g = sink
    good = path.read_text().splitlines()
    torn = tmp_path / "torn.jsonl"
    torn.write_text("\n".join([
        good[0],
        good[1][:30] + good[2],  # recovered: nothing readable was lost
        "{broken",
        good[3][:-1] + good[4],  # recovered
        good[5][:37],  # a fragment at the end of the file
    ]) + "\n")
    result = run_report(str(torn), "--json")
    assert result.returncode == 0
    assert json.loads(result.stdout)[0]["calls"] == 3
    assert result.stderr == f"korvel report: skipped 2 malformed lines in {torn} (lines 3, 5)\n"
    torn.write_text(good[1][:30] + good[2] + "\n")
    assert run_report(str(torn)).stderr == ""


CONTROLLED = ["\u001b]0;x\u0007", "a\u001b[2Jb", "bell\u0007", "tab\there", "nl\nline", "del\u007f", "c1\u009b31m",
              "\u202eevil", "line\u2028sep", "\u0000nul"]


@pytest.mark.parametrize("key, shown", [
    ("\u001b]0;x\u0007", "\\x1b]0;x\\x07"),
    ("a\u001b[2Jb", "a\\x1b[2Jb"),
    ("tab\there", "tab\\x09here"),
    ("nl\nline", "nl\\x0aline"),
    ("del\u007f", "del\\x7f"),
    ("c1\u009b31m", "c1\\x9b31m"),
    ("\u202eevil", "\\u202eevil"),
    ("line\u2028sep", "line\\u2028sep"),
    ("\u0000nul", "\\x00nul"),
    ("gpt-4o", "gpt-4o"),  # ordinary text is left alone, back slashes and non-ASCII included
    ("C:\\models\\x1b", "C:\\models\\x1b"),
    ("modèle-日本-🙂", "modèle-日本-🙂"),
])
def test_printable(key, shown):
    assert printable(key) == shown


def test_report_table_escapes_control_characters(tmp_path):
    path = tmp_path / "usage.jsonl"
    g = kg.Gateway(str(path))
    for i, key in enumerate(CONTROLLED + ["plain"]):
        g.add_virtual_key(key)
        g.meter_tokens(key, "p", key, 10 ** (i % 5), 1)
    for dimension in ("model", "key"):
        result = run_report(str(path), "--by", dimension)
        assert result.returncode == 0
        lines = result.stdout.splitlines()
        assert len(lines) == len(CONTROLLED) + 2
        assert all(ch.isprintable() for ch in result.stdout.replace("\n", ""))
        assert {line.split()[0] for line in lines[1:]} == {printable(k) for k in CONTROLLED + ["plain"]}
        assert len({len(line) for line in lines[1:]}) == 1  # still aligned
        # The JSON form is already escaped by JSON and keeps the keys as they are.
        rows = json.loads(run_report(str(path), "--by", dimension, "--json").stdout)
        assert {row["key"] for row in rows} == set(CONTROLLED + ["plain"])


def test_report_folds_many_sinks(tmp_path):
    """Workers' sinks, named by paths and globs, make one report; a torn last
    line stays in its own file, and a file named twice counts once."""
    whole = kg.Gateway()
    whole.add_virtual_key("vk", subject="all")
    for i in range(3):
        worker = kg.Gateway(str(tmp_path / f"worker{i}.jsonl"))
        worker.add_virtual_key("vk", subject="all")
        for j in range(5):
            for g in (worker, whole):
                g.meter_tokens("vk", "openai", f"model-{j % 2}", 10 * i + j, j, session_id=f"s{i}")
    first, torn = tmp_path / "worker0.jsonl", tmp_path / "worker1.jsonl"
    with torn.open("a") as f:
        f.write('{"schema_version":"1","request_')

    for dimension in ("model", "session"):
        result = run_report(str(first), str(tmp_path / "worker*.jsonl"), "--by", dimension, "--json")
        assert result.returncode == 0, result.stderr
        assert result.stdout == whole.usage_snapshot_json(dimension) + "\n"
        assert result.stderr == f"korvel report: skipped 1 malformed line in {torn} (line 6)\n"

    missing = run_report(str(first), str(tmp_path / "other*.jsonl"))
    assert missing.returncode == 1 and missing.stdout == ""
    assert missing.stderr == f"korvel report: no file matches {tmp_path / 'other*.jsonl'}\n"


@pytest.mark.parametrize(
    "args, code, message",
    [
        pytest.param(["/nonexistent/usage.jsonl"], 1, "korvel report: cannot read /nonexistent/usage.jsonl: ",
                     id="missing-file"),
        pytest.param(["{path}", "--by", "weekday"], 2, 'korvel report: unknown usage dimension "weekday"',
                     id="bad-dimension"),
        pytest.param(["{path}", "--cap", "-1"], 2, "must be non-negative", id="bad-cap"),
    ],
)
def test_report_refusals(sink, args, code, message):
    path, _ = sink
    result = run_report(*[a.format(path=path) for a in args])
    assert result.returncode == code
    assert message in result.stderr and result.stdout == ""


def test_table_of_rows_with_latency():
    rows = [
        {"key": "a-long-key", "calls": 2, "tokens_in": 1, "tokens_out": 2, "cache_creation_tokens": 0,
         "cache_read_tokens": 0, "reasoning_tokens": 0, "billable_tokens": 3,
         "latency": {"samples": 2, "p50_ms": 10, "p95_ms": 200}},
        {"key": "b", "calls": 1, "tokens_in": 12345, "tokens_out": 0, "cache_creation_tokens": 0,
         "cache_read_tokens": 0, "reasoning_tokens": 0, "billable_tokens": 12345},
    ]
    assert format_table(rows, "key").splitlines() == [
        "key         calls  tokens_in  tokens_out  cache_write  cache_read  reasoning  billable  p50_ms  p95_ms  ttft_p50_ms",
        "a-long-key      2          1           2            0           0          0         3      10     200            -",
        "b               1      12345           0            0           0          0     12345       -       -            -",
    ]
    assert format_table([], "group") == "group  calls  tokens_in  tokens_out  cache_write  cache_read  reasoning  billable  p50_ms  p95_ms  ttft_p50_ms"
