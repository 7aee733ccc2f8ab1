"""Typed Cohere v2 chat calls end to end against a local provider server, and
the official cohere SDK decoding the same bytes as a point of comparison."""

import json

import pytest
import pytest_asyncio

import korvel_gateway as kg
from support.calls import collect, provider_error, without_latency
from support.fake_provider import Reply, Stream
from support.families import COHERE
from support.streams import cut_every, joined, sse_event

KEY = "co-secret-key"
REQUEST = {"model": "command-a-03-2025", "messages": [{"role": "user", "content": "Hi"}]}
ANSWER = {
    "id": "c8f1",
    "finish_reason": "COMPLETE",
    "message": {"role": "assistant", "content": [{"type": "text", "text": "Hello"}, {"type": "text", "text": "!"}]},
    "usage": {"billed_units": {"input_tokens": 5, "output_tokens": 2}, "tokens": {"input_tokens": 71, "output_tokens": 2}},
}


def cohere(server, key=KEY, **kw):
    return COHERE.handle(server, key, **kw)


# ---- Requests ----------------------------------------------------------------

@pytest.mark.parametrize(
    "request_doc, body",
    [
        pytest.param(REQUEST, {"model": "command-a-03-2025", "stream": False,
                               "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]},
                     id="text"),
        pytest.param(
            {"model": "m", "messages": [
                {"role": "developer", "content": "Be brief.", "name": "d"},
                {"role": "user", "content": [{"type": "text", "text": "What is this?"},
                                             {"type": "image_url", "image_url": "data:image/png;base64,AA"}]},
                {"role": "assistant", "refusal": "Not that.",
                 "tool_calls": [{"id": "t1", "name": "look", "arguments": "{\"q\":1}"}]},
                {"role": "tool", "tool_call_id": "t1", "content": "a cat"}],
             "tools": [{"name": "look", "description": "Looks.", "parameters": {"type": "object"}, "strict": True}],
             "tool_choice": "required", "temperature": 0.3, "max_output_tokens": 64, "stop": ["END"], "seed": 9,
             "response_format": {"type": "json_object"}, "reasoning_effort": "high",
             "thinking": {"enabled": True}, "metadata": {"session_id": "s"},
             "extensions": {"cohere": {"safety_mode": "STRICT", "max_tokens": 1, "stream": True}}},
            {"model": "m", "stream": False, "safety_mode": "STRICT", "max_tokens": 64, "temperature": 0.3,
             "stop_sequences": ["END"], "seed": 9, "response_format": {"type": "json_object"},
             "tool_choice": "REQUIRED",
             "tools": [{"type": "function", "function": {"name": "look", "description": "Looks.",
                                                         "parameters": {"type": "object"}, "strict": True}}],
             "messages": [
                 {"role": "system", "content": [{"type": "text", "text": "Be brief."}]},
                 {"role": "user", "content": [{"type": "text", "text": "What is this?"},
                                              {"type": "image_url",
                                               "image_url": {"url": "data:image/png;base64,AA", "detail": None}}]},
                 {"role": "assistant", "content": [{"type": "text", "text": "Not that."}],
                  "tool_calls": [{"id": "t1", "type": "function",
                                  "function": {"name": "look", "arguments": "{\"q\":1}"}}]},
                 {"role": "tool", "tool_call_id": "t1", "content": [{"type": "text", "text": "a cat"}]}]},
            id="every-field"),
        pytest.param(REQUEST | {"tool_choice": {"name": "look"}},
                     {"model": "command-a-03-2025", "stream": False,
                      "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
                      "tool_choice": {"type": "function", "function": {"name": "look"}}},
                     id="named-tool"),
    ],
)
@pytest.mark.asyncio
async def test_request_bodies(server, request_doc, body):
    server.enqueue(Reply(ANSWER))
    await cohere(server).complete_json(json.dumps(request_doc))
    [req] = server.requests
    assert req.json() == body


@pytest.mark.asyncio
async def test_request_headers(server):
    server.enqueue(Reply(ANSWER), Stream([]))
    p = cohere(server, headers_json='{"X-Client-Name":"base","x-over":"base","Authorization":"Bearer stolen"}')
    assert p.provider == "cohere"
    wire = '{"x-over":"call","authorization":"Bearer wire","content-type":"text/plain","host":"evil"}'
    await p.complete_json(json.dumps(REQUEST), wire_headers_json=wire)
    async for _ in p.stream_json(json.dumps(REQUEST), wire_headers_json=wire):
        pass
    for req in server.requests:
        assert (req.method, req.path) == ("POST", "/v2/chat")
        assert req.header("authorization") == f"Bearer {KEY}"
        assert req.header("content-type") == "application/json"
        assert (req.header("x-client-name"), req.header("x-over")) == ("base", "call")
        assert req.header("host").startswith("127.0.0.1:")
    assert [r.json()["stream"] for r in server.requests] == [False, True]


@pytest.mark.asyncio
async def test_empty_key_still_sends_the_bearer_scheme(server):
    server.enqueue(Reply(ANSWER))
    await cohere(server, key="").complete_json(json.dumps(REQUEST))
    assert server.requests[0].header("authorization") == "Bearer"  # the empty token, trailing space trimmed


@pytest.mark.parametrize(
    "request_doc, message",
    [
        pytest.param(REQUEST | {"messages": [{"role": "function", "name": "f", "content": "r"}]},
                     "invalid request: Cohere v2 does not support legacy function-role messages; use tool",
                     id="function-role"),
        pytest.param(REQUEST | {"messages": [{"role": "user", "content": [
            {"type": "input_audio", "data": "AA", "format": "wav"}]}]},
                     "invalid request: Cohere codec does not support audio/file parts", id="audio"),
        pytest.param(REQUEST | {"messages": [{"role": "user", "content": [{"type": "file", "file_id": "f"}]}]},
                     "invalid request: Cohere codec does not support audio/file parts", id="file"),
    ],
)
@pytest.mark.asyncio
async def test_unsupported_requests_are_refused_before_sending(server, request_doc, message):
    p = cohere(server)
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(json.dumps(request_doc))
    err = provider_error(info)
    assert (err["code"], err["message"], err["http_status"], err["provider"]) == (
        "invalid_request", message, 400, "cohere")
    with pytest.raises(kg.KorvelProviderError) as info:
        async for _ in p.stream_json(json.dumps(request_doc)):
            pass
    assert provider_error(info)["message"] == message
    assert server.requests == []


# ---- Answers -----------------------------------------------------------------

USAGE_5_2 = {"tokens_in": 5, "tokens_out": 2, "cache_creation_tokens": 0, "cache_read_tokens": 0,
             "reasoning_included": True, "completeness": "final", "basis": "provider_reported", "attempts": 1,
             "outcome": "success", "duration_source": "boundary"}


@pytest.mark.parametrize(
    "answer, response",
    [
        pytest.param(ANSWER, {"schema_version": "1", "id": "c8f1", "model": "command-a-03-2025",
                              "output": {"content": "Hello!"}, "finish_reason": "stop", "usage": USAGE_5_2},
                     id="text"),
        pytest.param(
            ANSWER | {"id": "c8f2", "finish_reason": "TOOL_CALL", "message": {
                "role": "assistant", "tool_plan": "I will look.",
                "tool_calls": [{"id": "look_1", "type": "function",
                                "function": {"name": "look", "arguments": "{\"q\": \"cat\"}"}},
                               {"id": "broken", "type": "function", "function": {"name": "look"}}]}},
            {"schema_version": "1", "id": "c8f2", "model": "command-a-03-2025",
             "output": {"tool_calls": [{"id": "look_1", "name": "look", "arguments": "{\"q\": \"cat\"}"}]},
             "finish_reason": "tool_calls", "usage": USAGE_5_2},
            id="tool-calls"),
        pytest.param(
            {"id": "c8f3", "finish_reason": "MAX_TOKENS", "message": {"content": []},
             "usage": {"tokens": {"input_tokens": 8, "output_tokens": 1}}},
            {"schema_version": "1", "id": "c8f3", "model": "command-a-03-2025", "output": {},
             "finish_reason": "length", "usage": USAGE_5_2 | {"tokens_in": 8, "tokens_out": 1}},
            id="no-content-and-raw-tokens"),
    ],
)
@pytest.mark.asyncio
async def test_answers(server, answer, response):
    server.enqueue(Reply(answer), Reply(answer))
    p = cohere(server)
    got = json.loads(await p.complete_json(json.dumps(REQUEST)))
    assert got.pop("extensions") == {"cohere": answer}
    got["usage"] = without_latency(got["usage"])
    assert got == response
    lean = json.loads(await p.complete_json(json.dumps(REQUEST | {"include_native_response": False})))
    assert "extensions" not in lean


@pytest.mark.parametrize(
    "reply, retryable, status, message",
    [
        pytest.param(Reply({"message": "model not found"}, status=404, headers={"x-request-id": "req-4"}), False,
                     404, 'upstream status 404: {"message": "model not found"} [request-id: req-4]',
                     id="x-request-id"),
        pytest.param(Reply("overloaded", status=503, headers={"request-id": "req-5"}), True, 503,
                     "upstream status 503: overloaded [request-id: req-5]", id="request-id"),
    ],
)
@pytest.mark.asyncio
async def test_either_request_id_header_names_the_failure(server, reply, retryable, status, message):
    server.enqueue(reply)
    with pytest.raises(kg.KorvelProviderError) as info:
        await cohere(server).complete_json(json.dumps(REQUEST))
    err = provider_error(info)
    assert (err["code"], err["retryable"], err["http_status"], err["message"], err["provider"]) == (
        "upstream_error", retryable, status, message, "cohere")
    assert KEY not in str(info.value)


# ---- Streams -----------------------------------------------------------------

def frame(*events: dict) -> bytes:
    """Cohere's framing: an event line naming the type, then the data line."""
    return joined(sse_event(e, named=True) for e in events)


def text_delta(text: str) -> dict:
    return {"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": text}}}}


def tool_start(index: int, call_id: str, name: str, arguments: str = "") -> dict:
    return {"type": "tool-call-start", "index": index, "delta": {"message": {"tool_calls": {
        "id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}}}}


def tool_delta(index: int, arguments: str) -> dict:
    return {"type": "tool-call-delta", "index": index,
            "delta": {"message": {"tool_calls": {"function": {"arguments": arguments}}}}}


def message_end(reason: str, billed_in: int, billed_out: int) -> dict:
    return {"type": "message-end", "delta": {"finish_reason": reason, "usage": {
        "billed_units": {"input_tokens": billed_in, "output_tokens": billed_out},
        "tokens": {"input_tokens": billed_in + 60, "output_tokens": billed_out}}}}


MESSAGE_START = {"id": "5d1c", "type": "message-start", "delta": {"message": {
    "role": "assistant", "content": [], "tool_plan": "", "tool_calls": [], "citations": []}}}

TEXT_STREAM = frame(
    MESSAGE_START,
    {"type": "content-start", "index": 0, "delta": {"message": {"content": {"type": "text", "text": ""}}}},
    text_delta("Grüß "), text_delta("dich — "), text_delta("日本語"), text_delta("!"),
    {"type": "content-end", "index": 0},
    message_end("COMPLETE", 11, 6))

TOOL_STREAM = frame(
    MESSAGE_START,
    {"type": "tool-plan-delta", "delta": {"message": {"tool_plan": "I will check both."}}},
    tool_start(0, "weather_1", "get_weather"), tool_delta(0, '{"city":'), tool_delta(0, ' "Zürich"}'),
    {"type": "tool-call-end", "index": 0},
    tool_start(1, "time_2", "get_time", '{"tz":'), tool_delta(1, ' "CET"}'),
    {"type": "tool-call-end", "index": 1},
    message_end("TOOL_CALL", 40, 25))

USAGE_EVENT = {"tokens_in": 11, "tokens_out": 6, "cache_creation_tokens": 0, "cache_read_tokens": 0,
               "reasoning_included": True, "completeness": "final", "basis": "provider_reported", "attempts": 1,
               "outcome": "success", "duration_source": "boundary", "time_to_first_token_source": "boundary"}


def pieces(data: bytes, step: int) -> list[bytes]:
    """The bytes cut every `step` bytes: inside the "data:" prefix, inside
    multi-byte characters, between a line and its blank line."""
    return cut_every(data, step)


@pytest.mark.parametrize("step", [1, 3, 7, 64, 100000])
@pytest.mark.asyncio
async def test_stream_split_anywhere_gives_the_same_events(server, step):
    server.enqueue(Stream(pieces(TEXT_STREAM, step)), Stream(pieces(TOOL_STREAM, step)))
    p = cohere(server)
    text = await collect(p.stream_json(json.dumps(REQUEST)))
    text[-1]["usage"] = without_latency(text[-1]["usage"])
    assert text == [
        {"event": "response_start", "id": "5d1c", "model": "command-a-03-2025"},
        {"event": "text_delta", "delta": "Grüß "}, {"event": "text_delta", "delta": "dich — "},
        {"event": "text_delta", "delta": "日本語"}, {"event": "text_delta", "delta": "!"},
        {"event": "finish", "reason": "stop"},
        {"event": "usage", "usage": USAGE_EVENT},
    ]
    tools = await collect(p.stream_json(json.dumps(REQUEST)))
    tools[-1]["usage"] = without_latency(tools[-1]["usage"])
    assert tools == [
        {"event": "response_start", "id": "5d1c", "model": "command-a-03-2025"},
        {"event": "tool_call_start", "index": 0, "id": "weather_1", "name": "get_weather"},
        {"event": "tool_call_arguments_delta", "index": 0, "delta": '{"city":'},
        {"event": "tool_call_arguments_delta", "index": 0, "delta": ' "Zürich"}'},
        {"event": "tool_call_end", "index": 0},
        {"event": "tool_call_start", "index": 1, "id": "time_2", "name": "get_time"},
        {"event": "tool_call_arguments_delta", "index": 1, "delta": '{"tz":'},
        {"event": "tool_call_arguments_delta", "index": 1, "delta": ' "CET"}'},
        {"event": "tool_call_end", "index": 1},
        {"event": "finish", "reason": "tool_calls"},
        {"event": "usage", "usage": USAGE_EVENT | {"tokens_in": 40, "tokens_out": 25}},
    ]


@pytest.mark.parametrize(
    "error_event, message",
    [
        pytest.param({"type": "message-end", "delta": {"finish_reason": "ERROR"}, "error": {"message": "cut"}},
                     "transport error: cut", id="event-holding-an-error"),
        pytest.param({"type": "error"}, "transport error: Cohere stream error", id="error-without-message"),
    ],
)
@pytest.mark.asyncio
async def test_an_error_inside_the_stream_fails_it(server, error_event, message):
    # The upstream reported the failure in the stream's bytes: the stream
    # ends with an error, never as a finished answer with its usage.
    server.enqueue(Stream([frame(MESSAGE_START, text_delta("Hel")), frame(error_event),
                           frame(text_delta("lo"), message_end("COMPLETE", 3, 2))]))
    it = cohere(server).stream_json(json.dumps(REQUEST))
    seen = []
    with pytest.raises(kg.KorvelProviderError) as info:
        async for event in it:
            seen.append(json.loads(event))
    assert [e["event"] for e in seen] == ["response_start", "text_delta"]
    err = provider_error(info)
    assert (err["code"], err["message"], err["retryable"], err["provider"]) == (
        "transport_error", message, True, "cohere")
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


@pytest.mark.parametrize("reason", ["ERROR", "TIMEOUT"])
@pytest.mark.asyncio
async def test_a_stream_finishing_in_failure_is_no_success(server, tmp_path, reason):
    # The upstream's own verdict: the generation failed. Its usage still
    # counts, with the outcome it had, in the stream and in the meter.
    server.enqueue(Stream([frame(MESSAGE_START, text_delta("Hel"), message_end(reason, 11, 6))]))
    gateway = kg.Gateway(sink_path=str(tmp_path / "usage.jsonl"))
    gateway.add_virtual_key("vk", subject="s")
    events = await collect(cohere(server).metered(gateway, "vk").stream_json(json.dumps(REQUEST)))
    assert [e["event"] for e in events] == ["response_start", "text_delta", "finish", "usage"]
    assert events[2]["reason"] == "unknown"
    usage = events[-1]["usage"]
    assert (usage["tokens_in"], usage["tokens_out"], usage["completeness"], usage["outcome"]) == (
        11, 6, "final", "error")
    [event] = gateway.events()
    assert (event["tokens_in"], event["tokens_out"], event["outcome"]) == (11, 6, "error")
    # An answer that says so is no success either.
    server.enqueue(Reply(ANSWER | {"finish_reason": reason}))
    response = json.loads(await cohere(server).complete_json(json.dumps(REQUEST)))
    assert (response["finish_reason"], response["usage"]["outcome"]) == ("unknown", "error")


# ---- The official SDK over the same bytes -------------------------------------

@pytest_asyncio.fixture
async def sdk_client(server):
    """The SDK's async v2 client on an HTTP client the test closes."""
    cohere_sdk = pytest.importorskip("cohere")
    import httpx

    async with httpx.AsyncClient() as http:
        yield cohere_sdk.AsyncClientV2(api_key=KEY, base_url=server.url, httpx_client=http)


async def ours_accumulated(server, stream_bytes: bytes, step: int):
    server.enqueue(Stream(pieces(stream_bytes, step)))
    text, tools, tokens = "", {}, None
    async for raw in cohere(server).stream_json(json.dumps(REQUEST)):
        e = json.loads(raw)
        if e["event"] == "text_delta":
            text += e["delta"]
        elif e["event"] == "tool_call_start":
            tools[e["index"]] = [e["id"], e["name"], ""]
        elif e["event"] == "tool_call_arguments_delta":
            tools[e["index"]][2] += e["delta"]
        elif e["event"] == "usage":
            tokens = (e["usage"]["tokens_in"], e["usage"]["tokens_out"])
    return text, tools, tokens


async def sdk_accumulated(server, client, stream_bytes: bytes, step: int):
    server.enqueue(Stream(pieces(stream_bytes, step)))
    text, tools, tokens = "", {}, None
    async for e in client.chat_stream(model=REQUEST["model"], messages=REQUEST["messages"]):
        if e.type == "content-delta":
            text += e.delta.message.content.text
        elif e.type == "tool-call-start":
            call = e.delta.message.tool_calls
            tools[e.index] = [call.id, call.function.name, call.function.arguments or ""]
        elif e.type == "tool-call-delta":
            tools[e.index][2] += e.delta.message.tool_calls.function.arguments
        elif e.type == "message-end":
            billed = e.delta.usage.billed_units
            tokens = (int(billed.input_tokens), int(billed.output_tokens))
    return text, tools, tokens


@pytest.mark.parametrize("stream_bytes", [TEXT_STREAM, TOOL_STREAM], ids=["text", "tools"])
@pytest.mark.parametrize("step", [5, 4096])
@pytest.mark.asyncio
async def test_sdk_stream_differential(server, sdk_client, stream_bytes, step):
    ours = await ours_accumulated(server, stream_bytes, step)
    theirs = await sdk_accumulated(server, sdk_client, stream_bytes, step)
    assert ours == theirs
    assert ours[0] or ours[1]  # the comparison saw something
    sdk_request = server.requests[-1]
    assert sdk_request.path == server.requests[0].path == "/v2/chat"
    assert sdk_request.json()["stream"] is True


@pytest.mark.asyncio
async def test_sdk_answer_differential(server, sdk_client):
    answer = ANSWER | {"finish_reason": "TOOL_CALL", "message": {
        "role": "assistant", "content": [{"type": "text", "text": "Checking "}, {"type": "text", "text": "now."}],
        "tool_calls": [{"id": "w1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"c\":1}"}}]}}
    server.enqueue(Reply(answer), Reply(answer))
    ours = json.loads(await cohere(server).complete_json(json.dumps(REQUEST)))
    theirs = await sdk_client.chat(model=REQUEST["model"], messages=REQUEST["messages"])
    assert ours["output"]["content"] == "".join(c.text for c in theirs.message.content)
    assert [(c["id"], c["name"], c["arguments"]) for c in ours["output"]["tool_calls"]] == [
        (c.id, c.function.name, c.function.arguments) for c in theirs.message.tool_calls]
    assert (ours["usage"]["tokens_in"], ours["usage"]["tokens_out"]) == (
        theirs.usage.billed_units.input_tokens, theirs.usage.billed_units.output_tokens)
