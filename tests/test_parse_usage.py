"""Usage parsing through parse_usage: every provider shape and its repairs."""

import json
import random

import pytest

import korvel_gateway as kg

KEYS = ["tokens_in", "tokens_out", "cache_creation_tokens", "cache_read_tokens",
        "reasoning_tokens", "reasoning_included", "duration_ms", "time_to_first_token_ms"]
ZERO = dict.fromkeys(KEYS[:5], 0) | {"reasoning_included": None, "duration_ms": None,
                                      "time_to_first_token_ms": None}


def usage(**kw):
    """The expected dict: given counts, the rest zero, reasoning_included True."""
    return ZERO | {"reasoning_included": True} | kw


CASES = [
    # Chat Completions
    ("openai", {"usage": {"prompt_tokens": 100, "completion_tokens": 7,
                          "prompt_tokens_details": {"cached_tokens": 30}}},
     usage(tokens_in=70, tokens_out=7, cache_read_tokens=30)),
    ("openai", {"usage": {"prompt_cache_hit_tokens": 10, "prompt_cache_miss_tokens": 5, "prompt_tokens": 99}},
     usage(tokens_in=5, cache_read_tokens=10)),
    ("openai", {"usage": {"prompt_cache_hit_tokens": 10, "prompt_tokens": 8}}, usage(cache_read_tokens=10)),
    ("openai", {"usage": {"completion_tokens": 50_000_000_000}}, usage(tokens_out=50_000_000_000)),
    ("openai", {"usage": {"completion_tokens": 9, "completion_tokens_details": {"reasoning_tokens": 4}}},
     usage(tokens_out=9, reasoning_tokens=4)),
    ("openai", {"usage": {"duration_ms": 1234.5, "time_to_first_token_ms": 0}},
     usage(duration_ms=1235, time_to_first_token_ms=0)),
    ("openai", {"usage": {"duration_ms": -1, "time_to_first_token_ms": "5"}}, usage()),
    ("openai", {"usage": {"duration_ms": -0.0, "time_to_first_token_ms": 2.0 ** 63}}, usage(duration_ms=0)),
    ("openai", {"usage": None}, usage()),
    ("openai", {"choices": []}, ZERO),
    ("openai", [1, 2], ZERO),
    ("", {"usage": {"completion_tokens": 3}}, usage(tokens_out=3)),
    ("Anthropic", {"usage": {"completion_tokens": 3, "input_tokens": 5}}, usage(tokens_out=3)),
    # Responses
    ("responses", {"usage": {"input_tokens": 50, "output_tokens": 9,
                             "input_tokens_details": {"cached_tokens": 20},
                             "output_tokens_details": {"reasoning_tokens": 6}}},
     usage(tokens_in=30, tokens_out=9, cache_read_tokens=20, reasoning_tokens=6)),
    ("openai_responses", {"usage": {"input_tokens": 5}}, usage(tokens_in=5)),
    ("responses", {"usage": None}, usage()),
    # Anthropic
    ("anthropic", {"usage": {"input_tokens": 12, "output_tokens": 4, "cache_creation_input_tokens": 3,
                             "cache_read_input_tokens": 2}},
     usage(tokens_in=12, tokens_out=4, cache_creation_tokens=3, cache_read_tokens=2)),
    ("anthropic", {"usage": {"input_tokens": -5, "output_tokens": 70_000_000_000}},
     usage(tokens_out=70_000_000_000)),
    ("anthropic", {"usage": {"input_tokens": "5"}}, ZERO),
    ("anthropic", {"usage": {"input_tokens": 5.0}}, ZERO),
    ("anthropic", {"usage": {"input_tokens": 2 ** 63}}, ZERO),
    ("anthropic", {"usage": {"input_tokens": None, "output_tokens": 1}}, usage(tokens_out=1)),
    ("anthropic", {"usage": None}, ZERO),
    ("anthropic", {}, ZERO),
    # Gemini
    ("gemini", {"usageMetadata": {"promptTokenCount": 10, "cachedContentTokenCount": 4,
                                  "candidatesTokenCount": 3, "thoughtsTokenCount": 40}},
     usage(tokens_in=6, tokens_out=3, cache_read_tokens=4, reasoning_tokens=40, reasoning_included=False)),
    # Cohere
    ("cohere", {"usage": {"billed_units": {"input_tokens": 3, "output_tokens": 4},
                          "tokens": {"input_tokens": 30, "output_tokens": 40}}},
     usage(tokens_in=3, tokens_out=4)),
    ("cohere", {"usage": {"billed_units": {"input_tokens": 0, "output_tokens": 0},
                          "tokens": {"input_tokens": 5, "output_tokens": 6}}}, ZERO),
    ("cohere", {"usage": {"tokens": {"input_tokens": 5, "output_tokens": 6}}}, usage(tokens_in=5, tokens_out=6)),
    ("cohere", {"usage": {"input_tokens": 1}}, usage(tokens_in=1)),
    ("cohere", {"usage": None}, ZERO),
    # Ollama
    ("ollama", {"eval_count": 7}, usage(tokens_out=7)),
    ("ollama", {"prompt_eval_count": None}, usage()),
    ("ollama", {"done": True}, ZERO),
    # Bedrock
    ("bedrock", {"usage": {"input_tokens": 1, "output_tokens": 2, "cache_creation_input_tokens": 3,
                           "cache_read_input_tokens": 4}},
     usage(tokens_in=1, tokens_out=2, cache_creation_tokens=3, cache_read_tokens=4)),
    ("bedrock", {"inputTextTokenCount": 3, "results": [{"tokenCount": 4}, {"tokenCount": 5}, "x"]},
     usage(tokens_in=3, tokens_out=9)),
    ("bedrock", {"inputTextTokenCount": 3, "results": {"tokenCount": 4}}, usage(tokens_in=3)),
    ("bedrock", {"usage": None}, usage()),
    ("bedrock", {"results": []}, ZERO),
]


@pytest.mark.parametrize("provider, body, expected", CASES)
def test_parsers(provider, body, expected):
    result = kg.parse_usage(provider, json.dumps(body))
    assert list(result) == KEYS
    assert result == expected


@pytest.mark.parametrize(
    "raw",
    [
        pytest.param("12.0", id="fraction"),
        pytest.param('"12"', id="string"),
        pytest.param("-12", id="negative"),
        pytest.param("1.2e1", id="exponent"),
        pytest.param("true", id="bool"),
        pytest.param("18446744073709551616", id="past-u64"),
        pytest.param("-99999999999999999999", id="past-i64"),
    ],
)
def test_counts_that_are_not_counts_read_as_zero(raw):
    body = '{"usage":{"prompt_tokens":%s,"completion_tokens":%s},"id":123456789012345678901234}' % (raw, raw)
    assert kg.parse_usage("openai", body) == usage()


def test_absurd_count_warns_and_reads_zero(korvel_warnings):
    result = kg.parse_usage("openai", '{"usage":{"completion_tokens":50000000001,"prompt_tokens":3}}')
    assert result["tokens_out"] == 0 and result["tokens_in"] == 3
    [(target, message, record)] = korvel_warnings()
    assert target == "korvel.usage.absurd_count"
    assert message == "usage field exceeds the plausible per-call ceiling; clamping to 0"
    assert (record.key, record.count, record.max) == ("completion_tokens", 50_000_000_001, 50_000_000_000)


@pytest.mark.parametrize(
    "provider, body, message, prompt, cached",
    [
        ("openai", {"usage": {"prompt_tokens": 100, "prompt_tokens_details": {"cached_tokens": 130}}},
         "OpenAI usage reports cached_tokens > prompt_tokens; clamping fresh input to 0", 100, 130),
        ("responses", {"usage": {"input_tokens": 1, "input_tokens_details": {"cached_tokens": 2}}},
         "Responses usage reports cached_tokens > input_tokens; clamping fresh input to 0", 1, 2),
        ("gemini", {"usageMetadata": {"promptTokenCount": 0, "cachedContentTokenCount": 9}},
         "Gemini usageMetadata reports cachedContentTokenCount > promptTokenCount; clamping fresh input to 0",
         0, 9),
    ],
)
def test_inconsistent_cache_clamps_and_warns(korvel_warnings, provider, body, message, prompt, cached):
    result = kg.parse_usage(provider, json.dumps(body))
    assert result["tokens_in"] == 0 and result["cache_read_tokens"] == cached
    [(target, text, record)] = korvel_warnings()
    assert (target, text, record.prompt, record.cached) == ("korvel.usage.inconsistent_cache", message,
                                                            prompt, cached)


def test_warnings_are_silent_without_logging_config(capfd):
    kg.parse_usage("openai", '{"usage":{"completion_tokens":50000000001}}')
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("", id="empty"),
        pytest.param("{", id="truncated"),
        pytest.param("{'a': 1}", id="single-quotes"),
        pytest.param('{"a":1} x', id="trailing"),
        pytest.param("[" * 129 + "]" * 129, id="too-deep"),
        pytest.param('{"a":"\\ud800"}', id="lone-surrogate-escape"),
    ],
)
def test_invalid_json_is_a_value_error(text):
    with pytest.raises(ValueError, match="^response_json is not valid JSON: .+"):
        kg.parse_usage("openai", text)


def test_depth_limit_is_128():
    assert kg.parse_usage("openai", "[" * 128 + "]" * 128) == ZERO


def test_random_and_truncated_bodies_never_crash():
    rng = random.Random(1234)
    seeds = [json.dumps(b) for _, b, _ in CASES]
    alphabet = '{}[]":,0123456789-.eE truefalsnu\\'
    for _ in range(3000):
        base = rng.choice(seeds)
        mode = rng.randrange(3)
        if mode == 0:
            text = base[: rng.randrange(len(base) + 1)]
        elif mode == 1:
            chars = list(base)
            for _ in range(rng.randrange(1, 5)):
                chars[rng.randrange(len(chars))] = rng.choice(alphabet)
            text = "".join(chars)
        else:
            text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(40)))
        for provider in ("openai", "anthropic", "gemini", "cohere", "ollama", "bedrock", "responses"):
            try:
                assert list(kg.parse_usage(provider, text)) == KEYS
            except ValueError as e:
                assert str(e).startswith("response_json is not valid JSON: ")


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(None, [], id="none"),
        pytest.param("{}", [], id="empty"),
        pytest.param('{"X-Trace-ID":"a b\\u00e9\\t"}', [("x-trace-id", "a bé\t")], id="folds-case"),
        pytest.param('{"a":"1","A":"2"}', [("a", "2")], id="case-collision-keeps-one"),
    ],
)
def test_header_map_reading(text, expected):
    assert kg._native._parse_headers_json(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param('{"a":1}', "headers_json must be a string map: ", id="number-value"),
        pytest.param("[]", "headers_json must be a string map: ", id="array"),
        pytest.param("{", "headers_json must be a string map: ", id="not-json"),
        pytest.param('{"a b":"1"}', "invalid header name: invalid HTTP header name", id="space-in-name"),
        pytest.param('{"":"1"}', "invalid header name: invalid HTTP header name", id="empty-name"),
        pytest.param('{"a":"x\\ny"}', "invalid header value: failed to parse header value", id="line-feed"),
        pytest.param('{"a":"\\u007f"}', "invalid header value: failed to parse header value", id="del"),
    ],
)
def test_header_map_errors(text, message):
    with pytest.raises(ValueError) as info:
        kg._native._parse_headers_json(text)
    assert str(info.value).startswith(message)


def test_header_map_rejects_non_str():
    with pytest.raises(TypeError, match="headers_json"):
        kg._native._parse_headers_json(b"{}")
