"""Typed Ollama calls end to end against a local provider server: request
bodies, answers, newline-delimited JSON streams cut at awkward offsets,
typed errors, and the official ollama SDK decoding the same bytes."""

import json

import pytest

import korvel_gateway as kg
from support.calls import collect, provider_error
from support.fake_provider import Reply
from support.families import OLLAMA
from support.streams import cut_at, joined, ndjson_line

REQUEST = {"model": "llama3.2", "messages": [{"role": "user", "content": "Hi"}]}
ANSWER = {
    "model": "llama3.2",
    "created_at": "2024-07-01T10:00:00.123Z",
    "message": {"role": "assistant", "content": "Hello!"},
    "done": True,
    "done_reason": "stop",
    "total_duration": 5191566416,
    "prompt_eval_count": 26,
    "eval_count": 298,
}


def ollama(server, api_key="", **kw):
    return OLLAMA.handle(server, api_key, **kw)


def ndjson(*lines) -> bytes:
    return joined(ndjson_line(line) for line in lines)


def stream_reply(data: bytes, cuts=(), **kw):
    """The bytes as one chunk per piece, cut at the given offsets."""
    return OLLAMA.reply(cut_at(data, *cuts), **kw)


def without_timings(events):
    """Usage events with the measured (varying) durations checked and dropped."""
    for e in events:
        if e["event"] == "usage":
            u = e["usage"]
            assert u.pop("duration_source") == "boundary" and isinstance(u.pop("duration_ms"), int)
            assert u.pop("time_to_first_token_source") == "boundary"
            assert isinstance(u.pop("time_to_first_token_ms"), int)
    return events


# ---- Requests -------------------------------------------------------------

@pytest.mark.parametrize(
    "request_doc, body",
    [
        pytest.param(REQUEST, {"model": "llama3.2", "messages": [{"role": "user", "content": "Hi"}]}, id="plain"),
        pytest.param(
            REQUEST | {"temperature": 0.2, "max_output_tokens": 64, "stop": ["END"],
                       "extensions": {"ollama": {"options": {"num_ctx": 4096}, "keep_alive": "5m"}}},
            {"model": "llama3.2", "messages": [{"role": "user", "content": "Hi"}], "keep_alive": "5m",
             "options": {"num_ctx": 4096, "temperature": 0.2, "num_predict": 64, "stop": ["END"]}},
            id="options-nested"),
        pytest.param(
            REQUEST | {"extensions": {"ollama": {"options": "fast"}}},
            {"model": "llama3.2", "messages": [{"role": "user", "content": "Hi"}]}, id="non-object-options-dropped"),
        pytest.param(
            {"model": "llava", "messages": [
                {"role": "system", "content": "Be brief."},
                {"role": "user", "content": [
                    {"type": "text", "text": "What is "},
                    {"type": "image_url", "image_url": "data:image/png;base64,iVBORw0KGgo="},
                    {"type": "text", "text": "in this picture?"},
                    {"type": "image_url", "image_url": "https://example.test/cat.png"}]}]},
            {"model": "llava", "messages": [
                {"role": "system", "content": "Be brief."},
                {"role": "user", "content": "What is in this picture?",
                 "images": ["iVBORw0KGgo=", "https://example.test/cat.png"]}]},
            id="images-beside-text"),
        pytest.param(
            {"model": "qwen3", "messages": [
                {"role": "user", "content": "Weather in Oslo?"},
                {"role": "assistant", "tool_calls": [
                    {"id": "call_1", "name": "get_weather", "arguments": "{\"city\": \"Oslo\", \"days\": 2}"}]},
                {"role": "tool", "tool_call_id": "call_1", "content": "12C"}],
             "tools": [{"name": "get_weather", "description": "Current weather",
                        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}},
                        "strict": True}],
             "tool_choice": "required", "seed": 3, "response_format": {"type": "json_object"}},
            {"model": "qwen3", "messages": [
                {"role": "user", "content": "Weather in Oslo?"},
                {"role": "assistant", "content": "", "tool_calls": [
                    {"function": {"name": "get_weather", "arguments": {"city": "Oslo", "days": 2}}}]},
                {"role": "tool", "content": "12C"}],
             "tools": [{"type": "function", "function": {
                 "name": "get_weather", "description": "Current weather",
                 "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}],
             "format": "json"},
            id="tools-and-arguments-as-json"),
        pytest.param(
            REQUEST | {"response_format": {"type": "json_schema",
                                           "json_schema": {"name": "w", "schema": {"type": "object"}}}},
            {"model": "llama3.2", "messages": [{"role": "user", "content": "Hi"}], "format": {"type": "object"}},
            id="json-schema-format"),
    ],
)
@pytest.mark.parametrize("streaming", [False, True], ids=["complete", "stream"])
@pytest.mark.asyncio
async def test_request_bodies(server, request_doc, body, streaming):
    p = ollama(server)
    if streaming:
        server.enqueue(stream_reply(ndjson(ANSWER)))
        await collect(p.stream_json(json.dumps(request_doc)))
    else:
        server.enqueue(Reply(ANSWER))
        await p.complete_json(json.dumps(request_doc))
    [req] = server.requests
    assert (req.method, req.path) == ("POST", "/api/chat")
    sent = req.json()
    assert sent.pop("stream") is streaming
    assert sent == body
    # Key order as written: sorted, so the wire bytes are reproducible.
    assert list(sent) == sorted(sent)


@pytest.mark.asyncio
async def test_headers_and_no_credential(server):
    server.enqueue(Reply(ANSWER))
    p = ollama(server, api_key="sk-ignored",
               headers_json='{"X-Team":"base","x-over":"base","Authorization":"Bearer stolen"}')
    assert p.provider == "ollama"
    await p.complete_json(json.dumps(REQUEST), wire_headers_json='{"x-over":"call","authorization":"Bearer w"}')
    [req] = server.requests
    assert req.header("authorization") is None
    assert req.header("content-type") == "application/json"
    assert (req.header("x-team"), req.header("x-over")) == ("base", "call")


@pytest.mark.parametrize(
    "request_doc, message",
    [
        pytest.param({"model": "m", "messages": [{"role": "function", "name": "f", "content": "r"}]},
                     "invalid request: Ollama does not support legacy function-role messages; use tool",
                     id="function-role"),
        pytest.param({"model": "m", "messages": [{"role": "user", "content": [
            {"type": "input_audio", "data": "QQ", "format": "wav"}]}]},
            "invalid request: Ollama codec does not support audio/file content parts", id="audio"),
        pytest.param({"model": "m", "messages": [{"role": "user", "content": [{"type": "file", "file_id": "f"}]}]},
                     "invalid request: Ollama codec does not support audio/file content parts", id="file"),
        pytest.param({"model": "m", "messages": [{"role": "assistant", "tool_calls": [
            {"id": "c1", "name": "f", "arguments": "{\"a\":"}]}]},
            "invalid request: tool call c1 arguments are not valid JSON: ", id="arguments-not-json"),
    ],
)
@pytest.mark.asyncio
async def test_what_ollama_cannot_carry_fails_before_sending(server, request_doc, message):
    p = ollama(server)
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(json.dumps(request_doc))
    err = provider_error(info)
    assert (err["code"], err["http_status"], err["retryable"], err["provider"]) == (
        "invalid_request", 400, False, "ollama")
    assert err["message"].startswith(message) and len(err["message"]) >= len(message)
    with pytest.raises(kg.KorvelProviderError):
        await collect(p.stream_json(json.dumps(request_doc)))
    assert server.requests == []


# ---- Answers --------------------------------------------------------------

USAGE_26_298 = {"tokens_in": 26, "tokens_out": 298, "cache_creation_tokens": 0, "cache_read_tokens": 0,
                "reasoning_included": True, "completeness": "final", "basis": "provider_reported", "attempts": 1,
                "outcome": "success", "duration_source": "boundary"}


@pytest.mark.parametrize(
    "answer, expected",
    [
        pytest.param(ANSWER, {"schema_version": "1", "id": "2024-07-01T10:00:00.123Z", "model": "llama3.2",
                              "output": {"content": "Hello!"}, "finish_reason": "stop", "usage": USAGE_26_298},
                     id="text"),
        pytest.param(
            {"model": "qwen3", "created_at": "c", "done": True, "done_reason": "stop", "prompt_eval_count": 26,
             "eval_count": 298, "message": {"role": "assistant", "content": "", "tool_calls": [
                 {"function": {"name": "get_weather", "arguments": {"city": "Oslo", "days": 2}}},
                 {"function": {"arguments": {}}},
                 {"id": "own", "function": {"name": "noop"}}]}},
            {"schema_version": "1", "id": "c", "model": "qwen3", "output": {"tool_calls": [
                {"id": "ollama_call_0", "name": "get_weather", "arguments": "{\"city\":\"Oslo\",\"days\":2}"},
                {"id": "own", "name": "noop", "arguments": "null"}]},
             "finish_reason": "stop", "usage": USAGE_26_298},
            id="tool-calls-minted-ids"),
        pytest.param(
            {"message": {"content": "cut"}, "done_reason": "length", "eval_count": 298},
            {"schema_version": "1", "model": "llama3.2", "output": {"content": "cut"}, "finish_reason": "length",
             "usage": USAGE_26_298 | {"tokens_in": 0}},
            id="length-no-id-request-model"),
        pytest.param(
            {"message": {"content": "x"}, "done_reason": "load"},
            {"schema_version": "1", "model": "llama3.2", "output": {"content": "x"}, "finish_reason": "unknown",
             "usage": USAGE_26_298 | {"tokens_in": 0, "tokens_out": 0, "reasoning_included": None}},
            id="unknown-reason-no-usage"),
    ],
)
@pytest.mark.asyncio
async def test_answers(server, answer, expected):
    server.enqueue(Reply(answer))
    response = json.loads(await ollama(server).complete_json(json.dumps(REQUEST)))
    assert response.pop("extensions") == {"ollama": answer}
    assert isinstance(response["usage"].pop("duration_ms"), int)
    expected = json.loads(json.dumps(expected))
    expected["usage"] = {k: v for k, v in expected["usage"].items() if v is not None}
    assert response == expected
    assert list(response) == list(expected)


# ---- Streams --------------------------------------------------------------

LINES = [
    {"model": "llama3.2", "created_at": "t0", "message": {"role": "assistant", "content": "Grüße "}, "done": False},
    {"model": "llama3.2", "created_at": "t1", "message": {"role": "assistant", "content": "aus 🦙-Land"},
     "done": False},
    {"model": "llama3.2", "created_at": "t2", "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": "get_weather", "arguments": {"city": "Oslo"}}},
        {"function": {"name": "get_time", "arguments": {"tz": "CET"}}}]}, "done": False},
    {"model": "llama3.2", "created_at": "t3", "message": {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": "get_news", "arguments": {}}}]}, "done": False},
    {"model": "llama3.2", "created_at": "t4", "message": {"role": "assistant", "content": ""}, "done": True,
     "done_reason": "stop", "total_duration": 4883583458, "prompt_eval_count": 26, "eval_count": 290},
]
EVENTS = [
    {"event": "response_start", "id": "t0", "model": "llama3.2"},
    {"event": "text_delta", "delta": "Grüße "},
    {"event": "text_delta", "delta": "aus 🦙-Land"},
    {"event": "tool_call_start", "index": 0, "id": "ollama_call_0", "name": "get_weather"},
    {"event": "tool_call_arguments_delta", "index": 0, "delta": "{\"city\":\"Oslo\"}"},
    {"event": "tool_call_end", "index": 0},
    {"event": "tool_call_start", "index": 1, "id": "ollama_call_1", "name": "get_time"},
    {"event": "tool_call_arguments_delta", "index": 1, "delta": "{\"tz\":\"CET\"}"},
    {"event": "tool_call_end", "index": 1},
    {"event": "tool_call_start", "index": 0, "id": "ollama_call_2", "name": "get_news"},
    {"event": "tool_call_arguments_delta", "index": 0, "delta": "{}"},
    {"event": "tool_call_end", "index": 0},
    {"event": "finish", "reason": "stop"},
    {"event": "usage", "usage": {"tokens_in": 26, "tokens_out": 290, "cache_creation_tokens": 0,
                                 "cache_read_tokens": 0, "reasoning_included": True, "completeness": "final",
                                 "basis": "provider_reported", "attempts": 1, "outcome": "success"}},
]
DATA = ndjson(*LINES)


def awkward_cuts():
    llama = DATA.index("🦙".encode())
    umlaut = DATA.index("ü".encode())
    newline = DATA.index(b"\n")
    return {
        "whole": (),
        "mid-character": (umlaut + 1, llama + 1, llama + 2, llama + 3),
        "mid-line-and-at-line-feeds": (5, newline, newline + 1, len(DATA) - 2),
        "every-7-bytes": tuple(range(7, len(DATA), 7)),
        "byte-by-byte-start": tuple(range(1, 200)),
    }


@pytest.mark.parametrize("cuts", awkward_cuts().values(), ids=awkward_cuts().keys())
@pytest.mark.asyncio
async def test_stream_events_however_the_bytes_are_cut(server, cuts):
    server.enqueue(stream_reply(DATA, cuts))
    events = without_timings(await collect(ollama(server).stream_json(json.dumps(REQUEST))))
    assert events == EVENTS


@pytest.mark.asyncio
async def test_stream_skips_blank_and_unparsable_lines_and_counts_a_last_line_without_feed(server):
    data = b"\n" + ndjson(LINES[0]) + b"\r\nnot json\n" + ndjson(*LINES[1:-1]) + json.dumps(LINES[-1]).encode()
    server.enqueue(stream_reply(data, (3, len(data) - 4)))
    events = without_timings(await collect(ollama(server).stream_json(json.dumps(REQUEST))))
    # The done line comes with the end of the body, after the transport's usage.
    assert events == EVENTS[:-2] + [EVENTS[-1], EVENTS[-2]]


# ---- The official SDK decodes the same bytes ------------------------------

def ours_accumulated(events):
    text = "".join(e["delta"] for e in events if e["event"] == "text_delta")
    calls = {}
    order = []
    for e in events:
        if e["event"] == "tool_call_start":
            order.append([e["name"], ""])
            calls[e["index"]] = order[-1]
        elif e["event"] == "tool_call_arguments_delta":
            calls[e["index"]][1] += e["delta"]
    tools = [(name, json.loads(arguments)) for name, arguments in order]
    [usage] = [e["usage"] for e in events if e["event"] == "usage"]
    [finish] = [e["reason"] for e in events if e["event"] == "finish"]
    return text, tools, (usage["tokens_in"], usage["tokens_out"]), finish


async def sdk_accumulated(client, stream):
    if not stream:
        r = await client.chat(model="llama3.2", messages=REQUEST["messages"])
        parts = [r]
    else:
        parts = [part async for part in await client.chat(model="llama3.2", messages=REQUEST["messages"],
                                                           stream=True)]
    text = "".join(p.message.content or "" for p in parts)
    tools = [(c.function.name, dict(c.function.arguments)) for p in parts for c in (p.message.tool_calls or [])]
    last = parts[-1]
    return text, tools, (last.prompt_eval_count or 0, last.eval_count or 0), last.done_reason


SDK_CASES = {
    "text-and-tools": DATA,
    "cut-mid-character": DATA,  # cut below
    "no-done-reason": ndjson({"model": "m", "created_at": "a", "message": {"role": "assistant", "content": "ok"},
                              "done": False},
                             {"model": "m", "created_at": "b", "message": {"role": "assistant", "content": ""},
                              "done": True, "prompt_eval_count": 3, "eval_count": 1}),
    "length": ndjson({"model": "m", "created_at": "a", "message": {"role": "assistant", "content": "trunc"},
                      "done": True, "done_reason": "length", "prompt_eval_count": 9, "eval_count": 64}),
}


@pytest.mark.parametrize("name", SDK_CASES)
@pytest.mark.asyncio
async def test_sdk_stream_differential(server, name):
    ollama_sdk = pytest.importorskip("ollama")
    data = SDK_CASES[name]
    cuts = awkward_cuts()["mid-character"] if name == "cut-mid-character" else ()
    server.enqueue(stream_reply(data, cuts), stream_reply(data, cuts))
    text, tools, tokens, finish = ours_accumulated(
        await collect(ollama(server).stream_json(json.dumps(REQUEST))))
    client = ollama_sdk.AsyncClient(host=server.url)
    try:
        sdk_text, sdk_tools, sdk_tokens, sdk_reason = await sdk_accumulated(client, stream=True)
    finally:
        await client._client.aclose()
    assert (text, tools, tokens) == (sdk_text, sdk_tools, sdk_tokens)
    assert finish == {"length": "length"}.get(sdk_reason, "stop")
    assert server.requests[1].path == server.requests[0].path == "/api/chat"
    assert server.requests[1].json()["stream"] is server.requests[0].json()["stream"] is True


@pytest.mark.asyncio
async def test_sdk_complete_differential(server):
    ollama_sdk = pytest.importorskip("ollama")
    answer = {"model": "qwen3", "created_at": "c", "done": True, "done_reason": "stop", "prompt_eval_count": 31,
              "eval_count": 12, "message": {"role": "assistant", "content": "Checking.", "tool_calls": [
                  {"function": {"name": "get_weather", "arguments": {"city": "Oslo", "units": ["C", "F"]}}}]}}
    server.enqueue(Reply(answer), Reply(answer))
    ours = json.loads(await ollama(server).complete_json(json.dumps(REQUEST)))
    client = ollama_sdk.AsyncClient(host=server.url)
    try:
        sdk_text, sdk_tools, sdk_tokens, _ = await sdk_accumulated(client, stream=False)
    finally:
        await client._client.aclose()
    assert ours["output"]["content"] == sdk_text
    assert [(c["name"], json.loads(c["arguments"])) for c in ours["output"]["tool_calls"]] == sdk_tools
    assert (ours["usage"]["tokens_in"], ours["usage"]["tokens_out"]) == sdk_tokens
    assert server.requests[1].json()["stream"] is server.requests[0].json()["stream"] is False


@pytest.mark.asyncio
async def test_sdk_and_ours_both_fail_on_an_error_line(server):
    ollama_sdk = pytest.importorskip("ollama")
    data = ndjson(LINES[0], {"error": "model runner has unexpectedly stopped"})
    server.enqueue(stream_reply(data), stream_reply(data))
    with pytest.raises(kg.KorvelProviderError) as info:
        await collect(ollama(server).stream_json(json.dumps(REQUEST)))
    client = ollama_sdk.AsyncClient(host=server.url)
    try:
        with pytest.raises(ollama_sdk.ResponseError) as sdk_info:
            async for _ in await client.chat(model="llama3.2", messages=REQUEST["messages"], stream=True):
                pass
    finally:
        await client._client.aclose()
    assert provider_error(info)["message"] == "transport error: " + sdk_info.value.error
