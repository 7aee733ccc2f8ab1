"""What every provider family does alike, written once over the family table:
failures are typed, a stream reads the same however its bytes are cut, an
error inside a stream ends it with a typed error, the credential never shows,
and every ending of a metered call or stream is metered."""

import asyncio
import gc
import json
import socket

import pytest

import korvel_gateway as kg
from support.calls import check_usage, collect, events_until_failure, provider_error
from support.fake_provider import Drop, Reply
from support.families import ANSWER_TEXT, DELTAS, KEY, REQUEST, STREAM_TEXT, each, each_with
from support.streams import cuttings, ndjson_line, sse_event

BODY = json.dumps(REQUEST)
OVERLOADED = {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def content(events: list[dict]) -> list[dict]:
    return [e for e in events if e["event"] != "usage"]


def usage_seen(events: list[dict]) -> list[tuple]:
    return [(e["usage"]["completeness"], e["usage"]["tokens_in"], e["usage"]["tokens_out"])
            for e in events if e["event"] == "usage"]


def head_usage(family) -> list[tuple]:
    """The usage a stream gives before it fails after its head: partial, never an outcome."""
    return [("partial", *family.head_usage)] if family.head_usage else []


def first_text(family) -> list[dict]:
    """The stream's events up to and with its first text delta: what its head gives."""
    events = [e for e in family.stream_events if e != "usage"]
    return events[:[e["event"] for e in events].index("text_delta") + 1]


# ---- Failures are typed ----------------------------------------------------------

# reply(family), code, retryable, http_status, message, request_id
FAILURES = [
    pytest.param(lambda f: Reply("bad", status=400), "upstream_error", False, 400, "upstream status 400: bad", None,
                 id="400"),
    pytest.param(lambda f: Reply({"error": "bad key"}, status=401), "authentication_error", False, 401,
                 "auth failed (401/403)", None, id="401"),
    pytest.param(lambda f: Reply("no", status=403), "authentication_error", False, 401, "auth failed (401/403)",
                 None, id="403-reports-401"),
    pytest.param(lambda f: Reply("not found", status=404, headers={f.request_id_header: "abc"}), "upstream_error",
                 False, 404, "upstream status 404: not found [request-id: abc]", "abc", id="404-with-request-id"),
    pytest.param(lambda f: Reply({"error": "model 'x' not found"}, status=404), "upstream_error", False, 404,
                 "upstream status 404: {\"error\": \"model 'x' not found\"}", None, id="404-json"),
    pytest.param(lambda f: Reply({"error": {"message": "slow down"}}, status=429), "rate_limited", True, 429,
                 "rate limited (429)", None, id="429"),
    pytest.param(lambda f: Reply(" \n ", status=500), "upstream_error", True, 500, "upstream status 500", None,
                 id="500-blank"),
    pytest.param(lambda f: Reply("busy", status=503), "upstream_error", True, 503, "upstream status 503: busy", None,
                 id="503"),
    pytest.param(lambda f: Reply(OVERLOADED, status=529, headers={f.request_id_header: "req_011"}),
                 "upstream_error", True, 529, f"upstream status 529: {json.dumps(OVERLOADED)} [request-id: req_011]",
                 "req_011", id="529-json-with-request-id"),
    pytest.param(lambda f: Reply("<html>"), "transport_error", True, None, None, None, id="200-not-json"),
    pytest.param(lambda f: Drop(), "transport_error", True, None, None, None, id="dropped"),
]


@pytest.mark.parametrize("reply, code, retryable, status, message, request_id", FAILURES)
@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_failures_are_typed(server, family, reply, code, retryable, status, message, request_id):
    server.enqueue(reply(family))
    p = family.handle(server, provider="acme")
    with pytest.raises(kg.KorvelProviderError) as info:
        await p.complete_json(BODY)
    err = provider_error(info)
    assert (err["code"], err["retryable"], err.get("http_status")) == (code, retryable, status)
    assert err["provider"] == p.provider == ("acme" if family.reports_given_name else family.provider)
    if message is not None:
        assert err["message"] == message
    if code == "upstream_error":
        body = reply(family).payload().decode().strip()
        assert err.get("request_id") == request_id
        assert err.get("details", {}).get("upstream_body") == (body or None)
    assert KEY not in str(info.value)


@pytest.mark.parametrize("family, answer, message", each_with(lambda f: f.unreadable))
@pytest.mark.asyncio
async def test_an_answer_without_the_familys_content_is_a_transport_error(server, family, answer, message):
    server.enqueue(Reply(answer))
    with pytest.raises(kg.KorvelProviderError) as info:
        await family.handle(server).complete_json(BODY)
    err = provider_error(info)
    assert (err["code"], err["retryable"], err.get("http_status")) == ("transport_error", True, None)
    if message is not None:
        assert err["message"] == message


@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_connection_refused_and_timeout(server, family):
    refused = family.handle(f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(kg.KorvelProviderError) as info:
        await refused.complete_json(BODY)
    assert provider_error(info)["code"] == "transport_error"
    server.enqueue(Reply(family.answer, delay=2))
    with pytest.raises(kg.KorvelProviderError) as info:
        await family.handle(server, timeout_secs=0.2).complete_json(BODY)
    err = provider_error(info)
    assert (err["code"], err["message"], err["http_status"]) == ("timeout", "timed out after 0.2s", 504)


# reply(family), code, http_status, request_id
OPEN_FAILURES = [
    pytest.param(lambda f: Reply({"message": "slow down"}, status=429), "rate_limited", 429, None, id="429"),
    pytest.param(lambda f: Reply("bad", status=401), "authentication_error", 401, None, id="401"),
    pytest.param(lambda f: Reply({"error": "model 'x' not found"}, status=404), "upstream_error", 404, None,
                 id="404"),
    pytest.param(lambda f: Reply("down", status=500), "upstream_error", 500, None, id="500"),
    pytest.param(lambda f: Reply(OVERLOADED, status=529, headers={f.request_id_header: "req_s"}), "upstream_error",
                 529, "req_s", id="529-with-request-id"),
    pytest.param(lambda f: Drop(), "transport_error", None, None, id="dropped"),
]


@pytest.mark.parametrize("reply, code, status, request_id", OPEN_FAILURES)
@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_stream_open_failure_is_one_error_item(server, family, reply, code, status, request_id):
    server.enqueue(reply(family))
    it = family.handle(server).stream_json(BODY)
    seen, err = await events_until_failure(it)
    assert seen == []
    assert (err["code"], err.get("http_status"), err.get("request_id")) == (code, status, request_id)
    assert KEY not in json.dumps(err)


@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_stream_cut_midway_is_a_transport_error(server, family):
    server.enqueue(family.reply(family.stream, drop_after=len(family.head)))
    it = family.handle(server).stream_json(BODY)
    assert it.__aiter__() is it
    seen, err = await events_until_failure(it)
    assert content(seen) == first_text(family)
    assert usage_seen(seen) == head_usage(family)
    assert all("outcome" not in e["usage"] for e in seen if e["event"] == "usage"), "never a success"
    assert (err["code"], err["retryable"]) == ("transport_error", True)
    assert KEY not in json.dumps(err)


# ---- Answers and streams -----------------------------------------------------------

@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_answer_and_its_native_body(server, family):
    server.enqueue(Reply(family.answer), Reply(family.answer))
    p = family.handle(server)
    response = json.loads(await p.complete_json(BODY))
    [req] = server.requests
    assert (req.method, req.path) == ("POST", family.path)
    assert response["output"]["content"] == ANSWER_TEXT
    usage = response["usage"]
    assert (usage["tokens_in"], usage["tokens_out"], usage["completeness"], usage["outcome"]) == (
        12, 3, "final", "success")
    assert (usage["attempts"], usage["basis"], usage["duration_source"]) == (1, "provider_reported", "boundary")
    assert response["extensions"][family.native] == family.answer
    lean = json.loads(await p.complete_json(json.dumps(REQUEST | {"include_native_response": False})))
    assert family.native not in lean.get("extensions", {})


@pytest.mark.parametrize("family, pieces", each_with(lambda f: cuttings(f.stream)))
@pytest.mark.asyncio
async def test_stream_however_the_bytes_are_cut(server, family, pieces):
    server.enqueue(family.reply(pieces))
    events = await collect(family.handle(server).stream_json(BODY))
    usage = [e["usage"] for e in events if e["event"] == "usage"]
    check_usage(usage, (12, 3, 0, 0))
    assert usage[-1]["time_to_first_token_source"] == usage[-1]["duration_source"] == "boundary"
    shape = ["usage" if e["event"] == "usage" else e for e in events
             if e["event"] != "usage" or e["usage"]["completeness"] == "final"]
    assert shape == family.stream_events
    assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == STREAM_TEXT


def error_line(family, event: dict) -> bytes:
    """An event framed as the family frames its stream."""
    return ndjson_line(event) if family.framing == "ndjson" else sse_event(event, named="type" in event)


# How the upstream reports a failure inside the stream: the family's own
# error event, or an "error" member that is a plain string, with or without
# a type saying so.
ERROR_EVENTS = [
    pytest.param(lambda f, text: f.error_event(text), id="native"),
    pytest.param(lambda f, text: error_line(f, {"error": text}), id="error-string"),
    pytest.param(lambda f, text: error_line(f, {"type": "error", "error": text}), id="typed-error-string"),
]


@pytest.mark.parametrize("error_event", ERROR_EVENTS)
@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_an_error_inside_the_stream_ends_it(server, family, error_event):
    # The upstream reported the failure in the stream's bytes: the stream
    # ends with an error, never as a finished answer with its usage, and
    # nothing after the error is read.
    server.enqueue(family.reply(family.head + [error_event(family, "The model is overloaded")] + family.tail))
    seen, err = await events_until_failure(family.handle(server).stream_json(BODY))
    assert content(seen) == first_text(family)
    assert usage_seen(seen) == head_usage(family)
    assert all("outcome" not in e["usage"] for e in seen if e["event"] == "usage"), "never a success"
    assert (err["code"], err["message"], err["retryable"], err["provider"]) == (
        "transport_error", "transport error: The model is overloaded", True, family.provider)


@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_concurrent_calls_and_streams_share_one_handle(server, family):
    server.default = Reply(family.answer)
    p = family.handle(server)
    answers = await asyncio.gather(*(p.complete_json(BODY) for _ in range(40)))
    assert all(json.loads(a)["output"]["content"] == ANSWER_TEXT for a in answers)
    server.default = family.reply(family.stream)
    runs = await asyncio.gather(*(collect(p.stream_json(BODY)) for _ in range(20)))
    for events in runs:
        assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == STREAM_TEXT
        assert [e["usage"]["tokens_out"] for e in events if e["event"] == "usage"][-1] == 3


# ---- Metering of every ending --------------------------------------------------------

def estimated_tokens(text: str) -> int:
    """The byte-derived floor: one token per four bytes, rounded up."""
    return -(-len(text.encode()) // 4)


def after_output(family, text: str) -> tuple:
    """What a stream cut off after delivering `text` meters: the usage it had
    reported, else the floor estimated from the request's and the output's bytes."""
    if family.head_usage:
        return ("partial", "provider_reported", *family.head_usage)
    request_text = "".join(m["content"] for m in REQUEST["messages"])
    return ("partial", "estimated", estimated_tokens(request_text), estimated_tokens(text))


def usage_piece(family) -> int:
    """The index of the first piece after the head that carries the final usage."""
    return next(i for i in range(len(family.head), len(family.stream))
                if b"usage" in family.stream[i] or b"eval_count" in family.stream[i])


def deltas_before(family, at: int) -> list[str]:
    return [d for p in family.stream[:at] for d in DELTAS if d.encode() in p]


async def read_deltas(it, n: int) -> None:
    while n:
        n -= json.loads(await it.__anext__())["event"] == "text_delta"


async def completed_call(server, family, llm):
    server.enqueue(Reply(family.answer))
    await llm.complete_json(BODY)
    return "success", ("final", "provider_reported", 12, 3)


async def failed_call(server, family, llm):
    server.enqueue(Reply({"error": {"message": "no"}}, status=400))
    with pytest.raises(kg.KorvelProviderError):
        await llm.complete_json(BODY)
    return "error", None


async def cancelled_call(server, family, llm):
    server.enqueue(Reply(family.answer, delay=30))
    task = asyncio.ensure_future(llm.complete_json(BODY))
    assert await asyncio.to_thread(server.wait_for, lambda s: len(s.requests) == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    return "cancelled", None


async def completed_stream(server, family, llm):
    server.enqueue(family.reply(family.stream))
    await collect(llm.stream_json(BODY))
    return "success", ("final", "provider_reported", 12, 3)


async def stream_refused(server, family, llm):
    server.enqueue(Reply({"error": {"message": "no"}}, status=400))
    await events_until_failure(llm.stream_json(BODY))
    return "error", None


async def stream_failing_midway(server, family, llm):
    server.enqueue(family.reply(family.stream, drop_after=len(family.head)))
    await events_until_failure(llm.stream_json(BODY))
    return "error", after_output(family, DELTAS[0])


async def dropped_stream(server, family, llm):
    # Read all the head gives, then drop the iterator with the upstream stalled.
    server.enqueue(family.reply(family.stream, stall_after=len(family.head)))
    it = llm.stream_json(BODY)
    for _ in range(len(first_text(family)) + len(head_usage(family))):
        await it.__anext__()
    del it
    gc.collect()
    return "cancelled", after_output(family, DELTAS[0])


async def stream_dropped_after_output(server, family, llm):
    # Every text delta read, then the iterator dropped with the upstream
    # stalled just before the piece carrying the final usage.
    at = usage_piece(family)
    server.enqueue(family.reply(family.stream, stall_after=at))
    it = llm.stream_json(BODY)
    await read_deltas(it, len(deltas_before(family, at)))
    del it
    gc.collect()
    return "cancelled", after_output(family, "".join(deltas_before(family, at)))


async def stream_failing_after_output(server, family, llm):
    # Every text delta sent, then the connection closed before the final usage.
    at = usage_piece(family)
    server.enqueue(family.reply(family.stream, drop_after=at))
    seen, _ = await events_until_failure(llm.stream_json(BODY))
    text = "".join(e["delta"] for e in seen if e["event"] == "text_delta")
    assert text == "".join(deltas_before(family, at))
    return "error", after_output(family, text)


ENDINGS = [completed_call, failed_call, cancelled_call, completed_stream, stream_refused, stream_failing_midway,
           dropped_stream, stream_dropped_after_output, stream_failing_after_output]


@pytest.mark.parametrize("ending", [pytest.param(e, id=e.__name__.replace("_", "-")) for e in ENDINGS])
@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_every_ending_is_metered_once(server, tmp_path, family, ending):
    sink = tmp_path / "usage.jsonl"
    gateway = kg.Gateway(sink_path=str(sink))
    gateway.add_virtual_key("vk_alice", subject="alice", group="eng")
    llm = family.handle(server).metered(gateway, "vk_alice", session_id="sess-1", route="chat")
    outcome, usage = await ending(server, family, llm)
    assert await asyncio.to_thread(server.wait_for, lambda _: len(gateway.events()) == 1)
    [event] = gateway.events()
    [line] = [json.loads(text) for text in sink.read_text().splitlines()]
    assert all(line.get(k) == v for k, v in event.items())
    completeness, basis, tokens_in, tokens_out = usage or ("unavailable", "provider_reported", 0, 0)
    assert (event["model"], event["tokens_in"], event["tokens_out"], event["usage_completeness"],
            line["usage_basis"], event["outcome"]) == (
        REQUEST["model"], tokens_in, tokens_out, completeness, basis, outcome)
    assert (event["provider"], event["virtual_key_id"], event["session_id"], event["route"]) == (
        llm.provider, "vk_alice", "sess-1", "chat")
    assert gateway.spent("group:eng") == tokens_in + tokens_out
