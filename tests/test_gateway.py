"""Gateway: metering, attribution, budgets, host parsers, the sink file and
snapshots, through the Python surface."""

import calendar
import gc
import json
import math
import logging
import os
import re
import stat
import subprocess
import sys
import threading
import time
import weakref

import pytest

import korvel_gateway as kg

U64_MAX = 2**64 - 1

# One small body of every response shape the built-in parsers read.
BODIES = {
    "openai": '{"id":"c1","usage":{"prompt_tokens":1117,"completion_tokens":46,'
    '"prompt_tokens_details":{"cached_tokens":100},"completion_tokens_details":{"reasoning_tokens":12},'
    '"duration_ms":812.4,"time_to_first_token_ms":95}}',
    "responses": '{"usage":{"input_tokens":1830,"input_tokens_details":{"cached_tokens":1024},'
    '"output_tokens":412,"output_tokens_details":{"reasoning_tokens":384}}}',
    "anthropic": '{"usage":{"input_tokens":2095,"cache_creation_input_tokens":1024,'
    '"cache_read_input_tokens":4096,"output_tokens":503}}',
    "gemini": '{"usageMetadata":{"promptTokenCount":1210,"candidatesTokenCount":38,'
    '"cachedContentTokenCount":512,"thoughtsTokenCount":70}}',
    "cohere": '{"usage":{"billed_units":{"input_tokens":612,"output_tokens":11}}}',
    "ollama": '{"model":"llama3.2","prompt_eval_count":26,"eval_count":12}',
    "bedrock": '{"inputTextTokenCount":34,"results":[{"tokenCount":18},{"tokenCount":21}]}',
}

# Key order of the JSON form; the dict form leaves some of these out.
WIRE_KEYS = [
    "schema_version", "request_id", "occurred_at", "provider", "model", "backend", "virtual_key_id",
    "subject_id", "group_id", "route", "session_id", "idempotency_key", "run_id", "step_id", "parent_id",
    "trace_context", "tokens_in", "tokens_out", "cache_creation_tokens", "cache_read_tokens",
    "usage_completeness", "usage_basis", "attempts", "outcome", "upstream_request_id", "gpu_seconds",
    "duration_ms", "duration_source", "time_to_first_token_ms", "time_to_first_token_source",
    "reasoning_tokens", "reasoning_included",
]
DICT_KEYS = [
    "schema_version", "request_id", "occurred_at", "provider", "model", "backend", "virtual_key_id",
    "subject_id", "group_id", "route", "session_id", "tokens_in", "tokens_out", "reasoning_tokens",
    "reasoning_included", "cache_creation_tokens", "cache_read_tokens", "usage_completeness", "attempts",
    "outcome", "upstream_request_id", "gpu_seconds", "duration_ms", "duration_source",
    "time_to_first_token_ms", "time_to_first_token_source",
]


def wire_line(event: dict) -> str:
    """The JSON line an event dict must appear as in the sink, byte for byte."""
    full = dict(event, usage_basis="provider_reported")
    ordered = {k: full[k] for k in WIRE_KEYS if full.get(k) is not None}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False)


def seq_of(event: dict) -> int:
    return int(event["request_id"].rsplit("_", 1)[1])


def billable(e: dict) -> int:
    r, inc = e["reasoning_tokens"] or 0, e["reasoning_included"]
    extra = r if inc is False else 0 if inc is True else (r if r > e["tokens_out"] else 0)
    return min(U64_MAX, e["tokens_in"] + e["cache_creation_tokens"] + e["cache_read_tokens"] + e["tokens_out"] + extra)


@pytest.fixture
def sink(tmp_path):
    return tmp_path / "usage.jsonl"


@pytest.fixture
def gw(sink):
    g = kg.Gateway(str(sink))
    g.add_virtual_key("vk_alice", subject="alice", group="platform")
    g.add_virtual_key("vk_bob", subject="bob")
    return g


def sink_lines(sink):
    return sink.read_text(encoding="utf-8").splitlines() if sink.exists() else []


# --- surface ---------------------------------------------------------------

METHOD_DOCS = {
    "add_virtual_key": (
        "($self, id, subject=None, group=None, upstream=...)",
        "Register a virtual key: `id` (what the caller presents) → subject/group attribution + an\n"
        "opaque `upstream` reference (never the real secret).",
    ),
    "set_budget": ("($self, scope, tokens)", "Set a token budget on a scope (e.g. `group:platform` or `vk:vk_alice`)."),
    "check_budget": ("($self, scope, add)", "Would `add` more tokens be within the scope's budget?"),
    "spent": ("($self, scope)", "Tokens spent so far on a scope."),
    "register_parser": (
        "($self, provider, parser)",
        "Register a host callback that parses a provider's response into a usage mapping with keys\n"
        "`{tokens_in, tokens_out, cache_creation_tokens, cache_read_tokens}` plus optional\n"
        "`reasoning_tokens` and `reasoning_included`. `meter()` then uses it\n"
        "for that provider — the escape hatch for providers Korvel doesn't natively parse (custom /\n"
        "air-gapped / community). Overrides any built-in parser for that slug.",
    ),
    "meter": (
        "($self, virtual_key, provider, model, response_json, session_id=None, route=None)",
        "Meter one completed call: parse usage from `response_json` (a registered host parser wins,\n"
        "else the built-in for `provider`), attribute it to `virtual_key`, emit the neutral event +\n"
        "record the budget, and return the event dict. Raises `KeyError` for an unknown virtual key,\n"
        "`ValueError` for bad JSON or a failing custom parser.",
    ),
    "meter_tokens": (
        "($self, virtual_key, provider, model, tokens_in, tokens_out, cache_creation_tokens=0, "
        "cache_read_tokens=0, session_id=None, route=None)",
        "Meter from token counts you supply directly (bypass parsing entirely) — the simplest escape\n"
        "hatch for any provider. Same attribution + budget + emit as `meter()`.",
    ),
    "events": ("($self)", "All events emitted so far (in-memory), as dicts."),
    "usage_snapshot_json": (
        "($self, dimension, cap=None)",
        "Fold the events recorded so far into `UsageAggregateV1` rows for one attribution\n"
        "`dimension`, serialized as a JSON array (TD-0009 P2). `dimension` is one of `subject`\n"
        "(`user`), `group`, `provider`, `model`, `key` (`virtual_key`), `session`, or `total`.\n"
        "\n"
        "The fold is `korvel_core::UsageAggregator` — the same definition the proxy, the CLI, and\n"
        "the dashboard read, so the in-process path cannot disagree with them. `cap` bounds the\n"
        "number of distinct keys before the rest fold into `\"(overflow)\"` (default 1024): a\n"
        "long-lived process metering unbounded `session_id`s loses per-key detail, never the sum —\n"
        "the rows always add up to the exact total. Raises `ValueError` for an unknown dimension.",
    ),
}


def test_class_surface():
    assert kg.Gateway.__module__ == "korvel_gateway"
    assert kg.Gateway.__qualname__ == "Gateway"
    assert kg.Gateway.__text_signature__ == "(sink_path=None, *, ledger=None, ledger_prefix='korvel:')"
    assert kg.Gateway.__doc__ == "In-process metering middleware: virtual keys, budgets, and usage-event emission."
    for name, (signature, doc) in METHOD_DOCS.items():
        method = getattr(kg.Gateway, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
    native = [n for n in vars(kg._native) if not n.startswith("_")]
    # Gateway is the last class; the report fold comes after the registered names.
    assert native.index("Gateway") > native.index("parse_usage")
    assert native[-2:] == ["Gateway", "fold_usage_jsonl"]
    assert kg.Gateway is kg._native.Gateway


# --- recording -------------------------------------------------------------


def test_request_ids_timestamps_and_failed_calls(gw):
    before_ms = time.time_ns() // 1_000_000
    first = gw.meter_tokens("vk_alice", "openai", "gpt-4o", 1, 1)
    with pytest.raises(KeyError) as err:
        gw.meter_tokens("vk_nobody", "openai", "gpt-4o", 1, 1)
    assert err.value.args == ("unknown virtual key: vk_nobody",)
    second = gw.meter_tokens("vk_alice", "openai", "gpt-4o", 1, 1)
    after_ms = time.time_ns() // 1_000_000

    for event, seq in ((first, 0), (second, 1)):
        m = re.fullmatch(r"req_(\d+)_(\d+)", event["request_id"])
        assert m and int(m[2]) == seq
        assert before_ms <= int(m[1]) <= after_ms
        # RFC 3339 UTC, the fraction without trailing zeros, then "Z".
        t = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d*[1-9]))?Z", event["occurred_at"])
        assert t
        seconds = calendar.timegm(tuple(int(x) for x in t.groups()[:6])) + float("0." + (t[7] or "0"))
        assert abs(seconds * 1000 - int(m[1])) < 1000
    assert [e["request_id"] for e in gw.events()] == [first["request_id"], second["request_id"]]


def test_meter_tokens_event_and_charge(gw):
    event = gw.meter_tokens("vk_alice", "acme", "m-1", tokens_in=10, tokens_out=5, session_id="s", route="chat")
    assert list(event) == DICT_KEYS
    assert {k: v for k, v in event.items() if k not in ("request_id", "occurred_at")} == {
        "schema_version": "1", "provider": "acme", "model": "m-1", "backend": "external",
        "virtual_key_id": "vk_alice", "subject_id": "alice", "group_id": "platform", "route": "chat",
        "session_id": "s", "tokens_in": 10, "tokens_out": 5, "reasoning_tokens": None,
        "reasoning_included": None, "cache_creation_tokens": 0, "cache_read_tokens": 0,
        "usage_completeness": "final", "attempts": 1, "outcome": "success", "upstream_request_id": None,
        "gpu_seconds": None, "duration_ms": None, "duration_source": None, "time_to_first_token_ms": None,
        "time_to_first_token_source": None,
    }
    assert gw.spent("group:platform") == 15
    assert gw.spent("vk:vk_alice") == 0


def test_budget_scopes_follow_the_key(gw):
    gw.meter_tokens("vk_bob", "openai", "gpt-4o", 3, 4)
    assert gw.spent("vk:vk_bob") == 7
    gw.add_virtual_key("vk_carol", group="platform")
    gw.meter_tokens("vk_carol", "openai", "gpt-4o", 1, 1, 1, 1)
    gw.meter_tokens("vk_alice", "openai", "gpt-4o", 10, 0)
    assert gw.spent("group:platform") == 14
    # Registering again without a group drops the group entirely.
    gw.add_virtual_key("vk_alice")
    event = gw.meter_tokens("vk_alice", "openai", "gpt-4o", 2, 0)
    assert event["group_id"] is None and event["subject_id"] is None
    assert gw.spent("vk:vk_alice") == 2
    assert gw.spent("group:platform") == 14


def test_check_budget(gw):
    assert gw.check_budget("group:platform", U64_MAX)  # no budget: always within
    gw.set_budget("group:platform", 10)
    gw.meter_tokens("vk_alice", "openai", "gpt-4o", 6, 4)
    assert gw.check_budget("group:platform", 0)
    assert not gw.check_budget("group:platform", 1)
    gw.set_budget("group:platform", 100)  # raising the limit keeps the spend
    assert gw.spent("group:platform") == 10
    assert gw.check_budget("group:platform", 90) and not gw.check_budget("group:platform", 91)


def test_counts_past_u64_saturate(gw):
    gw.meter_tokens("vk_alice", "openai", "gpt-4o", U64_MAX, U64_MAX, U64_MAX, U64_MAX)
    gw.meter_tokens("vk_alice", "openai", "gpt-4o", U64_MAX, 1)
    assert gw.spent("group:platform") == U64_MAX
    gw.set_budget("group:platform", U64_MAX)
    assert gw.check_budget("group:platform", U64_MAX)
    (row,) = json.loads(gw.usage_snapshot_json("total"))
    assert row["tokens_in"] == row["tokens_out"] == row["billable_tokens"] == U64_MAX
    assert row["calls"] == 2 and row["cache_read_tokens"] == U64_MAX


def test_every_shape_agrees_across_dict_sink_and_events(gw, sink):
    returned = [gw.meter("vk_alice", provider, f"model-{provider}", body, session_id="s-1") for provider, body in BODIES.items()]
    returned.append(gw.meter_tokens("vk_bob", "acme", 'mödel "q"\n\t\x01', 3, 4, 5, 6, route="r/ü"))
    gw.register_parser("custom", lambda text: {"tokens_in": 1, "reasoning_tokens": 9, "reasoning_included": False,
                                               "duration_ms": 40, "time_to_first_token_ms": 7})
    returned.append(gw.meter("vk_alice", "custom", "c-1", "not json"))

    assert gw.events() == returned
    assert sink_lines(sink) == [wire_line(e) for e in returned]
    assert [seq_of(e) for e in returned] == list(range(len(returned)))
    assert gw.spent("group:platform") == sum(billable(e) for e in returned if e["group_id"] == "platform")

    by_provider = {e["provider"]: e for e in returned}
    openai = by_provider["openai"]
    assert (openai["tokens_in"], openai["cache_read_tokens"], openai["reasoning_tokens"]) == (1017, 100, 12)
    assert (openai["duration_ms"], openai["duration_source"]) == (812, "origin")
    assert (openai["time_to_first_token_ms"], openai["time_to_first_token_source"]) == (95, "origin")
    assert by_provider["gemini"]["reasoning_included"] is False
    assert billable(by_provider["gemini"]) == 698 + 512 + 38 + 70
    assert by_provider["bedrock"]["tokens_out"] == 39
    custom = by_provider["custom"]
    assert (custom["reasoning_tokens"], custom["reasoning_included"], custom["duration_source"]) == (9, False, "origin")


def test_str_subclass_arguments_come_back_as_plain_str(gw):
    class Tag(str):
        pass

    event = gw.meter_tokens(Tag("vk_alice"), Tag("openai"), Tag("gpt-4o"), 1, 1, session_id=Tag("s"))
    assert all(type(event[k]) is str for k in ("virtual_key_id", "provider", "model", "session_id"))


def test_events_are_fresh_copies(gw):
    gw.meter_tokens("vk_alice", "openai", "gpt-4o", 1, 1)
    listed = gw.events()
    listed[0]["tokens_in"] = 999
    gw.meter_tokens("vk_alice", "openai", "gpt-4o", 2, 2)
    assert len(listed) == 1
    assert [e["tokens_in"] for e in gw.events()] == [1, 2]


# --- bad input --------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(lambda g: g.meter(1, "openai", "m", "{}"), TypeError, id="meter-key-int"),
        pytest.param(lambda g: g.meter("vk_alice", "openai", "m", b"{}"), TypeError, id="meter-body-bytes"),
        pytest.param(lambda g: g.meter("vk_alice", "openai", "m", "{}", session_id=5), TypeError, id="session-int"),
        pytest.param(lambda g: g.meter("vk_alice", "openai", "m"), TypeError, id="meter-missing-arg"),
        pytest.param(lambda g: g.meter("vk_alice", "openai", "m", "{}", sid="x"), TypeError, id="unknown-keyword"),
        pytest.param(lambda g: g.meter("vk_alice", "openai", "m", "{"), ValueError, id="bad-json"),
        pytest.param(lambda g: g.meter("vk_nobody", "openai", "m", "{"), ValueError, id="bad-json-before-key"),
        pytest.param(lambda g: g.meter("vk_nobody", "openai", "m", "{}"), KeyError, id="unknown-key"),
        pytest.param(lambda g: g.meter_tokens("vk_alice", "openai", "m", -1, 0), OverflowError, id="negative"),
        pytest.param(lambda g: g.meter_tokens("vk_alice", "openai", "m", 2**64, 0), OverflowError, id="too-big"),
        pytest.param(lambda g: g.meter_tokens("vk_alice", "openai", "m", 1.0, 0), TypeError, id="float-count"),
        pytest.param(lambda g: g.meter_tokens("vk_alice", "openai", "m", 1, 0, cache_read_tokens="1"), TypeError,
                     id="str-count"),
        pytest.param(lambda g: g.add_virtual_key("vk_x", upstream=None), TypeError, id="upstream-none"),
        pytest.param(lambda g: g.set_budget("s", -1), OverflowError, id="budget-negative"),
        pytest.param(lambda g: g.check_budget("s", None), TypeError, id="check-none"),
        pytest.param(lambda g: g.usage_snapshot_json("total", cap=-1), OverflowError, id="cap-negative"),
        pytest.param(lambda g: g.usage_snapshot_json("bogus"), ValueError, id="bad-dimension"),
    ],
)
def test_failed_calls_raise_and_leave_no_trace(gw, sink, call, error):
    with pytest.raises(error):
        call(gw)
    assert gw.events() == [] and sink_lines(sink) == []
    assert gw.spent("group:platform") == 0 and gw.spent("vk:vk_nobody") == 0
    assert gw.meter_tokens("vk_alice", "openai", "gpt-4o", 1, 1)["request_id"].endswith("_0")


def test_error_messages(gw):
    with pytest.raises(ValueError, match=r"^response_json is not valid JSON: \S"):
        gw.meter("vk_alice", "openai", "m", "{nope")
    with pytest.raises(ValueError) as err:
        gw.usage_snapshot_json('to"k\n')
    assert str(err.value) == (
        'unknown usage dimension "to\\"k\\n"; expected one of subject, group, provider, model, key, session, total'
    )
    with pytest.raises(TypeError):
        kg.Gateway(sink_path=5)


# --- host parsers -----------------------------------------------------------


class Picky(dict):
    """A mapping whose lookups fail for some keys."""

    def __getitem__(self, key):
        if key == "tokens_out":
            raise RuntimeError("no")
        return super().__getitem__(key)


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


FULL = {"tokens_in": 1, "tokens_out": 2, "cache_creation_tokens": 3, "cache_read_tokens": 4, "reasoning_tokens": 5,
        "reasoning_included": False, "duration_ms": 6, "time_to_first_token_ms": 7}


@pytest.mark.parametrize(
    "returned, expected",
    [
        pytest.param({}, {"tokens_in": 0, "reasoning_tokens": None, "reasoning_included": None, "duration_ms": None},
                     id="empty"),
        pytest.param(FULL, dict(FULL, duration_source="origin", time_to_first_token_source="origin"), id="full"),
        pytest.param({"tokens_in": 0, "tokens_out": U64_MAX, "cache_read_tokens": True},
                     {"tokens_in": 0, "tokens_out": U64_MAX, "cache_read_tokens": 1}, id="range"),
        pytest.param({"reasoning_tokens": None, "reasoning_included": None, "duration_ms": None,
                      "time_to_first_token_ms": None},
                     {"reasoning_tokens": None, "reasoning_included": None, "duration_ms": None,
                      "time_to_first_token_ms": None}, id="optional-none"),
        pytest.param({"tokens_in": Index(42)}, {"tokens_in": 42}, id="index"),
    ],
)
def test_host_parser_mapping(gw, returned, expected):
    seen = []

    def parser(text):
        seen.append(text)
        return returned

    gw.register_parser("acme", parser)
    body = '{"usage":{"prompt_tokens":999999}}'
    event = gw.meter("vk_alice", "acme", "m", body)
    assert seen == [body]
    assert {k: event[k] for k in expected} == expected


class Raising:
    """An index whose conversion raises."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize(
    "returned, message",
    [
        ({"tokens_in": "12"}, "returned str for 'tokens_in'; expected a count"),
        ({"tokens_out": 1.5}, "returned float for 'tokens_out'; expected a count"),
        ({"tokens_in": 1.0}, "returned float for 'tokens_in'"),
        ({"tokens_in": math.nan}, "returned float for 'tokens_in'"),
        ({"cache_read_tokens": -3}, "returned a negative integer for 'cache_read_tokens'"),
        ({"cache_creation_tokens": 2**64}, "returned an integer past 2\\^64 - 1 for 'cache_creation_tokens'"),
        ({"tokens_in": None}, "returned None for 'tokens_in'; expected a count \\(an integer from 0 to 2\\^64 - 1\\)$"),
        ({"tokens_in": 5, "tokens_out": None}, "returned None for 'tokens_out'"),
        ({"reasoning_tokens": "3"}, "returned str for 'reasoning_tokens'; expected a count .* or None$"),
        ({"duration_ms": -3}, "returned a negative integer for 'duration_ms'"),
        ({"time_to_first_token_ms": 2.5}, "returned float for 'time_to_first_token_ms'"),
        ({"reasoning_included": 1}, "returned int for 'reasoning_included'; expected True, False or None"),
        ({"tokens_in": Raising(ValueError("bad index"))},
         "returned a result whose 'tokens_in' cannot be read: ValueError: bad index"),
        (Picky(tokens_in=3, tokens_out=4), "returned a result whose 'tokens_out' cannot be read: RuntimeError: no"),
        (None, "returned None, not a mapping"),
        (42, "returned int, not a mapping"),
        (["tokens_in"], "returned a result whose 'tokens_in' cannot be read: TypeError: "),
    ],
    ids=["str", "float", "whole-float", "nan", "negative", "past-64-bits", "none-required", "none-required-2",
         "str-optional", "negative-latency", "float-latency", "int-flag", "index-raises", "lookup-raises",
         "none-result", "int-result", "list-result"],
)
def test_host_parser_refuses_what_is_no_count(gw, sink, returned, message):
    gw.register_parser("acme", lambda text: returned)
    with pytest.raises(ValueError, match="^custom parser for 'acme' " + message) as err:
        gw.meter("vk_alice", "acme", "m", "{}")
    if "cannot be read" in message:
        assert err.value.__cause__ is not None
    assert gw.events() == [] and sink_lines(sink) == [] and gw.spent("group:platform") == 0


def test_host_parser_wins_and_sees_raw_text(gw):
    got = []
    text = "definitely { not json"
    gw.register_parser("openai", lambda t: got.append(t) or {"tokens_in": 7})
    assert gw.meter("vk_alice", "openai", "m", text)["tokens_in"] == 7
    assert got[0] is text
    # Slugs match exactly: another spelling still gets the built-in parser.
    assert gw.meter("vk_alice", "OpenAI", "m", BODIES["openai"])["tokens_in"] == 1017


def test_host_parser_failure(gw, sink):
    class QuotaError(Exception):
        pass

    def parser(text):
        raise QuotaError("quota exhausted")

    gw.register_parser("acme", parser)
    with pytest.raises(ValueError) as err:
        gw.meter("vk_alice", "acme", "m", "{}")
    assert str(err.value).startswith("custom parser for 'acme' failed: ")
    assert str(err.value).endswith("QuotaError: quota exhausted")
    assert isinstance(err.value.__cause__, QuotaError)
    # Even an unknown key: the parser runs first, and its failure is what surfaces.
    with pytest.raises(ValueError):
        gw.meter("vk_nobody", "acme", "m", "{}")
    gw.register_parser("acme", 42)  # not callable: fails when used, not when registered
    with pytest.raises(ValueError, match=r"^custom parser for 'acme' failed: TypeError: "):
        gw.meter("vk_alice", "acme", "m", "{}")
    assert gw.events() == [] and sink_lines(sink) == [] and gw.spent("group:platform") == 0


class Interrupting(dict):
    """A mapping whose lookup of one key raises `exc`."""

    def __init__(self, key, exc):
        super().__init__(tokens_in=1)
        self.key, self.exc = key, exc

    def __getitem__(self, key):
        if key == self.key:
            raise self.exc
        return super().__getitem__(key)


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), MemoryError(), SystemExit(3)], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("where", ["parser", "lookup", "index"])
def test_host_parser_interrupt_passes_through(gw, exc, where):
    def parser(text):
        if where == "parser":
            raise exc
        if where == "lookup":
            return Interrupting("cache_read_tokens", exc)
        return {"tokens_in": 1, "tokens_out": Raising(exc)}

    gw.register_parser("acme", parser)
    with pytest.raises(type(exc)) as err:
        gw.meter("vk_alice", "acme", "m", "{}")
    assert err.value is exc  # the very exception, not a ValueError around it
    assert gw.events() == []


def test_python_code_reentering_the_gateway_does_not_deadlock(gw):
    class Result(dict):
        def __del__(self):
            gw.meter_tokens("vk_bob", "from-del", "m", 1, 1)

    def parser(text):
        # A host parser may use the gateway it is serving.
        gw.meter_tokens("vk_bob", "inner", "m", 1, 1)
        assert gw.spent("vk:vk_bob") == 2
        assert len(gw.events()) == 1
        gw.register_parser("other", len)
        return Result(tokens_in=5)

    gw.register_parser("acme", parser)
    outer = gw.meter("vk_alice", "acme", "m", "{}")
    assert [e["provider"] for e in gw.events()] == ["inner", "from-del", "acme"]
    assert seq_of(outer) == 2

    class Finalised:
        def __call__(self, text):
            return {}

        def __del__(self):
            gw.spent("vk:vk_bob")
            gw.register_parser("third", len)

    gw.register_parser("acme", Finalised())
    gw.register_parser("acme", len)  # releases the old parser, whose finaliser calls back in


@pytest.mark.parametrize("body, target, counts", [
    pytest.param('{"usage":{"completion_tokens":50000000001,"prompt_tokens":777,"prompt_tokens_details":'
                 '{"cached_tokens":7},"completion_tokens_details":{"reasoning_tokens":5}}}',
                 "korvel.usage.absurd_count", (770, 7, 5, 0), id="absurd-count"),
    pytest.param('{"usage":{"completion_tokens":3,"prompt_tokens":5,"prompt_tokens_details":'
                 '{"cached_tokens":9},"completion_tokens_details":{"reasoning_tokens":2}}}',
                 "korvel.usage.inconsistent_cache", (0, 9, 2, 3), id="inconsistent-cache"),
])
def test_logging_handler_reentering_mid_parse(gw, body, target, counts):
    # A usage repair is reported through `logging` while the body is being
    # read; a handler that parses another document must not disturb that read.
    other = '{"usage":{"prompt_tokens":1,"completion_tokens":2,"pad":[%s]}}' % ",".join(["1"] * 3000)
    seen = []

    class Reentrant(logging.Handler):
        def emit(self, record):
            seen.append(record.name)
            kg.parse_usage("openai", other)
            gw.meter("vk_bob", "openai", "inner", other)

    logger = logging.getLogger("korvel")
    handler, old_level = Reentrant(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)
    try:
        event = gw.meter("vk_alice", "openai", "outer", body)
        usage = kg.parse_usage("openai", body)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert seen == [target] * 2
    assert (event["tokens_in"], event["cache_read_tokens"], event["reasoning_tokens"], event["tokens_out"]) == counts
    assert (usage["tokens_in"], usage["cache_read_tokens"], usage["reasoning_tokens"], usage["tokens_out"]) == counts
    assert [e["model"] for e in gw.events()] == ["inner", "outer", "inner"]


def test_replaced_and_dropped_parsers_are_released():
    class Parser:
        def __call__(self, text):
            return {}

    first = Parser()
    ref = weakref.ref(first)
    g = kg.Gateway()
    g.register_parser("acme", first)
    del first
    assert ref() is not None
    g.register_parser("acme", len)
    assert ref() is None

    # A parser that refers back to its gateway forms a cycle the collector frees.
    cyclic = Parser()
    cyclic.gateway = g
    g.register_parser("acme", cyclic)
    ref = weakref.ref(cyclic)
    del cyclic, g
    gc.collect()
    assert ref() is None


# --- sink -------------------------------------------------------------------


def test_sink_failures_never_raise(tmp_path):
    missing = kg.Gateway(str(tmp_path / "no" / "such" / "dir.jsonl"))
    missing.add_virtual_key("k")
    assert missing.meter_tokens("k", "p", "m", 1, 2)["tokens_out"] == 2
    assert len(missing.events()) == 1

    # A NUL byte would cut the path short at the OS; the line is skipped instead.
    nul = kg.Gateway(str(tmp_path / "cut") + "\0tail.jsonl")
    nul.add_virtual_key("k")
    nul.meter_tokens("k", "p", "m", 1, 2)
    assert sorted(os.listdir(tmp_path)) == []


def test_sink_appends_across_gateways_with_umask_mode(sink):
    sink.write_text("existing line\n")
    old = os.umask(0o022)
    try:
        fresh = sink.with_name("fresh.jsonl")
        kg.Gateway(str(fresh)).add_virtual_key("k")
        assert not fresh.exists()  # nothing is touched before the first event
        for path in (sink, fresh):
            for _ in range(2):
                g = kg.Gateway(str(path))
                g.add_virtual_key("k")
                g.meter_tokens("k", "p", "m", 1, 1)
    finally:
        os.umask(old)
    lines = sink_lines(sink)
    assert lines[0] == "existing line" and len(lines) == 3
    assert [seq_of(json.loads(line)) for line in lines[1:]] == [0, 0]  # ids may repeat across gateways
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o644


WRITER = """
import sys, korvel_gateway as kg
g = kg.Gateway(sys.argv[1])
g.add_virtual_key("k", subject=sys.argv[2])
for i in range(int(sys.argv[3])):
    g.meter_tokens("k", "p", "m", i, 1, route="r" * 3000)
"""


def test_processes_sharing_a_sink_never_interleave(sink):
    # Lines of several kilobytes from several processes at once: each line
    # reaches the file in one append, so none is cut or glued to another.
    per_process, processes = 1500, 3
    children = [
        subprocess.Popen([sys.executable, "-c", WRITER, str(sink), f"proc{n}", str(per_process)])
        for n in range(processes)
    ]
    g = kg.Gateway(str(sink))
    g.add_virtual_key("k", subject="parent")
    for i in range(per_process):
        g.meter_tokens("k", "p", "m", i, 1, route="q" * 2000)
    assert [c.wait(timeout=300) for c in children] == [0] * processes
    lines = sink_lines(sink)
    assert len(lines) == per_process * (processes + 1)
    events = [json.loads(line) for line in lines]
    for subject in ["parent"] + [f"proc{n}" for n in range(processes)]:
        mine = [e for e in events if e["subject_id"] == subject]
        assert [seq_of(e) for e in mine] == list(range(per_process))  # each writer's lines, in its order


# --- snapshots --------------------------------------------------------------


def test_usage_snapshot(gw):
    assert gw.usage_snapshot_json("total") == "[]"
    gw.meter_tokens("vk_alice", "openai", "gpt-4o", 10, 5, session_id="s1")
    assert json.loads(gw.usage_snapshot_json(" Total ")) == [
        {"key": "total", "calls": 1, "tokens_in": 10, "tokens_out": 5, "cache_creation_tokens": 0,
         "cache_read_tokens": 0, "reasoning_tokens": 0, "billable_tokens": 15}
    ]
    gw.meter_tokens("vk_bob", "openai", "o3", 1, 1)
    gw.meter_tokens("vk_bob", "openai", "o4", 1, 1)
    assert [r["key"] for r in json.loads(gw.usage_snapshot_json("run"))] == ["(none)"]
    assert [r["key"] for r in json.loads(gw.usage_snapshot_json("user"))] == ["alice", "bob"]
    assert [r["key"] for r in json.loads(gw.usage_snapshot_json("session"))] == ["s1", "(none)"]
    capped = json.loads(gw.usage_snapshot_json("model", cap=1))
    assert [(r["key"], r["calls"]) for r in capped] == [("gpt-4o", 1), ("(overflow)", 2)]
    assert sum(r["billable_tokens"] for r in capped) == 19


# --- threads ----------------------------------------------------------------


def test_many_threads_on_one_gateway(gw, sink):
    threads, per_thread = 8, 150
    gw.register_parser("acme", lambda text: {"tokens_in": len(text), "reasoning_tokens": 3})
    errors = []

    def work(t):
        try:
            for i in range(per_thread):
                key = "vk_alice" if i % 2 else "vk_bob"
                if i % 3 == 0:
                    gw.meter(key, "openai", "gpt-4o", BODIES["openai"], session_id=f"t{t}")
                elif i % 3 == 1:
                    gw.meter(key, "acme", "a", "x" * (t + 1))
                else:
                    gw.meter_tokens(key, "anthropic", "c", i, t, route=f"r{t}")
                if i % 50 == 0:
                    gw.events()
                    gw.usage_snapshot_json("session")
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []

    total = threads * per_thread
    events = gw.events()
    lines = sink_lines(sink)
    assert [seq_of(e) for e in events] == list(range(total))
    assert [seq_of(json.loads(line)) for line in lines] == list(range(total))  # every line parses, in order
    assert lines == [wire_line(e) for e in events]
    assert gw.spent("group:platform") == sum(billable(e) for e in events if e["virtual_key_id"] == "vk_alice")
    assert gw.spent("vk:vk_bob") == sum(billable(e) for e in events if e["virtual_key_id"] == "vk_bob")
