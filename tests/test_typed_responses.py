"""Typed OpenAI Responses calls, in the plain and the ChatGPT profile, end to
end against a local provider server."""

import json

import pytest

import korvel_gateway as kg
from support.calls import collect, provider_error, untimed, without_latency
from support.fake_provider import Reply, Stream
from support.families import RESPONSES
from support.streams import cut_at, cuttings

REQUEST = {
    "model": "gpt-5",
    "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}],
}
USER_HI = {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Hi"}]}
SYSTEM = {"type": "message", "role": "system", "content": [{"type": "input_text", "text": "Be brief."}]}
AGGREGATED = {"openai_responses": {"transport": "chatgpt_codex_stream_aggregate"}}


@pytest.fixture
def runtime():
    return kg.ProviderRuntime()


def plain(runtime, server, **kw):
    return RESPONSES.handle(server, "tok-secret", "acme", runtime, **kw)


def chatgpt(server, **kw):
    return kg._native._family_provider("chatgpt_responses", "chatgpt", server.url + "/backend-api/codex",
                                       "tok-secret", **kw)


def usage(tokens_in, tokens_out, cached=0, reasoning=None, attempts=1, outcome="success", included=True):
    u = {"tokens_in": tokens_in, "tokens_out": tokens_out, "cache_creation_tokens": 0, "cache_read_tokens": cached}
    if reasoning is not None:
        u["reasoning_tokens"] = reasoning
    if included is not None:
        u["reasoning_included"] = included
    return u | {"completeness": "final", "basis": "provider_reported", "attempts": attempts, "outcome": outcome}


def test_factory_signature_and_stub():
    import ast
    import pathlib

    assert kg.ProviderRuntime.openai_responses.__text_signature__ == (
        "($self, provider, base_url, bearer_token, timeout_secs=None, stream_idle_timeout_secs=None, "
        "max_retries=None, headers_json=None)")
    stub = ast.parse(pathlib.Path(kg.__file__).with_name("__init__.pyi").read_text())
    [runtime_stub] = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "ProviderRuntime"]
    [method] = [n for n in runtime_stub.body if isinstance(n, ast.FunctionDef) and n.name == "openai_responses"]
    assert [a.arg for a in method.args.args] == ["self", "provider", "base_url", "bearer_token", "timeout_secs",
                                                 "stream_idle_timeout_secs", "max_retries", "headers_json"]
    with pytest.raises(TypeError, match="bearer_token"):
        kg.ProviderRuntime().openai_responses("p", "http://x", None)
    with pytest.raises(OverflowError, match="max_retries"):
        kg.ProviderRuntime().openai_responses("p", "http://x", "t", max_retries=-1)


# ---- Plain profile: complete ---------------------------------------------------

ANSWER = {
    "id": "resp_1",
    "object": "response",
    "model": "gpt-5-2025",
    "status": "completed",
    "output": [
        {"type": "reasoning", "id": "rs_1", "summary": []},
        {"type": "message", "id": "msg_1", "role": "assistant",
         "content": [{"type": "output_text", "text": "Hello", "annotations": []},
                     {"type": "output_text", "text": " there"}]},
        {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "get_weather",
         "arguments": "{\"city\":\"Paris\"}", "status": "completed"},
    ],
    "usage": {"input_tokens": 30, "input_tokens_details": {"cached_tokens": 10}, "output_tokens": 12,
              "output_tokens_details": {"reasoning_tokens": 5}, "total_tokens": 42},
}


@pytest.mark.asyncio
async def test_complete_sends_the_body_and_decodes_the_answer(runtime, server):
    server.enqueue(Reply(ANSWER, headers={"x-request-id": "req-9"}))
    p = plain(runtime, server, headers_json='{"X-Team":"base","x-over":"base","Authorization":"Bearer stolen"}')
    assert p.provider == "acme"
    request = REQUEST | {
        "tools": [{"name": "get_weather", "parameters": {"type": "object"}}],
        "tool_choice": "auto", "temperature": 0.5, "max_output_tokens": 64, "reasoning_effort": "low",
        "response_format": {"type": "json_schema", "json_schema": {"name": "n", "schema": {}, "strict": True}},
        "extensions": {"openai_responses": {"store": False, "input_items": [{"type": "item_reference", "id": "x"}]}},
    }
    text = await p.complete_json(json.dumps(request), wire_headers_json='{"x-over":"call","host":"evil"}')
    [req] = server.requests
    assert (req.method, req.path) == ("POST", "/v1/responses")
    assert req.header("authorization") == "Bearer tok-secret"
    assert req.header("content-type") == "application/json"
    assert (req.header("x-team"), req.header("x-over")) == ("base", "call")
    assert req.header("host").startswith("127.0.0.1:")
    assert req.body == json.dumps({
        "input": [SYSTEM, USER_HI, {"type": "item_reference", "id": "x"}],
        "max_output_tokens": 64, "model": "gpt-5", "reasoning": {"effort": "low"}, "store": False, "stream": False,
        "temperature": 0.5, "text": {"format": {"name": "n", "schema": {}, "strict": True, "type": "json_schema"}},
        "tool_choice": "auto",
        "tools": [{"description": None, "name": "get_weather", "parameters": {"type": "object"}, "strict": None,
                   "type": "function"}],
    }, sort_keys=True, separators=(",", ":")).encode()
    response = json.loads(text)
    assert response["usage"]["duration_source"] == "boundary"
    response["usage"] = without_latency(response["usage"], sources=True)
    assert response == {
        "schema_version": "1", "id": "resp_1", "model": "gpt-5-2025",
        "output": {"content": "Hello there", "tool_calls": [
            {"id": "call_1", "name": "get_weather", "arguments": "{\"city\":\"Paris\"}",
             "extensions": {"openai_responses": ANSWER["output"][2]}}]},
        "finish_reason": "tool_calls",
        "usage": usage(20, 12, cached=10, reasoning=5),
        "extensions": {"openai_responses": ANSWER},
    }


@pytest.mark.parametrize(
    "answer, output, finish, outcome",
    [
        pytest.param({"status": "completed", "output": [{"type": "message", "content": [
            {"type": "refusal", "refusal": "I can't"}]}]}, {"refusal": "I can't"}, "stop", "success", id="refusal"),
        pytest.param({"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"}, "output": [
            {"type": "message", "content": [{"type": "output_text", "text": "cut"}]}]},
            {"content": "cut"}, "length", "incomplete", id="incomplete-length"),
        pytest.param({"status": "incomplete", "incomplete_details": {"reason": "content_filter"}, "output": []},
                     {}, "content_filter", "incomplete", id="incomplete-filter"),
        pytest.param({"status": "failed", "error": {"code": "server_error"}, "output": []}, {}, "unknown", "error",
                     id="failed"),
        pytest.param({"status": "queued", "output": []}, {}, "unknown", "unknown", id="other-status"),
    ],
)
@pytest.mark.asyncio
async def test_status_refusal_and_outcome(runtime, server, answer, output, finish, outcome):
    server.enqueue(Reply(answer | {"usage": {"input_tokens": 3, "output_tokens": 2}}))
    text = await plain(runtime, server).complete_json(json.dumps(REQUEST | {"include_native_response": False}))
    response = json.loads(text)
    response["usage"] = without_latency(response["usage"], sources=True)
    assert response == {"schema_version": "1", "model": "gpt-5", "output": output, "finish_reason": finish,
                        "usage": usage(3, 2, outcome=outcome)}


@pytest.mark.parametrize(
    "request_patch, message",
    [
        pytest.param({"stop": ["x"], "seed": 1}, "OpenAI Responses does not support the Chat Completions stop field",
                     id="stop"),
        pytest.param({"seed": 1}, "OpenAI Responses does not support the Chat Completions seed field", id="seed"),
        pytest.param({"messages": [{"role": "user", "content": [{"type": "input_audio", "data": "QQ",
                                                                  "format": "wav"}]}]},
                     "input_audio is not represented by the Responses HTTP content-item contract", id="audio"),
        pytest.param({"messages": [{"role": "assistant", "content": [{"type": "image_url", "image_url": "u"}]}]},
                     "assistant Responses history currently supports text output only", id="assistant-image"),
        pytest.param({"messages": [{"role": "function", "name": "f", "content": "r"}]},
                     "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with "
                     "tool_call_id", id="function-role"),
    ],
)
@pytest.mark.asyncio
async def test_refused_requests_send_nothing(runtime, server, request_patch, message):
    p = plain(runtime, server)
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(json.dumps(REQUEST | request_patch))
    err = provider_error(info)
    assert (err["code"], err["message"], err["retryable"]) == ("invalid_request", "invalid request: " + message,
                                                               False)
    it = p.stream_json(json.dumps(REQUEST | request_patch))
    with pytest.raises(kg.KorvelProviderError):
        await it.__anext__()
    assert server.requests == []


# ---- Streams -------------------------------------------------------------------

STREAM_EVENTS = [
    {"type": "response.created", "sequence_number": 0,
     "response": {"id": "resp_7", "object": "response", "model": "gpt-5-2025", "status": "in_progress",
                  "output": [], "usage": None}},
    {"type": "response.in_progress", "sequence_number": 1,
     "response": {"id": "resp_7", "object": "response", "model": "gpt-5-2025", "status": "in_progress",
                  "output": [], "usage": None}},
    {"type": "response.output_item.added", "sequence_number": 2, "output_index": 0,
     "item": {"type": "reasoning", "id": "rs_1", "summary": []}},
    {"type": "response.reasoning_summary_text.delta", "sequence_number": 3, "item_id": "rs_1", "output_index": 0,
     "summary_index": 0, "delta": "Weighing…"},
    {"type": "response.output_item.done", "sequence_number": 4, "output_index": 0,
     "item": {"type": "reasoning", "id": "rs_1", "summary": []}},
    {"type": "response.output_item.added", "sequence_number": 5, "output_index": 1,
     "item": {"type": "message", "id": "msg_1", "role": "assistant", "status": "in_progress", "content": []}},
    {"type": "response.output_text.delta", "sequence_number": 6, "item_id": "msg_1", "output_index": 1,
     "content_index": 0, "delta": "Grüß "},
    {"type": "response.output_text.delta", "sequence_number": 7, "item_id": "msg_1", "output_index": 1,
     "content_index": 0, "delta": "dich 👋"},
    {"type": "response.output_text.done", "sequence_number": 8, "item_id": "msg_1", "output_index": 1,
     "content_index": 0, "text": "Grüß dich 👋"},
    {"type": "response.output_item.done", "sequence_number": 9, "output_index": 1,
     "item": {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed", "content": []}},
    {"type": "response.output_item.added", "sequence_number": 10, "output_index": 2,
     "item": {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "get_weather", "arguments": "",
              "status": "in_progress"}},
    {"type": "response.function_call_arguments.delta", "sequence_number": 11, "item_id": "fc_1", "output_index": 2,
     "delta": "{\"city\":"},
    {"type": "response.function_call_arguments.delta", "sequence_number": 12, "item_id": "fc_1", "output_index": 2,
     "delta": "\"Zürich\"}"},
    {"type": "response.function_call_arguments.done", "sequence_number": 13, "item_id": "fc_1", "output_index": 2,
     "arguments": "{\"city\":\"Zürich\"}"},
    {"type": "response.output_item.done", "sequence_number": 14, "output_index": 2,
     "item": {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "get_weather",
              "arguments": "{\"city\":\"Zürich\"}", "status": "completed"}},
    {"type": "response.completed", "sequence_number": 15,
     "response": {"id": "resp_7", "object": "response", "model": "gpt-5-2025", "status": "completed",
                  "output": [{"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "get_weather",
                              "arguments": "{\"city\":\"Zürich\"}", "status": "completed"}],
                  "usage": {"input_tokens": 40, "input_tokens_details": {"cached_tokens": 8}, "output_tokens": 21,
                            "output_tokens_details": {"reasoning_tokens": 6}, "total_tokens": 61}}},
]


def wire(events) -> bytes:
    """The stream as the Responses API writes it: an event line, a data line."""
    return "".join(f"event: {e['type']}\ndata: {json.dumps(e, ensure_ascii=False)}\n\n" for e in events).encode()


STREAM_BYTES = wire(STREAM_EVENTS)

EXPECTED_EVENTS = [
    {"event": "response_start", "id": "resp_7", "model": "gpt-5-2025"},
    {"event": "reasoning_delta", "delta": "Weighing…"},
    {"event": "text_delta", "delta": "Grüß "},
    {"event": "text_delta", "delta": "dich 👋"},
    {"event": "tool_call_start", "index": 2, "id": "call_1", "name": "get_weather"},
    {"event": "tool_call_arguments_delta", "index": 2, "delta": "{\"city\":"},
    {"event": "tool_call_arguments_delta", "index": 2, "delta": "\"Zürich\"}"},
    {"event": "tool_call_end", "index": 2},
    {"event": "usage", "usage": usage(32, 21, cached=8, reasoning=6)},
    {"event": "finish", "reason": "tool_calls"},
]


def awkward_cuts(data: bytes) -> list[int]:
    """Offsets inside a "data:" prefix, inside multi-byte characters and inside a JSON number."""
    cuts = [data.index(b"data:") + 3, data.index("ü".encode()) + 1, data.index("👋".encode()) + 2,
            data.index("👋".encode()) + 3, data.index(b'"input_tokens": 4') + 17]
    return sorted(cuts)


@pytest.mark.parametrize(
    "pieces",
    [*cuttings([wire([e]) for e in STREAM_EVENTS]),
     pytest.param(cut_at(STREAM_BYTES, *awkward_cuts(STREAM_BYTES)), id="inside-a-number")],
)
@pytest.mark.asyncio
async def test_stream_however_the_bytes_are_cut(runtime, server, pieces):
    server.enqueue(Stream(pieces))
    events = untimed(await collect(plain(runtime, server).stream_json(json.dumps(REQUEST))), sources=True)
    assert events == EXPECTED_EVENTS
    body = server.requests[0].json()
    assert body["stream"] is True and body["input"] == [SYSTEM, USER_HI]


@pytest.mark.asyncio
async def test_stream_error_event_yields_then_raises_then_ends(runtime, server):
    error = {"type": "error", "sequence_number": 3, "code": "server_error",
             "error": {"type": "server_error", "message": "The model is overloaded"}}
    server.enqueue(Stream([wire(STREAM_EVENTS[:2] + [error] + STREAM_EVENTS[5:])]))
    it = plain(runtime, server).stream_json(json.dumps(REQUEST))
    assert json.loads(await it.__anext__()) == EXPECTED_EVENTS[0]
    with pytest.raises(kg.KorvelProviderError) as info:
        await it.__anext__()
    err = provider_error(info)
    assert (err["code"], err["message"]) == ("transport_error", "transport error: The model is overloaded")
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


@pytest.mark.asyncio
async def test_stream_line_limit(runtime, server):
    head = wire(STREAM_EVENTS[:1])
    server.enqueue(Stream([head, b"data: " + b"x" * (8 << 20), b"y\n\n"]))
    it = plain(runtime, server).stream_json(json.dumps(REQUEST))
    assert json.loads(await it.__anext__())["event"] == "response_start"
    with pytest.raises(kg.KorvelProviderError) as info:
        await it.__anext__()
    assert provider_error(info)["message"] == (
        "transport error: upstream stream exceeded 8388608 bytes with no line boundary")


@pytest.mark.asyncio
async def test_stream_cut_short_finishes_unknown(runtime, server):
    server.enqueue(Stream([wire(STREAM_EVENTS[:12])]))
    events = untimed(await collect(plain(runtime, server).stream_json(json.dumps(REQUEST))), sources=True)
    assert events == EXPECTED_EVENTS[:6] + [{"event": "finish", "reason": "unknown"}]


# ---- ChatGPT profile -------------------------------------------------------------

CHATGPT_BODY = {"include": ["reasoning.encrypted_content"], "input": [USER_HI], "instructions": "Be brief.",
                "model": "gpt-5", "store": False, "stream": True}


@pytest.mark.asyncio
async def test_chatgpt_complete_aggregates_the_stream(server):
    server.enqueue(Stream(cut_at(STREAM_BYTES, *awkward_cuts(STREAM_BYTES))))
    p = chatgpt(server)
    assert p.provider == "chatgpt"
    request = REQUEST | {"temperature": 0.2, "max_output_tokens": 9, "include_native_response": False}
    response = json.loads(await p.complete_json(json.dumps(request)))
    [req] = server.requests
    assert req.path == "/backend-api/codex/responses"
    assert req.header("authorization") == "Bearer tok-secret"
    assert req.json() == CHATGPT_BODY
    assert response["usage"]["duration_source"] == "boundary"
    response["usage"] = without_latency(response["usage"], sources=True)
    assert response == {
        "schema_version": "1", "id": "resp_7", "model": "gpt-5-2025",
        "output": {"content": "Grüß dich 👋",
                   "tool_calls": [{"id": "call_1", "name": "get_weather", "arguments": "{\"city\":\"Zürich\"}"}]},
        "finish_reason": "tool_calls", "usage": usage(32, 21, cached=8, reasoning=6), "extensions": AGGREGATED,
    }


@pytest.mark.asyncio
async def test_chatgpt_stream_sends_the_profile_body(server):
    server.enqueue(Stream([STREAM_BYTES]))
    events = untimed(await collect(chatgpt(server).stream_json(json.dumps(REQUEST))), sources=True)
    assert server.requests[0].json() == CHATGPT_BODY
    assert events == EXPECTED_EVENTS


@pytest.mark.asyncio
async def test_chatgpt_complete_fails_with_the_streams_first_error(server):
    error = {"type": "error", "message": "rate limit reached"}
    server.enqueue(Stream([wire(STREAM_EVENTS[:8] + [error])]), Reply("down", status=502))
    p = chatgpt(server)
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(json.dumps(REQUEST))
    assert provider_error(info)["message"] == "transport error: rate limit reached"
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(json.dumps(REQUEST))
    assert provider_error(info)["message"] == "upstream status 502: down"


@pytest.mark.asyncio
async def test_chatgpt_requires_instructions(server):
    request = {"model": "gpt-5", "messages": [{"role": "user", "content": "Hi"}]}
    with pytest.raises(kg.KorvelProviderError) as info:
        await chatgpt(server).complete_json(json.dumps(request))
    assert provider_error(info)["message"] == (
        "invalid request: ChatGPT Codex Responses requires a non-empty developer or system instruction")
    native = request | {"extensions": {"openai_responses": {"instructions": "From the host."}}}
    server.enqueue(Stream([STREAM_BYTES]))
    await chatgpt(server).complete_json(json.dumps(native))
    [req] = server.requests
    assert req.json()["instructions"] == "From the host."


# ---- The official SDK decodes the same bytes ---------------------------------------

@pytest.mark.asyncio
async def test_openai_sdk_agrees_on_the_same_stream(runtime, server):
    openai = pytest.importorskip("openai")
    pieces = cut_at(STREAM_BYTES, *awkward_cuts(STREAM_BYTES))
    server.enqueue(Stream(pieces), Stream(pieces))

    ours = untimed(await collect(plain(runtime, server).stream_json(json.dumps(REQUEST))), sources=True)
    text = "".join(e["delta"] for e in ours if e["event"] == "text_delta")
    calls = {e["index"]: [e["name"], ""] for e in ours if e["event"] == "tool_call_start"}
    for e in ours:
        if e["event"] == "tool_call_arguments_delta":
            calls[e["index"]][1] += e["delta"]
    [our_usage] = [e["usage"] for e in ours if e["event"] == "usage"]

    client = openai.AsyncOpenAI(base_url=server.url + "/v1", api_key="tok-secret", max_retries=0)
    sdk_text, sdk_calls, sdk_usage = "", {}, None
    async with await client.responses.create(model="gpt-5", input="Hi", stream=True) as stream:
        async for event in stream:
            if event.type == "response.output_text.delta":
                sdk_text += event.delta
            elif event.type == "response.output_item.added" and event.item.type == "function_call":
                sdk_calls[event.output_index] = [event.item.name, ""]
            elif event.type == "response.function_call_arguments.delta":
                sdk_calls[event.output_index][1] += event.delta
            elif event.type == "response.completed":
                sdk_usage = event.response.usage
    await client.close()

    assert text == sdk_text == "Grüß dich 👋"
    assert calls == sdk_calls == {2: ["get_weather", "{\"city\":\"Zürich\"}"]}
    cached = sdk_usage.input_tokens_details.cached_tokens
    assert (our_usage["tokens_in"], our_usage["cache_read_tokens"]) == (sdk_usage.input_tokens - cached, cached)
    assert our_usage["tokens_out"] == sdk_usage.output_tokens
    assert our_usage["reasoning_tokens"] == sdk_usage.output_tokens_details.reasoning_tokens
