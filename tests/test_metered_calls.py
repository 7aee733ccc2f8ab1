"""Typed calls metered by themselves, and meter_response, against a local
provider server and a real sink file."""

import asyncio
import contextlib
import gc
import json

import pytest

import korvel_gateway as kg
from support.fake_provider import Reply, Stream, sse

REQUEST = {"model": "gpt-req", "messages": [{"role": "user", "content": "How many tokens is this?"}]}
COMPLETION = {
    "id": "c1",
    "model": "gpt-answer",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hi"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 3, "prompt_tokens_details": {"cached_tokens": 2}},
}
START = {"id": "s1", "model": "gpt-stream", "choices": [{"index": 0, "delta": {"content": "abcdefgh"}}]}
FINISH = {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
USAGE = {"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 5}}


@pytest.fixture
def sink(tmp_path):
    return tmp_path / "usage.jsonl"


@pytest.fixture
def gateway(sink):
    gw = kg.Gateway(sink_path=str(sink))
    gw.add_virtual_key("vk_alice", subject="alice", group="eng")
    return gw


@pytest.fixture
def llm(server, gateway):
    handle = kg.ProviderRuntime().openai_compat("openai", server.url + "/v1/", "sk-test")
    return handle.metered(gateway, "vk_alice", session_id="sess-1", route="chat")


def sink_lines(sink) -> list[dict]:
    if not sink.exists():
        return []
    return [json.loads(line) for line in sink.read_text().splitlines()]


def only_event(gw, sink) -> dict:
    """The one event recorded, checked against its sink line."""
    (event,) = gw.events()
    (line,) = sink_lines(sink)
    for key, value in event.items():
        assert line.get(key) == value, key
    return {**event, "usage_basis": line["usage_basis"]}


def facts(event: dict) -> tuple:
    return (event["model"], event["tokens_in"], event["tokens_out"], event["usage_completeness"],
            event["usage_basis"], event["outcome"])


@pytest.mark.asyncio
async def test_a_completed_call_meters_its_response(sink, server, gateway, llm):
    server.enqueue(Reply(COMPLETION, headers={"x-request-id": "req-up-1"}))
    response = json.loads(await llm.complete_json(json.dumps(REQUEST)))
    event = only_event(gateway, sink)  # written before the awaitable resolved
    assert facts(event) == ("gpt-answer", 10, 3, "final", "provider_reported", "success")
    assert event["cache_read_tokens"] == 2
    assert (event["virtual_key_id"], event["subject_id"], event["group_id"]) == ("vk_alice", "alice", "eng")
    assert (event["session_id"], event["route"], event["provider"]) == ("sess-1", "chat", "openai")
    assert event["attempts"] == response["usage"]["attempts"] == 1
    assert event["duration_ms"] == response["usage"]["duration_ms"]
    assert event["duration_source"] == "boundary"
    assert event["upstream_request_id"] == response["usage"].get("upstream_request_id")
    assert gateway.spent("group:eng") == 10 + 2 + 3


@pytest.mark.asyncio
async def test_a_stream_that_ends_meters_its_last_usage(sink, server, gateway, llm):
    server.enqueue(Stream(sse(START, FINISH, USAGE)))
    events = [json.loads(e) async for e in llm.stream_json(json.dumps(REQUEST))]
    usage = events[-1]["usage"]
    event = only_event(gateway, sink)  # written before the iterator ended
    assert facts(event) == ("gpt-stream", 7, 5, "final", "provider_reported", "success")
    assert event["time_to_first_token_ms"] == usage["time_to_first_token_ms"]


@pytest.mark.asyncio
async def test_a_stream_without_usage_meters_an_estimated_floor(sink, server, gateway, llm):
    # 24 bytes of request text, 8 of streamed text: one token per four bytes.
    server.enqueue(Stream(sse(START, FINISH)))
    [e async for e in llm.stream_json(json.dumps(REQUEST))]
    event = only_event(gateway, sink)
    assert facts(event) == ("gpt-stream", 6, 2, "partial", "estimated", "success")
    assert event["time_to_first_token_source"] == event["duration_source"] == "boundary"
    assert event["time_to_first_token_ms"] <= event["duration_ms"]
    assert gateway.spent("group:eng") == 8


@pytest.mark.asyncio
@pytest.mark.parametrize("usage_first", [True, False])
async def test_a_stream_that_fails_midway(sink, server, gateway, llm, usage_first):
    sent = sse(START, USAGE, done=False) if usage_first else sse(START, done=False)
    server.enqueue(Stream(sent + sse(FINISH), drop_after=len(sent)))
    with pytest.raises(kg.KorvelProviderError):
        [e async for e in llm.stream_json(json.dumps(REQUEST))]
    event = only_event(gateway, sink)
    if usage_first:
        assert facts(event) == ("gpt-stream", 7, 5, "partial", "provider_reported", "error")
    else:
        # Output arrived without usage: the byte-derived floor, not zero.
        assert facts(event) == ("gpt-stream", 6, 2, "partial", "estimated", "error")


@pytest.mark.asyncio
@pytest.mark.parametrize("fails", [False, True])
async def test_a_stream_read_after_it_has_arrived(sink, server, gateway, llm, fails):
    # Far more events than the channel holds, all arrived before the first is
    # asked for: past the first channelful the consumer decodes them itself.
    # Order, the end and the metered usage are those of any other stream.
    deltas = sse(START, *[{"choices": [{"index": 0, "delta": {"content": f"{i},"}}]} for i in range(300)],
                 done=False)
    server.enqueue(Stream(deltas + sse(FINISH, USAGE), drop_after=len(deltas) if fails else None))
    it = llm.stream_json(json.dumps(REQUEST))
    await asyncio.sleep(0.3)
    text = []
    with pytest.raises(kg.KorvelProviderError) if fails else contextlib.nullcontext():
        async for e in it:
            text.append(json.loads(e).get("delta", ""))
    assert "".join(text) == "abcdefgh" + "".join(f"{i}," for i in range(300))
    event = only_event(gateway, sink)
    if fails:
        output = 8 + sum(len(f"{i},") for i in range(300))
        assert facts(event) == ("gpt-stream", 6, (output + 3) // 4, "partial", "estimated", "error")
    else:
        assert facts(event) == ("gpt-stream", 7, 5, "final", "provider_reported", "success")


@pytest.mark.asyncio
@pytest.mark.parametrize("stream", [False, True])
async def test_a_failed_call_meters_nothing_billable(sink, server, gateway, llm, stream):
    server.enqueue(Reply({"error": {"message": "no"}}, status=400, headers={"x-request-id": "req-400"}))
    with pytest.raises(kg.KorvelProviderError) as info:
        if stream:
            [e async for e in llm.stream_json(json.dumps(REQUEST))]
        else:
            await llm.complete_json(json.dumps(REQUEST))
    event = only_event(gateway, sink)
    assert facts(event) == ("gpt-req", 0, 0, "unavailable", "provider_reported", "error")
    assert event["upstream_request_id"] == json.loads(str(info.value)).get("request_id") == "req-400"
    assert event["duration_source"] == "boundary"
    assert gateway.spent("group:eng") == 0


@pytest.mark.asyncio
async def test_a_cancelled_call_meters_as_cancelled(sink, server, gateway, llm):
    server.enqueue(Reply(COMPLETION, delay=5))
    task = asyncio.ensure_future(llm.complete_json(json.dumps(REQUEST)))
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.to_thread(server.wait_for, lambda _: len(gateway.events()) == 1)
    event = only_event(gateway, sink)
    assert facts(event) == ("gpt-req", 0, 0, "unavailable", "provider_reported", "cancelled")


@pytest.mark.asyncio
@pytest.mark.parametrize("usage_first", [True, False])
async def test_a_dropped_stream_meters_as_cancelled(sink, server, gateway, llm, usage_first):
    pieces = sse(START, USAGE, FINISH) if usage_first else sse(START, FINISH)
    server.enqueue(Stream(pieces, stall_after=2 if usage_first else 1))
    it = llm.stream_json(json.dumps(REQUEST))
    await it.__anext__()
    if usage_first:
        while json.loads(await it.__anext__())["event"] != "usage":
            pass
    del it
    gc.collect()
    assert await asyncio.to_thread(server.wait_for, lambda _: len(gateway.events()) == 1)
    event = only_event(gateway, sink)
    if usage_first:
        assert facts(event) == ("gpt-stream", 7, 5, "partial", "provider_reported", "cancelled")
    else:
        assert facts(event) == ("gpt-stream", 6, 2, "partial", "estimated", "cancelled")


def test_metered_checks_its_arguments_when_called(server, gateway):
    handle = kg.ProviderRuntime().openai_compat("openai", server.url + "/v1/", "sk-test")
    with pytest.raises(KeyError, match="vk_nobody"):
        handle.metered(gateway, "vk_nobody")
    with pytest.raises(TypeError, match="Gateway"):
        handle.metered(object(), "vk_alice")
    metered = handle.metered(gateway, "vk_alice")
    assert (metered.provider, metered.virtual_key, handle.virtual_key) == ("openai", "vk_alice", None)


@pytest.mark.asyncio
async def test_metered_handles_outlive_their_gateway_object(sink, server, gateway, llm):
    server.enqueue(Reply(COMPLETION))
    del gateway
    gc.collect()
    await llm.complete_json(json.dumps(REQUEST))
    assert len(sink.read_text().splitlines()) == 1


# --- meter_response -------------------------------------------------------

FULL_USAGE = {
    "tokens_in": 100, "tokens_out": 40, "cache_creation_tokens": 5, "cache_read_tokens": 30,
    "reasoning_tokens": 12, "reasoning_included": False, "completeness": "partial", "basis": "estimated",
    "attempts": 3, "outcome": "error", "upstream_request_id": "req-abc", "duration_ms": 900,
    "duration_source": "boundary", "time_to_first_token_ms": 150, "time_to_first_token_source": "origin",
}


@pytest.mark.parametrize("form", ["dict", "text", "usage_event"])
def test_meter_response_keeps_every_field(sink, gateway, form):
    response = {"schema_version": "1", "model": "claude-x", "output": {}, "usage": FULL_USAGE}
    if form == "usage_event":
        doc = {"event": "usage", "usage": FULL_USAGE}
        returned = gateway.meter_response("vk_alice", "anthropic", json.dumps(doc), model="claude-x")
    else:
        doc = response if form == "dict" else json.dumps(response)
        returned = gateway.meter_response("vk_alice", "anthropic", doc, session_id="s", route="r")
    event = only_event(gateway, sink)
    assert returned == gateway.events()[0]
    expected = {
        "model": "claude-x", "provider": "anthropic", "tokens_in": 100, "tokens_out": 40,
        "cache_creation_tokens": 5, "cache_read_tokens": 30, "reasoning_tokens": 12,
        "reasoning_included": False, "usage_completeness": "partial", "usage_basis": "estimated",
        "attempts": 3, "outcome": "error", "upstream_request_id": "req-abc", "duration_ms": 900,
        "duration_source": "boundary", "time_to_first_token_ms": 150, "time_to_first_token_source": "origin",
    }
    assert {k: event[k] for k in expected} == expected
    assert gateway.spent("group:eng") == 100 + 5 + 30 + 40 + 12


def published_defaults() -> dict:
    """The defaults the published UsageV2 document gives its fields."""
    schema = json.loads(kg.chat_contract_schema_json("usage.v2"))
    assert schema["title"] == "UsageV2"
    return {name: field["default"] for name, field in schema["properties"].items() if "default" in field}


@pytest.mark.parametrize("form", ["response", "usage_event"])
def test_meter_response_takes_the_published_defaults(sink, gateway, form):
    defaults = published_defaults()
    assert set(defaults) == {"completeness", "basis", "attempts"}
    usage = {"tokens_in": 3, "tokens_out": 4}
    if form == "response":
        gateway.meter_response("vk_alice", "openai", {"model": "m", "usage": usage})
    else:
        gateway.meter_response("vk_alice", "openai", {"event": "usage", "usage": usage}, model="m")
    event = only_event(gateway, sink)
    assert facts(event) == ("m", 3, 4, defaults["completeness"], defaults["basis"], None)
    assert event["usage_completeness"] == "unavailable"
    assert event["attempts"] == defaults["attempts"] == 1


@pytest.mark.parametrize(
    "doc, kwargs, error, match",
    [
        ({"event": "usage", "usage": {"tokens_in": 1}}, {}, ValueError, "model="),
        ({"event": "text_delta", "delta": "x"}, {}, ValueError, "usage event"),
        ({"usage": {"tokens_in": 1}}, {}, ValueError, "model"),
        ({"model": "m"}, {}, ValueError, "usage"),
        ({"model": "m", "usage": {"tokens_in": -1}}, {}, ValueError, "tokens_in"),
        ({"model": "m", "usage": {"tokens_in": 1.5}}, {}, ValueError, "tokens_in"),
        ({"model": "m", "usage": {"completeness": "done"}}, {}, ValueError, "completeness"),
        ({"model": "m", "usage": {"attempts": 2**40}}, {}, ValueError, "attempts"),
        ("not json", {}, ValueError, "JSON"),
        ([1, 2], {}, TypeError, "str or dict"),
    ],
)
def test_meter_response_refuses_what_is_no_usage(sink, gateway, doc, kwargs, error, match):
    with pytest.raises(error, match=match):
        gateway.meter_response("vk_alice", "openai", doc, **kwargs)
    assert gateway.events() == [] and sink_lines(sink) == []


def test_meter_response_unknown_key(gateway):
    with pytest.raises(KeyError):
        gateway.meter_response("vk_nobody", "openai", {"model": "m", "usage": {}})
