"""Typed Anthropic Messages calls end to end against a local provider server,
and the official anthropic SDK decoding the same bytes."""

import json

import pytest

import korvel_gateway as kg
from support.calls import check_usage, collect, provider_error
from support.fake_provider import Reply, Stream
from support.families import ANTHROPIC
from support.streams import cut_every, cuttings, joined, sse_event

KEY = "sk-ant-secret-key"
USER = {"role": "user", "content": "Hi"}
REQUEST = {"model": "claude-test", "max_output_tokens": 256, "messages": [USER]}

ANSWER = {
    "id": "msg_01",
    "type": "message",
    "role": "assistant",
    "model": "claude-test-2025",
    "content": [
        {"type": "thinking", "thinking": "The user greets.", "signature": "c2ln"},
        {"type": "text", "text": "Hello"},
        {"type": "text", "text": ", wörld"},
        {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"unit": "c", "city": "Oslo"}},
    ],
    "stop_reason": "tool_use",
    "stop_sequence": None,
    "usage": {"input_tokens": 40, "cache_creation_input_tokens": 12, "cache_read_input_tokens": 2048,
              "output_tokens": 31},
}


def handle(server, family=None, key=KEY, **kw):
    return ANTHROPIC.handle(server, key, hook=family, **kw)


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


# ---- Requests -------------------------------------------------------------------

REQUEST_CASES = [
    pytest.param(
        {"messages": [{"role": "system", "content": "Be brief."},
                      {"role": "developer", "content": [{"type": "text", "text": "A"}, {"type": "text", "text": "B"}]},
                      USER],
         "extensions": {"anthropic": {"system": [{}, {"cache_control": {"type": "ephemeral"}}], "top_k": 3}}},
        {"system": [{"type": "text", "text": "Be brief."},
                    {"type": "text", "text": "A\nB", "cache_control": {"type": "ephemeral"}}],
         "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}], "top_k": 3},
        id="system-blocks-and-cache-control"),
    pytest.param(
        {"messages": [USER,
                      {"role": "assistant", "content": "Checking.", "tool_calls": [
                          {"id": "toolu_1", "name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"},
                          {"id": "toolu_2", "name": "get_time", "arguments": "{}"}]},
                      {"role": "tool", "tool_call_id": "toolu_1", "content": "4 °C"},
                      {"role": "tool", "tool_call_id": "toolu_2", "content": [{"type": "text", "text": "noon"}]}]},
        {"messages": [
            {"role": "user", "content": [{"type": "text", "text": "Hi"}]},
            {"role": "assistant", "content": [
                {"type": "text", "text": "Checking."},
                {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"city": "Oslo"}},
                {"type": "tool_use", "id": "toolu_2", "name": "get_time", "input": {}}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1",
                                          "content": [{"type": "text", "text": "4 °C"}]}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_2",
                                          "content": [{"type": "text", "text": "noon"}]}]}]},
        id="tool-results-fold-into-user-turns"),
    pytest.param(
        {"messages": [{"role": "user", "content": [
            {"type": "text", "text": "What is this?"},
            {"type": "image_url", "image_url": "data:image/jpeg;base64,/9j/4AAQ", "detail": "high"},
            {"type": "image_url", "image_url": "https://img.test/cat.png"}]}]},
        {"messages": [{"role": "user", "content": [
            {"type": "text", "text": "What is this?"},
            {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "/9j/4AAQ"}},
            {"type": "image", "source": {"type": "url", "url": "https://img.test/cat.png"}}]}]},
        id="images-as-base64-or-url"),
    pytest.param(
        {"messages": [USER],
         "tools": [{"name": "get_weather", "description": "Weather by city",
                    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}},
                   {"name": "get_time", "parameters": {"type": "object"}}],
         "tool_choice": {"name": "get_weather"}, "temperature": 0.25, "stop": ["\n\nHuman:"], "seed": 7,
         "extensions": {"anthropic": {"tools": [{"name": "get_time", "cache_control": {"type": "ephemeral"}}]}}},
        {"messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
         "tools": [{"name": "get_weather", "description": "Weather by city",
                    "input_schema": {"type": "object", "properties": {"city": {"type": "string"}}}},
                   {"name": "get_time", "description": None, "input_schema": {"type": "object"},
                    "cache_control": {"type": "ephemeral"}}],
         "tool_choice": {"type": "tool", "name": "get_weather"}, "temperature": 0.25,
         "stop_sequences": ["\n\nHuman:"]},
        id="tools-and-tool-choice"),
    pytest.param(
        {"messages": [USER], "tools": [{"name": "f", "parameters": {}}], "tool_choice": "none",
         "thinking": {"enabled": True, "budget_tokens": 1024}},
        {"messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
         "thinking": {"type": "enabled", "budget_tokens": 1024}},
        id="thinking-enabled-and-tool-choice-none"),
    pytest.param(
        {"messages": [USER], "tool_choice": "required", "thinking": {"enabled": False},
         "extensions": {"anthropic": {"thinking": {"type": "enabled", "budget_tokens": 2000}}}},
        {"messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
         "tool_choice": {"type": "any"}},
        id="thinking-disabled-removes-native"),
]


@pytest.mark.parametrize("members, expected", REQUEST_CASES)
@pytest.mark.asyncio
async def test_request_bodies(server, members, expected):
    server.enqueue(Reply(ANSWER))
    await handle(server).complete_json(json.dumps({"model": "claude-test", "max_output_tokens": 256} | members))
    [req] = server.requests
    body = {"model": "claude-test", "max_tokens": 256, "stream": False} | expected
    assert req.json() == body
    assert req.body == compact(body)


@pytest.mark.asyncio
async def test_headers_and_credentials(server):
    server.enqueue(Reply(ANSWER), Reply(ANSWER))
    p = handle(server, headers_json=json.dumps({"X-Team": "t", "x-api-key": "stolen", "Authorization": "Bearer x",
                                                "anthropic-version": "1999-01-01"}))
    assert p.provider == "anthropic"
    await p.complete_json(json.dumps(REQUEST), wire_headers_json=json.dumps(
        {"anthropic-beta": "prompt-caching-2024-07-31", "X-Api-Key": "wire", "anthropic-version": "2000-01-01"}))
    await handle(server, family="anthropic_bearer", key="oauth-token").complete_json(json.dumps(REQUEST))
    keyed, bearer = server.requests
    assert (keyed.method, keyed.path) == ("POST", "/v1/messages")
    assert keyed.headers["x-api-key"] == [KEY]
    assert keyed.headers["anthropic-version"] == ["2023-06-01"]
    assert keyed.header("authorization") is None
    assert keyed.header("content-type") == "application/json"
    assert (keyed.header("x-team"), keyed.header("anthropic-beta")) == ("t", "prompt-caching-2024-07-31")
    assert bearer.header("authorization") == "Bearer oauth-token"
    assert bearer.header("x-api-key") is None
    assert bearer.header("anthropic-version") == "2023-06-01"


# ---- Answers --------------------------------------------------------------------

@pytest.mark.asyncio
async def test_answer_becomes_a_chat_response(server):
    server.enqueue(Reply(ANSWER, headers={"anthropic-request-id": "req_1"}), Reply(ANSWER))
    p = handle(server)
    response = json.loads(await p.complete_json(json.dumps(REQUEST)))
    duration = response["usage"].pop("duration_ms")
    assert isinstance(duration, int) and duration >= 0
    assert response == {
        "schema_version": "1",
        "id": "msg_01",
        "model": "claude-test-2025",
        "output": {"content": "Hello, wörld",
                   "tool_calls": [{"id": "toolu_1", "name": "get_weather",
                                   "arguments": "{\"city\":\"Oslo\",\"unit\":\"c\"}"}]},
        "finish_reason": "tool_calls",
        "usage": {"tokens_in": 40, "tokens_out": 31, "cache_creation_tokens": 12, "cache_read_tokens": 2048,
                  "reasoning_included": True, "completeness": "final", "basis": "provider_reported",
                  "attempts": 1, "outcome": "success", "duration_source": "boundary"},
        "extensions": {"anthropic": ANSWER, "reasoning": "The user greets."},
    }
    lean = json.loads(await p.complete_json(json.dumps(REQUEST | {"include_native_response": False})))
    assert lean["extensions"] == {"reasoning": "The user greets."}


@pytest.mark.asyncio
async def test_answer_agrees_with_the_sdk(server):
    anthropic = pytest.importorskip("anthropic")
    server.enqueue(Reply(ANSWER), Reply(ANSWER))
    ours = json.loads(await handle(server).complete_json(json.dumps(REQUEST)))
    client = anthropic.AsyncAnthropic(base_url=server.url, api_key=KEY, max_retries=0)
    try:
        theirs = await client.messages.create(model="claude-test", max_tokens=256, messages=[
            {"role": "user", "content": [{"type": "text", "text": "Hi"}]}])
    finally:
        await client.close()
    assert ours["output"]["content"] == "".join(b.text for b in theirs.content if b.type == "text")
    assert [(c["name"], json.loads(c["arguments"])) for c in ours["output"]["tool_calls"]] == [
        (b.name, b.input) for b in theirs.content if b.type == "tool_use"]
    u = ours["usage"]
    assert (u["tokens_in"], u["tokens_out"], u["cache_creation_tokens"], u["cache_read_tokens"]) == (
        theirs.usage.input_tokens, theirs.usage.output_tokens, theirs.usage.cache_creation_input_tokens,
        theirs.usage.cache_read_input_tokens)
    # Both sent the same body, save the stream switch only we write.
    ours_sent, theirs_sent = (r.json() for r in server.requests)
    assert ours_sent.pop("stream") is False
    assert ours_sent == theirs_sent


# ---- Failures -------------------------------------------------------------------

@pytest.mark.parametrize(
    "request_doc, message",
    [
        pytest.param({"model": "claude-test", "messages": [USER]}, "Anthropic requires max_output_tokens",
                     id="no-max-output-tokens"),
        pytest.param(REQUEST | {"messages": [{"role": "function", "name": "f", "content": "r"}]},
                     "Anthropic Messages does not support legacy function-role results; use tool", id="function"),
        pytest.param(REQUEST | {"messages": [{"role": "system", "content": [
            {"type": "image_url", "image_url": "https://x.test/a.png"}]}]},
                     "Anthropic system/developer messages support text parts only", id="system-image"),
        pytest.param(REQUEST | {"messages": [{"role": "user", "content": [
            {"type": "input_audio", "data": "UklG", "format": "wav"}]}]},
                     "Anthropic codec does not support audio/file content parts yet", id="audio"),
        pytest.param(REQUEST | {"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": "data:image/png,AAAA"}]}]},
                     "invalid base64 image data URL", id="data-url-without-base64"),
        pytest.param(REQUEST | {"messages": [{"role": "assistant", "tool_calls": [
            {"id": "toolu_9", "name": "f", "arguments": ""}]}]},
                     "tool call toolu_9 arguments are not valid JSON: ", id="empty-arguments"),
    ],
)
@pytest.mark.asyncio
async def test_unencodable_requests_fail_before_sending(server, request_doc, message):
    p = handle(server)
    for streamed in (False, True):
        with pytest.raises(kg.KorvelProviderError) as info:
            if streamed:
                it = p.stream_json(json.dumps(request_doc))
                await it.__anext__()
            else:
                await p.complete_json(json.dumps(request_doc))
        err = provider_error(info)
        assert (err["code"], err["http_status"], err["retryable"]) == ("invalid_request", 400, False)
        assert err["message"].startswith("invalid request: " + message)
    assert server.requests == []


# ---- Streams --------------------------------------------------------------------

def sse_pieces(events, line_end="\n"):
    """One piece per event, as Messages writes them: an event line, a data line."""
    return [sse_event(e, named=True, line_end=line_end) for e in events]


def message_start(usage, msg_id="msg_s1", model="claude-test-2025"):
    return {"type": "message_start", "message": {
        "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": usage}}


def block_start(index, block):
    return {"type": "content_block_start", "index": index, "content_block": block}


def delta(index, kind, **fields):
    return {"type": "content_block_delta", "index": index, "delta": {"type": kind} | fields}


def block_stop(index):
    return {"type": "content_block_stop", "index": index}


def message_delta(stop_reason, usage):
    return {"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None}, "usage": usage}


START_USAGE = {"input_tokens": 472, "cache_creation_input_tokens": 100, "cache_read_input_tokens": 2048,
               "output_tokens": 1}
FULL_STREAM = [
    message_start(START_USAGE),
    block_start(0, {"type": "thinking", "thinking": "", "signature": ""}),
    delta(0, "thinking_delta", thinking="Weather, "),
    delta(0, "thinking_delta", thinking="so call the tool."),
    delta(0, "signature_delta", signature="RXVn"),
    block_stop(0),
    block_start(1, {"type": "text", "text": ""}),
    delta(1, "text_delta", text="Okay, "),
    {"type": "ping"},
    delta(1, "text_delta", text="checking Zürich ☁️ 👀"),
    block_stop(1),
    block_start(2, {"type": "tool_use", "id": "toolu_A", "name": "get_weather", "input": {}}),
    delta(2, "input_json_delta", partial_json=""),
    delta(2, "input_json_delta", partial_json="{\"city\": \"Zür"),
    delta(2, "input_json_delta", partial_json="ich\", \"unit\": \"c\"}"),
    block_stop(2),
    block_start(3, {"type": "tool_use", "id": "toolu_B", "name": "get_time", "input": {}}),
    delta(3, "input_json_delta", partial_json="{}"),
    block_stop(3),
    message_delta("tool_use", {"output_tokens": 89}),
    {"type": "message_stop"},
]
FULL_EVENTS = [
    {"event": "response_start", "id": "msg_s1", "model": "claude-test-2025"},
    {"event": "reasoning_delta", "delta": "Weather, "},
    {"event": "reasoning_delta", "delta": "so call the tool."},
    {"event": "text_delta", "delta": "Okay, "},
    {"event": "text_delta", "delta": "checking Zürich ☁️ 👀"},
    {"event": "tool_call_start", "index": 2, "id": "toolu_A", "name": "get_weather"},
    {"event": "tool_call_arguments_delta", "index": 2, "delta": ""},
    {"event": "tool_call_arguments_delta", "index": 2, "delta": "{\"city\": \"Zür"},
    {"event": "tool_call_arguments_delta", "index": 2, "delta": "ich\", \"unit\": \"c\"}"},
    {"event": "tool_call_end", "index": 2},
    {"event": "tool_call_start", "index": 3, "id": "toolu_B", "name": "get_time"},
    {"event": "tool_call_arguments_delta", "index": 3, "delta": "{}"},
    {"event": "tool_call_end", "index": 3},
    {"event": "finish", "reason": "tool_calls"},
]
FULL_TOTALS = (472, 89, 100, 2048)


def recut(pieces, sizes):
    """The same bytes, cut into pieces of the given sizes in turn."""
    return cut_every(joined(pieces), sizes)


def split_usage(events):
    content = [e for e in events if e["event"] != "usage"]
    usage = [e["usage"] for e in events if e["event"] == "usage"]
    return content, usage


@pytest.mark.parametrize(
    "pieces",
    [
        *cuttings(sse_pieces(FULL_STREAM)),
        pytest.param(sse_pieces(FULL_STREAM, "\r\n"), id="crlf"),
        # Cuts inside "data:" and inside characters of several bytes.
        pytest.param(recut(sse_pieces(FULL_STREAM), [17, 2, 40, 3, 61, 1]), id="inside-prefixes-and-characters"),
    ],
)
@pytest.mark.asyncio
async def test_stream_events_at_awkward_cuts(server, pieces):
    server.enqueue(Stream(pieces))
    events = await collect(handle(server).stream_json(json.dumps(REQUEST)))
    assert server.requests[0].json()["stream"] is True
    content, usage = split_usage(events)
    assert content == FULL_EVENTS
    assert events[-1]["event"] == "usage"
    check_usage(usage, FULL_TOTALS)
    assert usage[-1]["time_to_first_token_source"] == "boundary"


@pytest.mark.asyncio
async def test_partial_usage_grows_to_the_final(server):
    # Pauses between the pieces make each arrive on its own: the running
    # totals change twice, so two partial events precede the final one.
    pieces = sse_pieces([message_start(START_USAGE), delta(0, "text_delta", text="a"), {"type": "ping"},
                         message_delta("end_turn", {"output_tokens": 5}), {"type": "message_stop"}])
    server.enqueue(Stream(pieces, gap=0.05))
    events = await collect(handle(server).stream_json(json.dumps(REQUEST)))
    content, usage = split_usage(events)
    assert [e["event"] for e in content] == ["response_start", "text_delta", "finish"]
    assert [(u["completeness"], u["tokens_in"], u["tokens_out"]) for u in usage] == [
        ("partial", 472, 0), ("partial", 472, 5), ("final", 472, 5)]
    check_usage(usage, (472, 5, 100, 2048))


@pytest.mark.parametrize(
    "error_event, message",
    [
        pytest.param({"type": "error", "error": {"type": "api_error"}}, "Anthropic stream error", id="no-message"),
        pytest.param({"type": "message_delta", "error": {"message": "cut short"}}, "cut short",
                     id="event-holding-an-error"),
    ],
)
@pytest.mark.asyncio
async def test_error_inside_the_stream_ends_it_with_a_transport_error(server, error_event, message):
    pieces = sse_pieces([message_start(START_USAGE), delta(0, "text_delta", text="par"), error_event,
                         delta(0, "text_delta", text="never"), message_delta("end_turn", {"output_tokens": 3})])
    server.enqueue(Stream(pieces))
    it = handle(server).stream_json(json.dumps(REQUEST))
    seen = []
    with pytest.raises(kg.KorvelProviderError) as info:
        async for event in it:
            seen.append(json.loads(event))
    err = provider_error(info)
    assert (err["code"], err["message"], err["retryable"]) == ("transport_error", f"transport error: {message}", True)
    assert [e["event"] for e in seen if e["event"] != "usage"] == ["response_start", "text_delta"]
    assert all("outcome" not in e["usage"] for e in seen if e["event"] == "usage"), "never a success"
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


# ---- The SDK decoding the same bytes --------------------------------------------

TEXT_ONLY = [
    message_start({"input_tokens": 12, "output_tokens": 1}),
    block_start(0, {"type": "text", "text": ""}),
    *[delta(0, "text_delta", text=piece) for piece in ("Hel", "lo", ", ", "wörld", "!")],
    block_stop(0),
    message_delta("end_turn", {"output_tokens": 6}),
    {"type": "message_stop"},
]
# Counts on message_delta are totals of the turn (server tools can grow the
# input after message_start); they replace the start's.
CUMULATIVE = [
    message_start({"input_tokens": 30, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 500,
                   "output_tokens": 1}),
    block_start(0, {"type": "tool_use", "id": "toolu_Z", "name": "lookup", "input": {}}),
    delta(0, "input_json_delta", partial_json="{\"q\": [1, 2"),
    delta(0, "input_json_delta", partial_json=", {\"deep\": null}]}"),
    block_stop(0),
    message_delta("tool_use", {"input_tokens": 95, "cache_creation_input_tokens": 40,
                               "cache_read_input_tokens": 500, "output_tokens": 22}),
    {"type": "message_stop"},
]


@pytest.mark.parametrize("stream_events", [pytest.param(FULL_STREAM, id="thinking-text-tools-cache"),
                                           pytest.param(TEXT_ONLY, id="text"),
                                           pytest.param(CUMULATIVE, id="cumulative-delta-usage")])
@pytest.mark.parametrize("sizes", [pytest.param(None, id="per-event"), pytest.param([7, 1, 13], id="odd-cuts")])
@pytest.mark.asyncio
async def test_stream_agrees_with_the_sdk(server, stream_events, sizes):
    anthropic = pytest.importorskip("anthropic")
    pieces = sse_pieces(stream_events)
    if sizes:
        pieces = recut(pieces, sizes)
    server.enqueue(Stream(pieces), Stream(pieces))

    events = await collect(handle(server).stream_json(json.dumps(REQUEST)))
    text = "".join(e["delta"] for e in events if e["event"] == "text_delta")
    thinking = "".join(e["delta"] for e in events if e["event"] == "reasoning_delta")
    calls = {e["index"]: [e["id"], e["name"], ""] for e in events if e["event"] == "tool_call_start"}
    for e in events:
        if e["event"] == "tool_call_arguments_delta":
            calls[e["index"]][2] += e["delta"]
    final = events[-1]["usage"]
    assert final["completeness"] == "final"

    client = anthropic.AsyncAnthropic(base_url=server.url, api_key=KEY, max_retries=0)
    try:
        async with client.messages.stream(model="claude-test", max_tokens=256, messages=[USER]) as stream:
            async for _ in stream:
                pass
            message = await stream.get_final_message()
    finally:
        await client.close()

    assert text == "".join(b.text for b in message.content if b.type == "text")
    assert thinking == "".join(b.thinking for b in message.content if b.type == "thinking")
    assert [(i, n, json.loads(a)) for i, n, a in calls.values()] == [
        (b.id, b.name, b.input) for b in message.content if b.type == "tool_use"]
    u = message.usage
    assert (final["tokens_in"], final["tokens_out"], final["cache_creation_tokens"], final["cache_read_tokens"]) == (
        u.input_tokens, u.output_tokens, u.cache_creation_input_tokens or 0, u.cache_read_input_tokens or 0)
    finish = [e["reason"] for e in events if e["event"] == "finish"]
    assert finish == [{"end_turn": "stop", "tool_use": "tool_calls"}[message.stop_reason]]
