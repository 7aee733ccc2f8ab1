"""Integration tests against a real local model: the llama.cpp server with
SmolLM2-135M-Instruct (see examples/local_model.py). Run by `make test-live`,
which installs both; elsewhere they are skipped."""

import asyncio
import gc
import json
import os
import sys
import time
from pathlib import Path

import pytest

if os.environ.get("KORVEL_LIVE") != "1":
    pytest.skip("live model tests run with `make test-live`", allow_module_level=True)

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from local_model import MODEL_NAME, local_model  # noqa: E402

import korvel_gateway as kg  # noqa: E402

WEATHER_TOOL = {"name": "get_weather", "description": "Get the weather for a city.",
                "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}


def ask(question: str, max_tokens: int = 24) -> dict:
    return {"model": MODEL_NAME, "max_output_tokens": max_tokens, "temperature": 0,
            "messages": [{"role": "user", "content": question}]}


@pytest.fixture(scope="module")
def base_url():
    with local_model() as url:
        yield url


@pytest.fixture
def metered(base_url, tmp_path):
    gateway = kg.Gateway(sink_path=str(tmp_path / "usage.jsonl"))
    gateway.add_virtual_key("vk_live", subject="tester")
    llm = kg.ProviderRuntime().provider("local-llama", MODEL_NAME, "", base_url=base_url, max_retries=0)
    return gateway, llm.metered(gateway, "vk_live"), tmp_path / "usage.jsonl"


def sink_events(sink: Path) -> list[dict]:
    return [json.loads(line) for line in sink.read_text().splitlines()]


@pytest.mark.asyncio
async def test_complete_is_metered_with_the_servers_counts(metered):
    gateway, llm, sink = metered
    response = await llm.complete(ask("Say hello."))
    assert response["output"].get("content")
    usage = response["usage"]
    assert usage["tokens_in"] > 0 and 0 < usage["tokens_out"] <= 24
    (event,) = sink_events(sink)
    assert (event["tokens_in"], event["tokens_out"]) == (usage["tokens_in"], usage["tokens_out"])
    assert (event["usage_completeness"], event["usage_basis"], event["outcome"]) == (
        "final", "provider_reported", "success")
    assert gateway.events()[0]["duration_ms"] is not None


@pytest.mark.asyncio
async def test_stream_without_usage_is_metered_as_an_estimate(metered):
    gateway, llm, sink = metered
    events = [e async for e in llm.stream(ask("Count from one to five."))]
    text = "".join(e["delta"] for e in events if e["event"] == "text_delta")
    assert text and events[-1]["event"] in ("finish", "usage")
    assert not any(e["event"] == "usage" for e in events), "this server sends no usage in streams"
    (event,) = sink_events(sink)
    assert (event["usage_completeness"], event["usage_basis"], event["outcome"]) == (
        "partial", "estimated", "success")
    assert event["tokens_out"] == (len(text.encode()) + 3) // 4
    assert event["tokens_in"] > 0


@pytest.mark.asyncio
async def test_forced_tool_call(metered):
    gateway, llm, sink = metered
    request = ask("What's the weather in Paris?", max_tokens=96)
    request["tools"] = [WEATHER_TOOL]
    request["tool_choice"] = {"name": "get_weather"}
    response = await llm.complete(request)
    (call,) = response["output"]["tool_calls"]
    assert call["name"] == "get_weather"
    # A 135M-parameter model does not always write valid JSON arguments.
    assert "Paris" in call["arguments"]
    assert sink_events(sink)[0]["outcome"] == "success"


@pytest.mark.asyncio
async def test_rejected_request_is_metered_as_an_error(metered):
    gateway, llm, sink = metered
    bad = ask("Hello")
    bad["extensions"] = {"openai": {"top_p": "wide"}}  # the server's validation refuses it
    with pytest.raises(kg.KorvelProviderError) as info:
        await llm.complete(bad)
    assert info.value.http_status == 500  # this server's answer to a validation error
    (event,) = sink_events(sink)
    assert (event["tokens_in"], event["tokens_out"], event["usage_completeness"], event["outcome"]) == (
        0, 0, "unavailable", "error")


@pytest.mark.asyncio
async def test_dropping_a_stream_aborts_its_generation(metered):
    # The server finishes one generation before it starts the next: had the
    # dropped stream kept generating, the next call would wait for it.
    gateway, llm, sink = metered
    started = time.monotonic()
    await llm.complete(ask("Tell me a long story about a dragon.", max_tokens=200))
    long_call = time.monotonic() - started

    stream = llm.stream(ask("Tell me a long story about a dragon.", max_tokens=200))
    async for event in stream:
        if event["event"] == "text_delta":
            break
    del stream
    gc.collect()
    started = time.monotonic()
    await llm.complete(ask("Say yes.", max_tokens=2))
    next_call = time.monotonic() - started
    assert next_call < long_call / 2, (next_call, long_call)
    for _ in range(100):
        if len(gateway.events()) == 3:
            break
        await asyncio.sleep(0.05)
    outcomes = [e["outcome"] for e in sink_events(sink)]
    assert sorted(outcomes) == ["cancelled", "success", "success"]
