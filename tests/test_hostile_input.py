"""Hostile input across the Python surface: each case gets a clear exception
or its documented result, never a crash, and the same gateway meters
correctly afterwards."""

import asyncio
import json
import logging
import math
import os

import pytest

import korvel_gateway as kg

USAGE = '{"usage":{"prompt_tokens":%d,"completion_tokens":2}}'
BIG = 2**64
NESTED = "[" * 100_000 + "]" * 100_000


class Metered:
    """A gateway with its sink path; everything else goes to the gateway."""

    def __init__(self, sink):
        self.sink = sink
        self.gateway = kg.Gateway(str(sink))

    def __getattr__(self, name):
        return getattr(self.gateway, name)


@pytest.fixture(scope="module")
def gw(tmp_path_factory):
    g = Metered(tmp_path_factory.mktemp("hostile") / "usage.jsonl")
    g.add_virtual_key("k", subject="s", group="g")
    return g


def assert_healthy(g):
    """The gateway still meters, charges and writes exactly as before."""
    before_events, before_spent = len(g.events()), g.spent("group:g")
    before_lines = len(g.sink.read_bytes().splitlines())
    event = g.meter("k", "openai", "m", USAGE % 5)
    assert (event["tokens_in"], event["tokens_out"], event["subject_id"]) == (5, 2, "s")
    assert len(g.events()) == before_events + 1
    assert g.spent("group:g") == before_spent + 7
    lines = g.sink.read_bytes().splitlines()
    assert len(lines) == before_lines + 1 and json.loads(lines[-1])["request_id"] == event["request_id"]
    rows, events, malformed = kg.fold_usage_jsonl(g.sink.read_bytes(), "total")
    assert (events, malformed) == (len(lines), [])


def parser_reentering(g):
    def parse(text):
        g.meter_tokens("k", "inner", "m", 1, 1)
        return {"tokens_in": 3, "tokens_out": 4}

    return parse


# (name, call on the gateway, the exception it raises or None, a check of the
# result). A host parser's answer that holds no count where one belongs is
# refused, naming the key.
CASES = [
    # bodies
    ("a body of 200 MiB", lambda g: g.meter("k", "openai", "m", '{"pad":"' + "x" * (200 << 20) + '",'
                                            '"usage":{"prompt_tokens":1,"completion_tokens":1}}'),
     None, lambda r: r["tokens_in"] == 1),
    ("nesting past the cap", lambda g: g.meter("k", "openai", "m", NESTED), ValueError, None),
    ("nesting past the cap, parse_usage", lambda g: kg.parse_usage("anthropic", NESTED), ValueError, None),
    ("a body that is not JSON", lambda g: g.meter("k", "openai", "m", "\x00{}"), ValueError, None),
    ("a NUL inside a JSON string", lambda g: g.meter("k", "openai", "m\x00x", '{"id":"a\\u0000b"}'),
     None, lambda r: r["model"] == "m\x00x"),
    ("a lone surrogate escape in the body", lambda g: kg.parse_usage("openai", '{"id":"\\ud800"}'),
     ValueError, None),
    ("a float past double range", lambda g: kg.parse_usage("openai", '{"usage":{"prompt_tokens":1e400}}'),
     ValueError, None),
    ("an integer past 64 bits", lambda g: kg.parse_usage("openai", '{"usage":{"prompt_tokens":2,'
                                                         '"completion_tokens":123456789012345678901234567890}}'),
     None, lambda r: (r["tokens_in"], r["tokens_out"]) == (2, 0)),
    ("NaN-like counts in the body", lambda g: kg.parse_usage("openai", '{"usage":{"prompt_tokens":NaN}}'),
     ValueError, None),
    # str arguments
    ("a lone surrogate in the body", lambda g: g.meter("k", "openai", "m", '{"a":"\ud800"}'),
     UnicodeEncodeError, None),
    ("a lone surrogate in a key", lambda g: g.meter("k\udfff", "openai", "m", "{}"), UnicodeEncodeError, None),
    ("a lone surrogate in a model", lambda g: g.meter_tokens("k", "p", "\ud800", 1, 1), UnicodeEncodeError, None),
    ("a lone surrogate in a session", lambda g: g.meter_tokens("k", "p", "m", 1, 1, session_id="\udc00"),
     UnicodeEncodeError, None),
    ("a lone surrogate in a key id", lambda g: g.add_virtual_key("\ud800"), UnicodeEncodeError, None),
    ("a lone surrogate in a slug", lambda g: kg.parse_usage("\ud800", "{}"), UnicodeEncodeError, None),
    ("a lone surrogate in fold data", lambda g: kg.fold_usage_jsonl("\ud800", "total"), UnicodeEncodeError, None),
    ("invalid UTF-8 in fold data", lambda g: kg.fold_usage_jsonl(b"\xff\xfe{\n\xc3", "total"),
     None, lambda r: r == ("[]", 0, [1, 2])),
    ("a NUL in a key id", lambda g: g.meter_tokens("k\x00", "p", "m", 1, 1), KeyError, None),
    ("an unknown dimension with a NUL", lambda g: g.usage_snapshot_json("total\x00"), ValueError, None),
    # numbers
    ("a count past 64 bits", lambda g: g.meter_tokens("k", "p", "m", BIG, 1), OverflowError, None),
    ("a negative count", lambda g: g.meter_tokens("k", "p", "m", 1, -1), OverflowError, None),
    ("a NaN count", lambda g: g.meter_tokens("k", "p", "m", math.nan, 1), TypeError, None),
    ("a float count", lambda g: g.meter_tokens("k", "p", "m", 1.0, 1), TypeError, None),
    ("a bool count", lambda g: g.meter_tokens("k", "p", "m", 1, 1, cache_read_tokens=True), None,
     lambda r: r["cache_read_tokens"] == 1),
    ("a budget past 64 bits", lambda g: g.set_budget("group:x", BIG), OverflowError, None),
    ("a NaN budget", lambda g: g.set_budget("group:x", math.nan), TypeError, None),
    ("a check past 64 bits", lambda g: g.check_budget("group:g", BIG), OverflowError, None),
    ("a cap past 64 bits", lambda g: g.usage_snapshot_json("total", BIG), OverflowError, None),
    ("a cap of 2^64-1", lambda g: g.usage_snapshot_json("model", BIG - 1), None, lambda r: json.loads(r)),
    ("a cap of 0", lambda g: kg.fold_usage_jsonl(g.sink.read_bytes(), "model", 0), None,
     lambda r: [row["key"] for row in json.loads(r[0])] == ["(overflow)"]),
    # wrong types
    ("bytes for a body", lambda g: g.meter("k", "openai", "m", b"{}"), TypeError, None),
    ("None for a model", lambda g: g.meter("k", "openai", None, "{}"), TypeError, None),
    ("an int for a key", lambda g: g.meter_tokens(1, "p", "m", 1, 1), TypeError, None),
    ("a list for a session", lambda g: g.meter_tokens("k", "p", "m", 1, 1, session_id=[]), TypeError, None),
    ("a dict for a scope", lambda g: g.spent({}), TypeError, None),
    ("a str for a count", lambda g: g.meter_tokens("k", "p", "m", "1", 1), TypeError, None),
    ("a str for a cap", lambda g: g.usage_snapshot_json("total", "1"), TypeError, None),
    ("an int for fold data", lambda g: kg.fold_usage_jsonl(7, "total"), TypeError, None),
    ("a bytearray for fold data", lambda g: kg.fold_usage_jsonl(bytearray(b"{}"), "total"), TypeError, None),
    ("a non-callable parser", lambda g: (g.register_parser("bad", 5), g.meter("k", "bad", "m", "{}")),
     ValueError, None),
    ("too many arguments", lambda g: g.spent("a", "b"), TypeError, None),
    ("an unknown keyword", lambda g: g.meter_tokens("k", "p", "m", 1, 1, colour="red"), TypeError, None),
    ("a keyword given twice", lambda g: g.meter("k", "p", "m", "{}", virtual_key="k"), TypeError, None),
    ("an int for a sink path", lambda g: kg.Gateway(5), TypeError, None),
    # host parsers
    ("a parser that raises", lambda g: (g.register_parser("bad", lambda t: 1 / 0), g.meter("k", "bad", "m", "{}")),
     ValueError, None),
    ("a parser returning a list", lambda g: (g.register_parser("bad", lambda t: [1]), g.meter("k", "bad", "m", "{}")),
     ValueError, None),
    ("a parser returning None", lambda g: (g.register_parser("bad", lambda t: None), g.meter("k", "bad", "m", "{}")),
     ValueError, None),
    ("a parser returning a NaN count",
     lambda g: (g.register_parser("bad", lambda t: {"tokens_in": math.nan}), g.meter("k", "bad", "m", "{}")),
     ValueError, None),
    ("a parser returning a huge count",
     lambda g: (g.register_parser("bad", lambda t: {"tokens_in": BIG * BIG}), g.meter("k", "bad", "m", "{}")),
     ValueError, None),
    ("a parser returning a str count",
     lambda g: (g.register_parser("bad", lambda t: {"tokens_in": "3"}), g.meter("k", "bad", "m", "{}")),
     ValueError, None),
    ("a parser re-entering the gateway",
     lambda g: (g.register_parser("again", parser_reentering(g)), g.meter("k", "again", "m", "{}"))[1],
     None, lambda r: (r["provider"], r["tokens_in"]) == ("again", 3)),
]


@pytest.mark.parametrize("name,call,error,check", CASES, ids=[c[0] for c in CASES])
def test_hostile_gateway_input(gw, name, call, error, check):
    if error is None:
        result = call(gw)
        assert check(result), result
    else:
        with pytest.raises(error):
            call(gw)
    assert_healthy(gw)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(bool(os.environ.get("KORVEL_TEST_ASAN")),
                    reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_a_huge_body_does_not_stay_resident(gw):
    gw.meter("k", "openai", "m", USAGE % 1)
    before = resident_bytes()
    body = '{"usage":{"prompt_tokens":1,"completion_tokens":1},"pad":"' + "x" * (300 << 20) + '"}'
    assert gw.meter("k", "openai", "m", body)["tokens_in"] == 1
    del body
    gw.meter("k", "openai", "m", USAGE % 1)
    # The parser's copy of the huge body and its string buffer are given back.
    assert resident_bytes() < before + (100 << 20)
    assert_healthy(gw)


class Raising(logging.Handler):
    def emit(self, record):
        raise RuntimeError("handler failed")


class RaisingFilter(logging.Filter):
    def filter(self, record):
        raise RuntimeError("filter failed")


class Reentering(logging.Handler):
    def __init__(self, g):
        super().__init__()
        self.g = g

    def emit(self, record):
        self.g.meter_tokens("k", "from-log", "m", 1, 1)


@pytest.mark.parametrize("make", [lambda g: Raising(), lambda g: Reentering(g)], ids=["raises", "re-enters"])
@pytest.mark.parametrize("raising_filter", [False, True])
def test_logging_handlers_that_misbehave(gw, tmp_path, make, raising_filter, monkeypatch):
    monkeypatch.setattr(logging, "raiseExceptions", False)  # no tracebacks on stderr from handleError
    logger = logging.getLogger("korvel")
    handler = make(gw)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    if raising_filter:
        logger.addFilter(RaisingFilter())
    try:
        # A warning while parsing (an implausible count) and a sink failure.
        event = gw.meter("k", "openai", "m", '{"usage":{"prompt_tokens":99999999999999,"completion_tokens":1}}')
        assert event["tokens_in"] == 0
        broken = kg.Gateway(str(tmp_path / "no" / "dir.jsonl"))
        broken.add_virtual_key("k")
        assert broken.meter_tokens("k", "p", "m", 1, 1)["tokens_in"] == 1
    finally:
        logger.removeHandler(handler)
        logger.filters.clear()
        logger.setLevel(old_level)
    assert_healthy(gw)


@pytest.mark.parametrize(
    "headers,error",
    [
        ('{"X-A":"a\\r\\nInjected: 1"}', ValueError),
        ('{"X-A":"a\\nb"}', ValueError),
        ('{"X-A\\r\\nB":"v"}', ValueError),
        ('{"X-A":"\\u0000"}', ValueError),
        ('{"X-Ä":"v"}', ValueError),
        ('{"X-A":1}', ValueError),
        ('["X-A"]', ValueError),
        ('{"X-A":"v"' , ValueError),
        ("[" * 100_000, ValueError),
        ('{"X-A":"\ud800"}', UnicodeEncodeError),
        (b'{"X-A":"v"}', TypeError),
        ('{"X-A":"v\\u00e4\\u6f22"}', None),  # non-ASCII values are sent as UTF-8 bytes
    ],
)
@pytest.mark.asyncio
async def test_hostile_header_json(headers, error):
    runtime = kg.ProviderRuntime()
    make = lambda: runtime.provider("my-vllm", "m", "", base_url="http://127.0.0.1:9", headers_json=headers)
    call = lambda: runtime.provider("my-vllm", "m", "", base_url="http://127.0.0.1:9").complete_json(
        '{"model":"m","messages":[{"role":"user","content":"x"}]}', headers)
    if error is None:
        make()
        with pytest.raises(kg.KorvelProviderError):  # nothing listens there
            await call()
        return
    with pytest.raises(error):
        make()
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "kwargs,error",
    [
        # Timeouts below a millisecond, NaN included, are raised to one; huge ones are capped.
        ({"timeout_secs": math.nan}, None),
        ({"timeout_secs": -1.0}, None),
        ({"stream_idle_timeout_secs": math.inf}, None),
        ({"timeout_secs": "1"}, TypeError),
        ({"max_retries": 2**32}, OverflowError),
        ({"max_retries": -1}, OverflowError),
        ({"max_retries": 1.0}, TypeError),
        # A NUL would cut the URL short at libcurl; a line break in the key would add headers.
        ({"base_url": "http://127.0.0.1:9/v1\x00.evil"}, ValueError),
        ({"base_url": "http://127.0.0.1:9/\r\nX: y"}, ValueError),
        ({"api_key": "sk-1\r\nX-Injected: 1"}, ValueError),
        ({"api_key": "sk-1\x00tail"}, ValueError),
        ({"api_key": "\ud800"}, UnicodeEncodeError),
        ({"base_url": "\ud800"}, UnicodeEncodeError),
        ({"protocol": "\x00"}, ValueError),
        ({"auth_scheme": 5}, TypeError),
        ({"model": None}, TypeError),
    ],
)
def test_hostile_provider_arguments(kwargs, error):
    runtime = kg.ProviderRuntime()
    args = dict({"provider": "my-vllm", "model": "m", "api_key": "", "base_url": "http://127.0.0.1:9"}, **kwargs)
    if error is None:
        assert runtime.provider(**args).provider == "my-vllm"
        return
    with pytest.raises(error) as info:
        runtime.provider(**args)
    assert "Injected" not in str(info.value) and "tail" not in str(info.value)
    if "api_key" in kwargs or "base_url" in kwargs:
        # The explicit factories hold the same rules.
        with pytest.raises(error):
            runtime.openai_compat("p", args["base_url"], args["api_key"])
        with pytest.raises(error):
            runtime.openai_responses("p", args["base_url"], args["api_key"])


@pytest.mark.parametrize(
    "request_json,error",
    [
        ("[" * 100_000, ValueError),
        ('{"model":"m","messages":[{"role":"user","content":"\\ud800"}]}', ValueError),
        ('{"model":"m","messages":[{"role":"user","content":"x"}],"max_output_tokens":1e400}', ValueError),
        ('{"model":"m","messages":[{"role":"user","content":"x"}],"temperature":NaN}', ValueError),
        ('{"model":"m","messages":[{"role":"user","content":"\ud800"}]}', UnicodeEncodeError),
        (b"{}", TypeError),
    ],
)
@pytest.mark.asyncio
async def test_hostile_chat_requests(request_json, error):
    llm = kg.ProviderRuntime().provider("my-vllm", "m", "", base_url="http://127.0.0.1:9")
    with pytest.raises(error):
        llm.complete_json(request_json)
    with pytest.raises(error):
        llm.stream_json(request_json)
