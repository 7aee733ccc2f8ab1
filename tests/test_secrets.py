"""A handle's credential never shows: not in exception messages, error
documents, log records or reprs, whatever failed — even when the upstream
echoes the credential back in its error body or stream error event."""

import json
import logging
import socket
import ssl

import pytest

import korvel_gateway as kg
from support.calls import failure_of
from support.fake_provider import FakeProvider, Reply
from support.families import FAMILIES, each

KEY = "sk-live-7Qe9ZxW2vB5nR8tL1mK4"
REQUEST = json.dumps({"model": "m", "max_output_tokens": 16, "messages": [{"role": "user", "content": "Hi"}]})


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="korvel")
    caplog.set_level(logging.DEBUG, logger="korvel_providers")
    return caplog


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make(runtime, family, base_url):
    return family.by_name(runtime, base_url, KEY, max_retries=0)


def assert_hidden(*texts):
    for text in texts:
        assert KEY not in text and KEY[:12] not in text, text


def check(error, logs, *objects):
    document = json.loads(str(error))
    assert_hidden(str(error), repr(error), json.dumps(document), *(repr(o) for o in objects))
    assert_hidden(*(r.getMessage() + repr(r.__dict__) for r in logs.records))
    return document


ECHOES = [
    # an error body quoting the credential as sent, whole and cut off at the
    # body's length limit
    ("status 500, echoed", lambda: Reply({"error": {"message": f"bad header Authorization: Bearer {KEY}"}},
                                         status=500)),
    ("status 400, echoed at the cut", lambda: Reply("x" * 2040 + KEY, status=400)),
    ("status 401, echoed", lambda: Reply({"error": f"invalid key {KEY}"}, status=401)),
    ("status 502 from a proxy, echoed in the request id",
     lambda: Reply("bad gateway", status=502, headers={"x-request-id": KEY})),
]


@pytest.mark.parametrize("family", each())
@pytest.mark.parametrize("name,reply", ECHOES, ids=[e[0] for e in ECHOES])
@pytest.mark.asyncio
async def test_upstream_echoes_are_redacted(server, logs, family, name, reply):
    runtime = kg.ProviderRuntime()
    llm = make(runtime, family, server.url)
    for call in (lambda: llm.complete_json(REQUEST), lambda: llm.stream_json(REQUEST)):
        server.enqueue(reply())
        document = check(await failure_of(call), logs, llm, runtime)
        if document["code"] == "upstream_error":
            assert "[redacted]" in document["details"]["upstream_body"] + document.get("request_id", "")


@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_stream_error_events_quoting_the_key_are_redacted(server, logs, family):
    runtime = kg.ProviderRuntime()
    llm = make(runtime, family, server.url)
    server.enqueue(family.reply([family.error_event(f"upstream rejected {KEY} (Bearer {KEY})")]))
    stream = llm.stream_json(REQUEST)
    error = await failure_of(lambda: stream)
    document = check(error, logs, llm, stream)
    assert document["code"] == "transport_error"
    assert document["message"] == "transport error: upstream rejected [redacted] (Bearer [redacted])"


@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_connection_failures_never_show_the_key(logs, monkeypatch, tmp_path, family):
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                 "NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    runtime = kg.ProviderRuntime()
    # Connection refused.
    refused = make(runtime, family, f"http://127.0.0.1:{closed_port()}")
    assert check(await failure_of(lambda: refused.complete_json(REQUEST)), logs, refused)["code"] == \
        "transport_error"
    # A TLS peer that cannot be verified.
    trustme = pytest.importorskip("trustme")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    trustme.CA().issue_cert("127.0.0.1").configure_cert(context)
    tls = FakeProvider(tls=context)
    try:
        untrusted = make(runtime, family, tls.url)
        check(await failure_of(lambda: untrusted.stream_json(REQUEST)), logs, untrusted)
    finally:
        tls.close()
    # A proxy that cannot be reached (read when the handle is made).
    monkeypatch.setenv("ALL_PROXY", f"http://127.0.0.1:{closed_port()}")
    proxied = make(runtime, family, f"http://127.0.0.1:{closed_port()}")
    check(await failure_of(lambda: proxied.complete_json(REQUEST)), logs, proxied)


def test_the_credential_is_not_in_any_repr():
    runtime = kg.ProviderRuntime()
    for family in FAMILIES:
        llm = make(runtime, family, "http://127.0.0.1:9")
        assert_hidden(repr(llm), str(llm), repr(runtime))
        for name in dir(llm):
            if not name.startswith("__"):
                assert_hidden(repr(getattr(llm, name)))
