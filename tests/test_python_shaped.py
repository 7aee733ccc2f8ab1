"""Python-shaped calls: dicts in and out, typed error attributes, the version."""

import asyncio
import importlib.metadata
import json

import pytest

import korvel_gateway as kg
import test_typed_anthropic as anthropic
import test_typed_cohere as cohere
import test_typed_gemini as gemini
import test_typed_ollama as ollama
import test_typed_openai as openai
import test_typed_responses as responses
from support.fake_provider import Reply, Stream, sse
from support.families import OPENAI_COMPAT, each

# Each family's recorded request, answer and stream, from its own tests: richer
# than the family table's, so the dict forms meet every member a family writes.
RECORDED = {
    "openai_compat": (openai.REQUEST, openai.COMPLETION, lambda: sse(*openai.CHUNKS)),
    "responses": (responses.REQUEST, responses.ANSWER, lambda: [responses.STREAM_BYTES]),
    "anthropic": (anthropic.REQUEST, anthropic.ANSWER, lambda: anthropic.sse_pieces(anthropic.FULL_STREAM)),
    "gemini": (gemini.REQUEST, gemini.ANSWER, lambda: sse(*gemini.STREAM_EVENTS, done=False)),
    "cohere": (cohere.REQUEST, cohere.ANSWER, lambda: [cohere.TEXT_STREAM]),
    "ollama": (ollama.REQUEST, ollama.ANSWER, lambda: [ollama.DATA]),
}


def openai_handle(server):
    return OPENAI_COMPAT.handle(server, "sk")


def untimed(document: dict) -> dict:
    """The document without the latencies measured around each call."""
    usage = document.get("usage")
    if isinstance(usage, dict):
        usage = {k: v for k, v in usage.items() if k not in ("duration_ms", "time_to_first_token_ms")}
        return {**document, "usage": usage}
    return document


@pytest.mark.asyncio
@pytest.mark.parametrize("family", each())
async def test_dicts_equal_the_json_forms(server, family):
    request, answer, stream_pieces = RECORDED[family.slug]
    llm = family.handle(server, "sk")
    server.enqueue(Reply(answer), Reply(answer))
    as_dict = await llm.complete(request)
    as_text = await llm.complete_json(json.dumps(request))
    assert isinstance(as_dict, dict)
    assert untimed(as_dict) == untimed(json.loads(as_text))
    server.enqueue(Stream(stream_pieces()), Stream(stream_pieces()))
    dicts = [e async for e in llm.stream(json.dumps(request))]
    texts = [json.loads(e) async for e in llm.stream_json(json.dumps(request))]
    assert [untimed(e) for e in dicts] == [untimed(e) for e in texts] and len(dicts) > 2
    assert all(type(e) is dict for e in dicts)


@pytest.mark.asyncio
async def test_key_order_and_values_follow_json(server):
    llm = openai_handle(server)
    server.enqueue(Reply(openai.COMPLETION))
    response = await llm.complete(openai.REQUEST)
    assert list(response) == list(json.loads(json.dumps(response)))
    assert list(response)[:3] == ["schema_version", "id", "model"]
    assert response["usage"]["tokens_in"] == 10 and response["usage"]["reasoning_included"] is True


@pytest.mark.parametrize(
    "request_arg, error, match",
    [
        ({"model": "m"}, ValueError, "messages"),
        ({"model": "m", "messages": [], "x": {1, 2}}, ValueError, "JSON-serialisable"),
        (["not", "a", "dict"], TypeError, "dict or str"),
        ("{not json", ValueError, "ChatRequestV1"),
    ],
)
def test_bad_requests_fail_before_any_call(server, request_arg, error, match):
    llm = openai_handle(server)
    with pytest.raises(error, match=match):
        llm.complete(request_arg)
    with pytest.raises(error, match=match):
        llm.stream(request_arg)
    assert server.requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "reply, expected",
    [
        (Reply({"error": "bad"}, status=400, headers={"x-request-id": "req-1"}),
         {"code": "upstream_error", "retryable": False, "http_status": 400, "request_id": "req-1"}),
        (Reply({}, status=401), {"code": "authentication_error", "retryable": False, "http_status": 401}),
        (Reply({}, status=429), {"code": "rate_limited", "retryable": True, "http_status": 429}),
    ],
)
async def test_error_attributes(server, reply, expected):
    llm = kg.ProviderRuntime().openai_compat("openai", server.url + "/v1/", "sk", max_retries=0)
    server.enqueue(reply)
    with pytest.raises(kg.KorvelProviderError) as info:
        await llm.complete(openai.REQUEST)
    err = info.value
    document = json.loads(str(err))
    for name in ("code", "message", "retryable", "http_status", "provider", "request_id", "details"):
        assert getattr(err, name) == document.get(name), name
    assert {k: getattr(err, k) for k in expected} == expected
    assert err.provider == "openai" and isinstance(err, RuntimeError)
    with pytest.raises(AttributeError):
        err.code = "other"


async def error_of(call) -> kg.KorvelProviderError:
    with pytest.raises(kg.KorvelProviderError) as info:
        await call
    return info.value


@pytest.mark.asyncio
async def test_every_other_error_code_carries_attributes(server):
    runtime = kg.ProviderRuntime()
    refused = kg.ProviderRuntime().openai_compat("openai", "http://127.0.0.1:9/v1/", "sk", max_retries=0)
    err = await error_of(refused.complete(openai.REQUEST))
    assert (err.code, err.retryable, err.http_status) == ("transport_error", True, None)

    # Anthropic needs max_output_tokens: refused before anything is sent.
    err = await error_of(anthropic.handle(server).complete({"model": "claude", "messages": [anthropic.USER]}))
    assert (err.code, err.retryable, err.http_status, err.provider) == ("invalid_request", False, 400, "anthropic")

    slow = runtime.openai_compat("openai", server.url + "/v1/", "sk", timeout_secs=0.2, max_retries=0)
    server.enqueue(Reply(openai.COMPLETION, delay=2))
    err = await error_of(slow.complete(openai.REQUEST))
    assert (err.code, err.retryable, err.http_status) == ("timeout", True, 504)

    failing = runtime.openai_compat("openai", server.url + "/v1/", "sk", max_retries=0)
    server.default = Reply("down", status=503)
    for _ in range(5):
        await error_of(failing.complete(openai.REQUEST))
    err = await error_of(failing.complete(openai.REQUEST))
    assert (err.code, err.retryable, err.http_status) == ("circuit_open", True, 503)
    assert err.message == json.loads(str(err))["message"]


def test_error_attributes_of_a_hand_made_error():
    err = kg.KorvelProviderError(json.dumps({"code": "timeout", "message": "m", "retryable": True,
                                             "details": {"after": [1, 2]}}))
    assert (err.code, err.retryable, err.details, err.request_id) == ("timeout", True, {"after": [1, 2]}, None)
    assert kg.KorvelProviderError("plain text").code is None


def test_version_matches_the_distribution():
    assert kg.__version__ == importlib.metadata.version("korvel_gateway")


@pytest.mark.asyncio
async def test_stream_dicts_through_overlapping_and_cancelled_waits(server):
    # Dict items take the same paths as text ones: waiting futures, cancellation.
    pieces = sse(*[{"choices": [{"index": 0, "delta": {"content": str(i)}}]} for i in range(5)])
    server.enqueue(Stream(pieces, gap=0.03))
    it = openai_handle(server).stream(openai.REQUEST)
    got = []
    while True:
        try:
            got.append(await asyncio.wait_for(it.__anext__(), 0.01))
        except asyncio.TimeoutError:
            continue
        except StopAsyncIteration:
            break
    assert [e.get("delta") for e in got if e["event"] == "text_delta"] == ["0", "1", "2", "3", "4"]
