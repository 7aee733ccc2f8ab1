"""Typed Gemini calls end to end against a local provider server, and the
official google-genai SDK decoding the same bytes."""

import asyncio
import json

import pytest

import korvel_gateway as kg
from support.calls import collect, provider_error
from support.fake_provider import Reply, Stream, sse
from support.families import GEMINI
from support.streams import cut_every, joined, sse_event

KEY = "gk-test-secret"
REQUEST = {
    "model": "gemini-2.5-flash",
    "messages": [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Weather in Oslo?"},
        {"role": "assistant", "content": "Checking.",
         "tool_calls": [{"id": "call_1", "name": "weather", "arguments": "{\"city\":\"Oslo\"}"}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "sunny"},
    ],
    "tools": [{"name": "weather", "description": "Current weather", "parameters": {"type": "object"}}],
    "tool_choice": "auto",
    "temperature": 0.5,
    "max_output_tokens": 256,
    "thinking": {"enabled": True, "budget_tokens": 128},
}
BODY = {
    "contents": [
        {"role": "user", "parts": [{"text": "Weather in Oslo?"}]},
        {"role": "model", "parts": [{"text": "Checking."},
                                    {"functionCall": {"name": "weather", "args": {"city": "Oslo"}, "id": "call_1"}}]},
        {"role": "user", "parts": [{"functionResponse": {"name": "weather", "id": "call_1",
                                                          "response": {"output": "sunny"}}}]},
    ],
    "systemInstruction": {"parts": [{"text": "Be brief."}]},
    "tools": [{"functionDeclarations": [{"name": "weather", "description": "Current weather",
                                         "parameters": {"type": "object"}}]}],
    "toolConfig": {"functionCallingConfig": {"mode": "AUTO"}},
    "generationConfig": {"temperature": 0.5, "maxOutputTokens": 256, "thinkingConfig": {"thinkingBudget": 128}},
}
ANSWER = {
    "responseId": "resp-1",
    "modelVersion": "gemini-2.5-flash-001",
    "candidates": [{"content": {"role": "model", "parts": [
        {"text": "Mulling it over.", "thought": True},
        {"text": "It is sunny"},
        {"text": " in Oslo.", "functionCall": {"name": "log", "args": {"level": 2}}},
    ]}, "finishReason": "STOP"}],
    "usageMetadata": {"promptTokenCount": 30, "cachedContentTokenCount": 10, "candidatesTokenCount": 7,
                      "thoughtsTokenCount": 5, "totalTokenCount": 42},
}


def gemini(server, family=None, key=KEY, **kw):
    return GEMINI.handle(server, key, hook=family, **kw)


@pytest.mark.asyncio
async def test_complete_sends_the_request_and_decodes_the_answer(server):
    server.enqueue(Reply(ANSWER, headers={"x-request-id": "req-9"}))
    p = gemini(server, headers_json='{"X-Team":"base","x-goog-api-key":"stolen","Authorization":"Bearer evil"}')
    assert p.provider == "gemini"
    text = await p.complete_json(json.dumps(REQUEST), wire_headers_json='{"x-goog-api-key":"call","x-step":"s1"}')
    [req] = server.requests
    assert (req.method, req.target) == ("POST", "/v1beta/models/gemini-2.5-flash:generateContent")
    assert req.header("x-goog-api-key") == KEY
    assert req.header("authorization") is None
    assert (req.header("x-team"), req.header("x-step")) == ("base", "s1")
    assert req.json() == BODY
    response = json.loads(text)
    usage = response.pop("usage")
    assert response == {
        "schema_version": "1", "id": "resp-1", "model": "gemini-2.5-flash-001",
        "output": {"content": "It is sunny in Oslo.",
                   "tool_calls": [{"id": "gemini_call_2", "name": "log", "arguments": "{\"level\":2}"}]},
        "finish_reason": "stop",
        "extensions": {"gemini": ANSWER, "reasoning": "Mulling it over."},
    }
    assert usage.pop("duration_ms") >= 0
    assert usage == {"tokens_in": 20, "tokens_out": 7, "cache_creation_tokens": 0, "cache_read_tokens": 10,
                     "reasoning_tokens": 5, "reasoning_included": False, "completeness": "final",
                     "basis": "provider_reported", "attempts": 1, "outcome": "success",
                     "duration_source": "boundary"}


@pytest.mark.asyncio
async def test_bearer_flag_and_dropped_native_body(server):
    server.enqueue(Reply(ANSWER))
    text = await gemini(server, family="gemini_bearer", key="ya29.token").complete_json(
        json.dumps(REQUEST | {"include_native_response": False}))
    [req] = server.requests
    assert req.header("authorization") == "Bearer ya29.token"
    assert req.header("x-goog-api-key") is None
    assert json.loads(text)["extensions"] == {"reasoning": "Mulling it over."}


STREAM_EVENTS = [
    {"responseId": "resp-2", "modelVersion": "gemini-x",
     "candidates": [{"content": {"role": "model", "parts": [{"text": "Plan: look it up.", "thought": True}]}}],
     "usageMetadata": {"promptTokenCount": 12, "thoughtsTokenCount": 4}},
    {"candidates": [{"content": {"role": "model", "parts": [{"text": "Hel"}, {"text": "lo \u00e9\u4e16"}]}}],
     "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 2, "thoughtsTokenCount": 4}},
    {"candidates": [{"content": {"role": "model", "parts": [
        {"functionCall": {"name": "weather", "args": {"city": "Oslo", "days": [1, 2]}}},
        {"functionCall": {"id": "own-id", "name": "clock", "args": {}}}]}, "finishReason": "MAX_TOKENS"}],
     "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 9, "thoughtsTokenCount": 4}},
    {"candidates": [{"content": {"role": "model", "parts": [{"functionCall": {"name": "weather",
                                                                             "args": {"city": "Bergen"}}}]},
                     "finishReason": "STOP"}],
     "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 11, "thoughtsTokenCount": 4,
                       "cachedContentTokenCount": 2}},
]


def awkward_pieces(events, sizes=(1, 7, 3, 64, 2, 19)):
    """The SSE bytes of `events` cut at awkward offsets: inside "data:", inside
    multi-byte characters, between CR and LF."""
    return cut_every(joined(sse_event(e, line_end="\r\n") for e in events), sizes)


EXPECTED_EVENTS = [
    {"event": "response_start", "id": "resp-2", "model": "gemini-x"},
    {"event": "reasoning_delta", "delta": "Plan: look it up."},
    {"event": "text_delta", "delta": "Hel"},
    {"event": "text_delta", "delta": "lo \u00e9\u4e16"},
    {"event": "tool_call_start", "index": 0, "id": "gemini_call_0", "name": "weather"},
    {"event": "tool_call_arguments_delta", "index": 0, "delta": "{\"city\":\"Oslo\",\"days\":[1,2]}"},
    {"event": "tool_call_end", "index": 0},
    {"event": "tool_call_start", "index": 1, "id": "own-id", "name": "clock"},
    {"event": "tool_call_arguments_delta", "index": 1, "delta": "{}"},
    {"event": "tool_call_end", "index": 1},
    # A later event's call at its first part is index 0 again, with the same minted id.
    {"event": "tool_call_start", "index": 0, "id": "gemini_call_0", "name": "weather"},
    {"event": "tool_call_arguments_delta", "index": 0, "delta": "{\"city\":\"Bergen\"}"},
    {"event": "tool_call_end", "index": 0},
]


@pytest.mark.asyncio
async def test_stream_events_at_awkward_offsets(server):
    server.enqueue(Stream(awkward_pieces(STREAM_EVENTS), gap=0.001))
    events = await collect(gemini(server).stream_json(json.dumps(REQUEST)))
    [req] = server.requests
    assert req.target == "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"
    assert req.json() == BODY
    usage = [e["usage"] for e in events if e["event"] == "usage"]
    assert [e for e in events if e["event"] != "usage"] == EXPECTED_EVENTS + [{"event": "finish", "reason": "stop"}]
    # The held-back finish comes once, last, after the final usage.
    assert [e["event"] for e in events[-2:]] == ["usage", "finish"]
    final = usage[-1]
    assert (final["completeness"], final["outcome"], final["attempts"]) == ("final", "success", 1)
    assert (final["tokens_in"], final["tokens_out"], final["cache_read_tokens"], final["reasoning_tokens"]) == (
        10, 11, 2, 4)
    assert final["time_to_first_token_source"] == "boundary"
    # Partial usage only when the running count changed, never with an outcome.
    assert usage[:-1] and all(u["completeness"] == "partial" and "outcome" not in u for u in usage[:-1])
    counts = [(u["tokens_in"], u["tokens_out"], u["cache_read_tokens"]) for u in usage[:-1]]
    assert all(a != b for a, b in zip(counts, counts[1:]))


@pytest.mark.parametrize(
    "request_json, message",
    [
        pytest.param(REQUEST | {"messages": [{"role": "tool", "tool_call_id": "call_9", "content": "r"}]},
                     "Gemini tool result references unknown tool call id call_9", id="unknown-call"),
        pytest.param(REQUEST | {"messages": [{"role": "function", "name": "f", "content": "r"}]},
                     "Gemini does not support legacy function-role messages; use tool", id="function-role"),
        pytest.param(REQUEST | {"messages": [{"role": "user", "content": [{"type": "file", "filename": "a"}]}]},
                     "Gemini file content requires file_id/file URI", id="file-without-id"),
        pytest.param(REQUEST | {"messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": "data:image/png,AAAA"}]}]},
                     "invalid base64 image data URL", id="data-url"),
        pytest.param(REQUEST | {"model": "gemini?alt=sse"},
                     'Gemini model name "gemini?alt=sse" cannot be placed in a URL path', id="model-in-path"),
    ],
)
@pytest.mark.asyncio
async def test_requests_refused_before_sending(server, request_json, message):
    p = gemini(server)
    for call in (p.complete_json, p.stream_json):
        with pytest.raises(kg.KorvelProviderError) as info:
            result = call(json.dumps(request_json))
            if hasattr(result, "__anext__"):
                await result.__anext__()
            else:
                await result
        err = provider_error(info)
        assert (err["code"], err["message"], err["http_status"]) == ("invalid_request",
                                                                     "invalid request: " + message, 400)
    assert server.requests == []


# ---- The official SDK over the same bytes ------------------------------------------


def sdk_stream(url: str):
    """What google-genai's streaming makes of the same bytes."""
    genai = pytest.importorskip("google.genai")
    from google.genai import types

    client = genai.Client(api_key=KEY, http_options=types.HttpOptions(base_url=url, api_version="v1beta"))
    text, thoughts, calls, usage = [], [], [], None
    for chunk in client.models.generate_content_stream(model="gemini-2.5-flash", contents="Weather in Oslo?"):
        for part in chunk.candidates[0].content.parts if chunk.candidates else []:
            if part.text is not None:
                (thoughts if part.thought else text).append(part.text)
            if part.function_call is not None:
                calls.append((part.function_call.name, part.function_call.args))
        if chunk.usage_metadata is not None:
            usage = chunk.usage_metadata
    return "".join(text), "".join(thoughts), calls, usage


@pytest.mark.asyncio
async def test_sdk_differential(server):
    pytest.importorskip("google.genai")
    pieces = awkward_pieces(STREAM_EVENTS)
    server.enqueue(Stream(pieces), Stream(pieces))
    text, thoughts, calls, usage = await asyncio.to_thread(sdk_stream, server.url)
    events = await collect(gemini(server).stream_json(json.dumps(REQUEST)))
    sdk_request, ours = server.requests
    assert sdk_request.target == ours.target
    assert sdk_request.header("x-goog-api-key") == ours.header("x-goog-api-key") == KEY

    assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == text
    assert "".join(e["delta"] for e in events if e["event"] == "reasoning_delta") == thoughts
    names = [e["name"] for e in events if e["event"] == "tool_call_start"]
    arguments = [json.loads(e["delta"]) for e in events if e["event"] == "tool_call_arguments_delta"]
    assert list(zip(names, arguments)) == calls
    final = [e["usage"] for e in events if e["event"] == "usage"][-1]
    assert final["tokens_in"] + final["cache_read_tokens"] == usage.prompt_token_count
    assert final["cache_read_tokens"] == usage.cached_content_token_count
    assert final["tokens_out"] == usage.candidates_token_count
    assert final["reasoning_tokens"] == usage.thoughts_token_count


@pytest.mark.asyncio
async def test_sdk_differential_on_a_plain_request(server):
    """The SDK and we send the same body for a plain user turn, to the same path."""
    genai = pytest.importorskip("google.genai")
    from google.genai import types

    answer = {"candidates": [{"content": {"role": "model", "parts": [{"text": "hi"}]}, "finishReason": "STOP"}],
              "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 1}}
    server.enqueue(Reply(answer), Reply(answer))
    client = genai.Client(api_key=KEY, http_options=types.HttpOptions(base_url=server.url, api_version="v1beta"))
    sdk_answer = await client.aio.models.generate_content(
        model="gemini-2.5-flash", contents="Weather in Oslo?",
        config=types.GenerateContentConfig(system_instruction="Be brief.", temperature=0.5))
    ours = json.loads(await gemini(server).complete_json(json.dumps({
        "model": "gemini-2.5-flash", "temperature": 0.5,
        "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Weather in Oslo?"}]})))
    sdk_request, our_request = server.requests
    assert sdk_request.target == our_request.target
    sent = sdk_request.json()
    sent["systemInstruction"].pop("role", None)
    assert sent == our_request.json()
    assert ours["output"]["content"] == sdk_answer.text
    assert ours["usage"]["tokens_out"] == sdk_answer.usage_metadata.candidates_token_count


@pytest.mark.asyncio
async def test_sdk_also_fails_on_an_error_inside_the_stream(server):
    """The official client raises on an in-stream error too: failing the stream is the provider's own reading."""
    genai = pytest.importorskip("google.genai")
    from google.genai import errors, types

    error = {"error": {"code": 500, "message": "Internal error encountered.", "status": "INTERNAL"}}
    server.enqueue(Stream(sse(STREAM_EVENTS[0], error, done=False)))
    client = genai.Client(api_key=KEY, http_options=types.HttpOptions(base_url=server.url, api_version="v1beta"))

    def consume():
        for _ in client.models.generate_content_stream(model="gemini-2.5-flash", contents="hi"):
            pass

    with pytest.raises(errors.APIError) as info:
        await asyncio.to_thread(consume)
    assert info.value.message == "Internal error encountered."
