"""Retries, the circuit breaker and the stream idle timeout, against a local
server injecting faults. Time-dependent checks assert lower bounds only."""

import json
import time

import pytest
from support.fake_provider import Reply, Stream, sse

import korvel_gateway as kg

REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "Hi"}]})
GOOD = {"id": "c", "model": "m", "choices": [{"index": 0, "message": {"content": "ok"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 1}}
DELTA = {"choices": [{"index": 0, "delta": {"content": "x"}}]}
USAGE = {"choices": [], "usage": {"prompt_tokens": 1, "completion_tokens": 1}}


def handle(server, **kw):
    return kg.ProviderRuntime().openai_compat("acme", server.url, "sk", **kw)


def code_of(info) -> str:
    return json.loads(str(info.value))["code"]


@pytest.mark.asyncio
async def test_transient_failures_are_retried_with_backoff(server):
    server.enqueue(Reply("slow", status=429), Reply("boom", status=502), Reply(GOOD))
    started = time.monotonic()
    text = await handle(server, max_retries=2).complete_json(REQUEST)
    assert time.monotonic() - started >= 0.55  # 0.2 s + 0.4 s of backoff
    assert json.loads(text)["usage"]["attempts"] == 3
    assert len(server.requests) == 3


@pytest.mark.parametrize(
    "reply, code",
    [
        pytest.param(Reply("bad", status=400), "upstream_error", id="400"),
        pytest.param(Reply("key", status=401), "authentication_error", id="401"),
    ],
)
@pytest.mark.asyncio
async def test_final_errors_are_not_retried(server, reply, code):
    server.enqueue(reply)
    with pytest.raises(kg.KorvelProviderError) as info:
        await handle(server, max_retries=3).complete_json(REQUEST)
    assert code_of(info) == code and len(server.requests) == 1


@pytest.mark.asyncio
async def test_no_retry_by_default(server):
    server.enqueue(Reply("down", status=503))
    with pytest.raises(kg.KorvelProviderError):
        await handle(server).complete_json(REQUEST)
    assert len(server.requests) == 1


@pytest.mark.asyncio
async def test_breaker_opens_after_five_failed_calls(server):
    server.default = Reply("down", status=503)
    p = handle(server)
    for _ in range(5):
        with pytest.raises(kg.KorvelProviderError) as info:
            await p.complete_json(REQUEST)
        assert code_of(info) == "upstream_error"
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(REQUEST)
    err = json.loads(str(info.value))
    assert (err["code"], err["http_status"], err["message"]) == ("circuit_open", 503,
                                                                 "circuit open (upstream failing)")
    assert len(server.requests) == 5
    # Another handle has its own breaker.
    server.default = Reply(GOOD)
    assert json.loads(await handle(server).complete_json(REQUEST))["output"]["content"] == "ok"


@pytest.mark.asyncio
async def test_callers_own_failures_never_open_the_breaker(server):
    # Rejections of the caller's requests say nothing of the provider's
    # health: a run of them must not shut the handle for its other callers.
    p = handle(server)
    rejections = [Reply("bad", status=400), Reply("key", status=401), Reply("no", status=403),
                  Reply("none", status=404), Reply("bad", status=422)]
    for _ in range(3):
        for reply in rejections:
            server.enqueue(reply)
            with pytest.raises(kg.KorvelProviderError) as info:
                await p.complete_json(REQUEST)
            assert code_of(info) != "circuit_open"
        server.enqueue(Reply("bad", status=400))
        with pytest.raises(kg.KorvelProviderError) as info:
            async for _ in p.stream_json(REQUEST):
                pass
        assert code_of(info) == "upstream_error"
        # Refused before sending: the request itself is wrong.
        with pytest.raises(ValueError):
            p.complete_json(json.dumps({"model": " ", "messages": []}))
    server.enqueue(Reply(GOOD))
    assert json.loads(await p.complete_json(REQUEST))["output"]["content"] == "ok"
    # The provider's own failures still count: 408, 429, an unreadable
    # answer and 5xx.
    server.enqueue(Reply("late", status=408), Reply("slow", status=429), Reply("<html>"), Reply("busy", status=500),
                   Reply("busy", status=503))
    for _ in range(5):
        with pytest.raises(kg.KorvelProviderError) as info:
            await p.complete_json(REQUEST)
        assert code_of(info) != "circuit_open"
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(REQUEST)
    assert code_of(info) == "circuit_open"


@pytest.mark.asyncio
async def test_retried_timeout_then_success(server):
    server.enqueue(Reply(GOOD, delay=2), Reply(GOOD))
    text = await handle(server, timeout_secs=0.2, max_retries=1).complete_json(REQUEST)
    assert json.loads(text)["usage"]["attempts"] == 2


@pytest.mark.asyncio
async def test_stream_idle_timeout_ends_the_stream(server):
    server.enqueue(Stream(sse(DELTA, DELTA, DELTA), stall_after=1))
    it = handle(server, stream_idle_timeout_secs=0.3).stream_json(REQUEST)
    events = []
    with pytest.raises(kg.KorvelProviderError) as info:
        async for e in it:
            events.append(json.loads(e)["event"])
    assert events[:2] == ["response_start", "text_delta"]
    err = json.loads(str(info.value))
    assert (err["code"], err["message"]) == ("timeout", "timed out after 0.3s")
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


@pytest.mark.asyncio
async def test_slow_drip_under_the_idle_limit_completes(server):
    server.enqueue(Stream(sse(DELTA, DELTA, DELTA, USAGE), gap=0.1))
    events = [json.loads(e) async for e in handle(server, stream_idle_timeout_secs=0.5).stream_json(REQUEST)]
    assert events[-1]["event"] == "usage"


@pytest.mark.asyncio
async def test_stream_opened_on_a_later_attempt_carries_its_attempts(server):
    server.enqueue(Reply("busy", status=429), Reply("busy", status=500), Stream(sse(DELTA, USAGE)))
    events = [json.loads(e) async for e in handle(server, max_retries=2).stream_json(REQUEST)]
    [usage] = [e for e in events if e["event"] == "usage"]
    assert usage["usage"]["attempts"] == 3
