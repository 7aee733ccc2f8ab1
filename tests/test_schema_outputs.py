"""Real gateway outputs validate against the published schema documents."""

import json

import jsonschema
import pytest

import korvel_gateway as kg

BODIES = [
    ("openai", {"usage": {"prompt_tokens": 10, "completion_tokens": 5, "duration_ms": 12.5,
                          "time_to_first_token_ms": 3, "completion_tokens_details": {"reasoning_tokens": 2}}}),
    ("anthropic", {"usage": {"input_tokens": 4, "output_tokens": 3, "cache_creation_input_tokens": 2}}),
    ("gemini", {"usageMetadata": {"promptTokenCount": 7, "candidatesTokenCount": 1, "thoughtsTokenCount": 9}}),
    ("ollama", {"prompt_eval_count": 1, "eval_count": 1}),
    ("mystery", {}),
]


def validator(name):
    schema = json.loads(kg.chat_contract_schema_json(name))
    return jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())


@pytest.fixture
def metered(tmp_path):
    sink = tmp_path / "usage.jsonl"
    gw = kg.Gateway(str(sink))
    gw.add_virtual_key("vk_a", subject="alice", group="platform")
    gw.add_virtual_key("vk_b")
    for i, (provider, body) in enumerate(BODIES):
        gw.meter("vk_a" if i % 2 else "vk_b", provider, f"m{i}", json.dumps(body), session_id=f"s{i % 2}",
                 route="chat" if i else None)
    gw.meter_tokens("vk_a", "vllm", "qwen", 2**64 - 1, 1)
    return gw, sink


def test_sink_lines_are_usage_events(metered):
    _, sink = metered
    check = validator("usage-event.v1")
    lines = sink.read_text().splitlines()
    assert len(lines) == len(BODIES) + 1
    for line in lines:
        check.validate(json.loads(line))


@pytest.mark.parametrize("dimension", ["subject", "group", "provider", "model", "key", "session", "run", "total"])
def test_snapshot_rows_are_usage_aggregates(metered, dimension):
    gw, _ = metered
    check = validator("usage-aggregate.v1")
    rows = json.loads(gw.usage_snapshot_json(dimension, cap=2))
    assert rows
    for row in rows:
        check.validate(row)
