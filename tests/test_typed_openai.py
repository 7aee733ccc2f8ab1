"""Typed OpenAI-compatible calls end to end against a local provider server."""

import asyncio
import ctypes
import gc
import json
import random
import ssl
import sys
import time
import weakref

import pytest

import korvel_gateway as kg
from support.calls import collect, provider_error
from support.fake_provider import FakeProvider, Reply, Stream, sse
from support.families import OPENAI_COMPAT
from support.forward_proxy import ForwardProxy

REQUEST = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Hi"}]}
COMPLETION = {
    "id": "chatcmpl-1",
    "model": "gpt-4o-mini-2024",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello!"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 3, "prompt_tokens_details": {"cached_tokens": 2}},
}


@pytest.fixture
def runtime():
    return kg.ProviderRuntime()


def handle(runtime, server, provider="openai", **kw):
    return OPENAI_COMPAT.handle(server, "sk-test", provider, runtime, **kw)


def test_classes_are_registered_in_order():
    names = [n for n in vars(kg._native) if not n.startswith("_")]
    assert names[9:13] == ["ProviderRuntime", "TypedProvider", "TypedEventStreamIter", "Gateway"]
    assert kg.ProviderRuntime.__text_signature__ == "()"
    assert kg.ProviderRuntime.__doc__.startswith("Persistent typed provider factory.")
    assert kg.TypedProvider.__doc__ == (
        "A persistent provider handle accepting and returning Korvel chat-contract v1 JSON documents.")
    for cls in (kg.ProviderRuntime, kg.TypedProvider, kg.TypedEventStreamIter):
        assert cls.__module__ == "korvel_gateway"
    with pytest.raises(TypeError):
        kg.TypedProvider()
    with pytest.raises(TypeError):
        kg.TypedEventStreamIter()
    assert kg.ProviderRuntime.openai_compat.__text_signature__ == (
        "($self, provider, base_url, api_key, timeout_secs=None, stream_idle_timeout_secs=None, "
        "max_retries=None, headers_json=None)")
    assert kg.TypedProvider.complete_json.__text_signature__ == "($self, request_json, wire_headers_json=None)"


@pytest.mark.asyncio
async def test_complete_sends_the_request_and_decodes_the_answer(runtime, server):
    server.enqueue(Reply(COMPLETION, headers={"x-request-id": "req-9"}))
    p = runtime.openai_compat("openai", server.url + "/v1//", "sk-test",
                              headers_json='{"X-Team":"base","x-over":"base","Authorization":"Bearer stolen"}')
    assert p.provider == "openai"
    text = await p.complete_json(json.dumps(REQUEST | {"temperature": 0.5}),
                                 wire_headers_json='{"x-over":"call","x-korvel-step-id":"s1","host":"evil"}')
    [req] = server.requests
    assert (req.method, req.path) == ("POST", "/v1/chat/completions")
    assert req.header("authorization") == "Bearer sk-test"
    assert req.header("content-type") == "application/json"
    assert (req.header("x-team"), req.header("x-over"), req.header("x-korvel-step-id")) == ("base", "call", "s1")
    assert req.header("host").startswith("127.0.0.1:")
    assert req.json() == {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Hi"}],
                          "temperature": 0.5}
    response = json.loads(text)
    assert response["schema_version"] == "1" and response["id"] == "chatcmpl-1"
    assert response["model"] == "gpt-4o-mini-2024"
    assert response["output"] == {"content": "Hello!"}
    assert response["finish_reason"] == "stop"
    usage = response["usage"]
    assert (usage["tokens_in"], usage["tokens_out"], usage["cache_read_tokens"]) == (10, 3, 2)
    assert (usage["completeness"], usage["attempts"], usage["outcome"]) == ("final", 1, "success")
    assert usage["duration_source"] == "boundary"
    assert response["extensions"]["openai"] == COMPLETION


@pytest.mark.asyncio
async def test_empty_key_sends_no_credential_and_session_header_goes_to_catalog_providers(runtime, server):
    server.enqueue(Reply(COMPLETION), Reply(COMPLETION))
    await runtime.openai_compat("openai", server.url, "").complete_json(json.dumps(REQUEST))
    request = REQUEST | {"metadata": {"session_id": "  conv\n42  "}}
    await runtime.openai_compat("vantorin", server.url, "k").complete_json(json.dumps(request))
    plain, vantorin = server.requests
    assert plain.header("authorization") is None
    assert plain.header("x-vantorin-session-id") is None
    assert vantorin.header("x-vantorin-session-id") not in (None, "")
    assert "\n" not in vantorin.header("x-vantorin-session-id")


@pytest.mark.parametrize(
    "request_json, message",
    [
        pytest.param("{", "invalid ChatRequestV1 JSON: ", id="not-json"),
        pytest.param('{"messages":[]}', "invalid ChatRequestV1 JSON: missing field `model`", id="no-model"),
        pytest.param('{"model":" ","messages":[]}', "invalid ChatRequestV1: ", id="blank-model"),
    ],
)
def test_bad_requests_fail_before_any_awaitable(runtime, server, request_json, message):
    p = handle(runtime, server)
    for call in (p.complete_json, p.stream_json):
        with pytest.raises(ValueError) as info:
            call(request_json)
        assert str(info.value).startswith(message)
    with pytest.raises(ValueError, match="headers_json must be a string map"):
        p.complete_json(json.dumps(REQUEST), wire_headers_json="[1]")
    assert server.requests == []


def test_factory_argument_errors(runtime):
    with pytest.raises(TypeError, match="provider"):
        runtime.openai_compat(None, "http://x", "k")
    with pytest.raises(OverflowError, match="max_retries"):
        runtime.openai_compat("p", "http://x", "k", max_retries=2**32)
    with pytest.raises(TypeError, match="timeout_secs"):
        runtime.openai_compat("p", "http://x", "k", timeout_secs="1")
    with pytest.raises(ValueError, match="invalid header name"):
        runtime.openai_compat("p", "http://x", "k", headers_json='{"a b":"c"}')


def test_no_running_loop_is_a_runtime_error(runtime, server):
    with pytest.raises(RuntimeError):
        handle(runtime, server).complete_json(json.dumps(REQUEST))


@pytest.mark.asyncio
async def test_cancelling_a_call_aborts_its_transfer(runtime, server):
    server.enqueue(Reply(COMPLETION, delay=30))
    task = asyncio.ensure_future(handle(runtime, server).complete_json(json.dumps(REQUEST)))
    assert await asyncio.to_thread(server.wait_for, lambda s: len(s.requests) == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.to_thread(server.wait_for, lambda s: s.closed_connections == 1)


CHUNKS = [
    {"id": "c1", "model": "m-1", "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]},
    {"id": "c1", "choices": [{"index": 0, "delta": {"content": "Hel"}}]},
    {"id": "c1", "choices": [{"index": 0, "delta": {"tool_calls": [
        {"index": 0, "id": "call_1", "function": {"name": "get", "arguments": "{\"a\""}}]}}]},
    {"id": "c1", "choices": [{"index": 0, "delta": {"tool_calls": [
        {"index": 0, "function": {"arguments": ":1}"}}]}}]},
    {"id": "c1", "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]},
    {"id": "c1", "choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 7}},
]


@pytest.mark.asyncio
async def test_stream_events_in_order(runtime, server):
    server.enqueue(Stream(sse(*CHUNKS), gap=0.005))
    events = await collect(handle(runtime, server).stream_json(json.dumps(REQUEST)))
    body = server.requests[0].json()
    assert body["stream"] is True and body["stream_options"] == {"include_usage": True}
    assert [e["event"] for e in events] == [
        "response_start", "text_delta", "text_delta", "tool_call_start", "tool_call_arguments_delta",
        "tool_call_arguments_delta", "tool_call_end", "finish", "usage"]
    assert events[0] == {"event": "response_start", "id": "c1", "model": "m-1"}
    assert events[3] == {"event": "tool_call_start", "index": 0, "id": "call_1", "name": "get"}
    usage = events[-1]["usage"]
    assert (usage["tokens_in"], usage["tokens_out"], usage["outcome"]) == (5, 7, "success")
    assert usage["time_to_first_token_source"] == "boundary"


@pytest.mark.asyncio
async def test_awaiting_the_first_event_of_a_dropped_iterator(runtime, server):
    # `anext()` on a temporary: the waiting call keeps its iterator alive.
    server.enqueue(Stream(sse(*CHUNKS), gap=0.05))
    first = json.loads(await anext(handle(runtime, server).stream_json(json.dumps(REQUEST))))
    assert first == {"event": "response_start", "id": "c1", "model": "m-1"}
    assert server.wait_for(lambda s: s.closed_connections == 1)


@pytest.mark.asyncio
async def test_buffered_items_await_like_any_awaitable(runtime, server):
    # Once the items are buffered, __anext__ hands out awaitables that are
    # already done; they must still work wherever an awaitable goes.
    server.enqueue(Stream(sse(*CHUNKS)))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    await asyncio.sleep(0.3)
    first = await asyncio.wait_for(it.__anext__(), 5)
    assert json.loads(first)["event"] == "response_start"
    steps = it.__anext__().__await__()
    with pytest.raises(StopIteration) as done:
        steps.send(None)
    assert json.loads(done.value.value)["event"] == "text_delta"
    with pytest.raises(ValueError, match="thrown"):
        it.__anext__().__await__().throw(ValueError("thrown"))
    # A trace function makes the interpreter drive awaits through send().
    events = []
    sys.settrace(lambda *a: None)
    try:
        async for e in it:
            events.append(json.loads(e)["event"])
    finally:
        sys.settrace(None)
    assert events[-2:] == ["finish", "usage"]


@pytest.mark.asyncio
async def test_a_ready_awaitable_that_fails_sets_no_result(runtime, server):
    # am_send's protocol: an error leaves the result null. PyIter_Send calls
    # the slot directly, so the test sees exactly what the slot left there.
    send = ctypes.pythonapi.PyIter_Send
    send.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_void_p)]
    send.restype = ctypes.c_int
    server.enqueue(Stream(sse(*CHUNKS)))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    assert len(await collect(it)) == 9
    ended = it.__anext__()  # the end, already known: a ready awaitable
    assert not isinstance(ended, asyncio.Future)
    for expected in (StopAsyncIteration, StopIteration):  # then it is spent
        result = ctypes.c_void_p(0xDEAD)
        with pytest.raises(expected):
            send(ended, None, ctypes.byref(result))
        assert result.value is None
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


@pytest.mark.asyncio
async def test_overlapping_anext_calls_take_items_in_order(runtime, server):
    pieces = sse(*[{"choices": [{"index": 0, "delta": {"content": str(i)}}]} for i in range(30)])
    server.enqueue(Stream(pieces, gap=0.002))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    events = await asyncio.gather(*(it.__anext__() for _ in range(31)))
    deltas = [json.loads(e).get("delta") for e in events[1:]]
    assert deltas == [str(i) for i in range(30)]


@pytest.mark.asyncio
async def test_cancelled_anext_loses_no_item(runtime, server):
    pieces = sse(*[{"choices": [{"index": 0, "delta": {"content": str(i)}}]} for i in range(5)])
    server.enqueue(Stream(pieces, gap=0.05))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    got = []
    while True:
        try:
            got.append(json.loads(await asyncio.wait_for(it.__anext__(), 0.01)))
        except asyncio.TimeoutError:
            continue
        except StopAsyncIteration:
            break
    assert [e.get("delta") for e in got[1:]] == ["0", "1", "2", "3", "4"]


@pytest.mark.asyncio
async def test_dropping_the_iterator_closes_the_upstream_connection(runtime, server):
    server.enqueue(Stream(sse(*CHUNKS), stall_after=2))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    first = json.loads(await it.__anext__())
    assert first["event"] == "response_start"
    del it
    gc.collect()
    assert await asyncio.to_thread(server.wait_for, lambda s: s.closed_connections == 1)


def waiting_anext(it, settled_before_close=False):
    """An __anext__ left waiting on a loop of its own, which is then closed;
    with `settled_before_close`, once its item is on the way to the loop."""
    loop = asyncio.new_event_loop()

    async def start():
        return it.__anext__()

    future = loop.run_until_complete(start())
    assert not future.done()
    if settled_before_close:
        assert wait_until(lambda: len(loop._ready) > 0)
    loop.close()
    return future


def wait_until(predicate, timeout=5.0) -> bool:
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.01)
    return predicate()


def test_a_wait_whose_loop_closed_lets_its_stream_go(runtime, server):
    # Nothing can ever settle the wait once its loop is closed: when the host
    # lets go of the iterator and the wait, they go, and with them the pump
    # and the upstream connection, even while the upstream keeps it open.
    server.enqueue(Stream(sse(*CHUNKS), stall_after=0))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    future = waiting_anext(it)
    gone = weakref.ref(future)
    del it, future
    gc.collect()
    assert gone() is None
    assert server.wait_for(lambda s: s.closed_connections == 1)


@pytest.mark.parametrize("settled_before_close", [False, True], ids=["arriving-after", "queued-before"])
def test_an_item_for_a_wait_whose_loop_closed_goes_to_the_next_wait(runtime, server, settled_before_close):
    # The first item comes for a wait on a loop that is closed before it
    # could take it: it is neither lost nor left blocking the waits after it.
    server.enqueue(Stream(sse(*CHUNKS), delay=0 if settled_before_close else 0.2))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    stale = waiting_anext(it, settled_before_close)

    async def rest():
        return [json.loads(e) async for e in it]

    events = asyncio.run(asyncio.wait_for(rest(), 5))
    assert [e["event"] for e in events] == [
        "response_start", "text_delta", "text_delta", "tool_call_start", "tool_call_arguments_delta",
        "tool_call_arguments_delta", "tool_call_end", "finish", "usage"]
    assert not stale.done()


@pytest.mark.asyncio
async def test_slow_consumer_pauses_the_stream(runtime, server):
    # Far more events than the channel holds: the consumer sees all of them,
    # in order, however slowly it reads.
    count = 500
    pieces = sse(*[{"choices": [{"index": 0, "delta": {"content": f"{i},"}}]} for i in range(count)])
    server.enqueue(Stream(pieces))
    it = handle(runtime, server).stream_json(json.dumps(REQUEST))
    text = []
    async for event in it:
        e = json.loads(event)
        if e["event"] == "text_delta":
            text.append(e["delta"])
            if len(text) % 100 == 0:
                await asyncio.sleep(0.05)
    assert "".join(text) == "".join(f"{i}," for i in range(count))


@pytest.mark.asyncio
async def test_events_keep_their_order_whoever_decodes_them(runtime, server):
    # Bursts of events, with pauses on both sides: some are decoded on the
    # runtime as they arrive, some by the consumer once it has caught up.
    # Every event comes once, in order.
    rng = random.Random(7)
    count = 2000
    pieces = sse(*[{"choices": [{"index": 0, "delta": {"content": f"{i},"}}]} for i in range(count)])
    bursts = []
    while pieces:
        n = rng.randint(1, 150)
        bursts.append("".join(pieces[:n]))
        pieces = pieces[n:]
    server.enqueue(Stream(bursts, gap=0.001))
    text = []
    async for event in handle(runtime, server).stream_json(json.dumps(REQUEST)):
        e = json.loads(event)
        if e["event"] == "text_delta":
            text.append(e["delta"])
            if rng.random() < 0.01:
                await asyncio.sleep(0.002)
    assert "".join(text) == "".join(f"{i}," for i in range(count))


@pytest.mark.asyncio
async def test_https_with_a_trusted_ca(runtime, monkeypatch, tmp_path):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    cert.configure_cert(context)
    server = FakeProvider(tls=context)
    try:
        server.enqueue(Reply(COMPLETION))
        untrusted = runtime.openai_compat("openai", server.url, "k")
        with pytest.raises(kg.KorvelProviderError) as info:
            await untrusted.complete_json(json.dumps(REQUEST))
        assert provider_error(info)["code"] == "transport_error"

        bundle = tmp_path / "ca.pem"
        ca.cert_pem.write_to_path(str(bundle))
        monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
        server.enqueue(Reply(COMPLETION))
        text = await runtime.openai_compat("openai", server.url, "k").complete_json(json.dumps(REQUEST))
        assert json.loads(text)["output"]["content"] == "Hello!"
    finally:
        server.close()


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
@pytest.mark.asyncio
async def test_proxy_environment_is_honoured(runtime, server, monkeypatch, variable):
    for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)
    proxy = ForwardProxy()
    try:
        monkeypatch.setenv(variable, proxy.url)
        server.enqueue(Reply(COMPLETION), Reply(COMPLETION))
        await handle(runtime, server).complete_json(json.dumps(REQUEST))
        assert proxy.seen == [f"POST {server.url}/v1/chat/completions"]
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
        await handle(runtime, server).complete_json(json.dumps(REQUEST))
        assert len(proxy.seen) == 1
    finally:
        proxy.close()
