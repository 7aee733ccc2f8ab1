"""A handle's credential never shows: not in exception messages, error
documents, log records or reprs, whatever failed — even when the upstream
echoes the credential back in its error body or stream error event."""

import json
import logging
import socket
import ssl
import urllib.parse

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


def make(runtime, family, base_url, **kw):
    return family.by_name(runtime, base_url, KEY, max_retries=0, **kw)


def decodings(text: str) -> list[str]:
    """The text as a reader would decode it: as is, percent-decoded, and as JSON."""
    out = [text, urllib.parse.unquote_plus(text)]
    try:
        out.append(json.dumps(json.loads(text), ensure_ascii=False))
    except ValueError:
        pass
    return out


def assert_hidden(*texts, secrets=(KEY,)):
    for text in texts:
        for seen in decodings(text):
            for secret in secrets:
                assert secret not in seen and secret[:12] not in seen, seen


def check(error, logs, *objects, secrets=(KEY,)):
    document = json.loads(str(error))
    assert_hidden(str(error), repr(error), json.dumps(document), *(repr(o) for o in objects), secrets=secrets)
    assert_hidden(*document.get("details", {}).values(), secrets=secrets)
    assert_hidden(*(r.getMessage() + repr(r.__dict__) for r in logs.records), secrets=secrets)
    return document


def json_escaped(text: str, every: bool = True) -> str:
    """`text` inside a JSON string with \\uXXXX escapes: every character, or only the first."""
    if not every:
        return f"\\u{ord(text[0]):04x}" + text[1:]
    return "".join(f"\\u{ord(c):04X}" for c in text)


def percent_encoded(text: str) -> str:
    return "".join(f"%{b:02x}" for b in text.encode())


ECHOES = [
    # an error body quoting the credential as sent, whole and cut off at the
    # body's length limit
    ("status 500, echoed", lambda: Reply({"error": {"message": f"bad header Authorization: Bearer {KEY}"}},
                                         status=500)),
    ("status 400, echoed at the cut", lambda: Reply("x" * 2040 + KEY, status=400)),
    ("status 401, echoed", lambda: Reply({"error": f"invalid key {KEY}"}, status=401)),
    ("status 502 from a proxy, echoed in the request id",
     lambda: Reply("bad gateway", status=502, headers={"x-request-id": KEY})),
    # the credential escaped inside a JSON string, or percent-encoded in a URL
    ("status 500, JSON-escaped",
     lambda: Reply('{"error": {"message": "bad key ' + json_escaped(KEY) + '"}}', status=500)),
    ("status 400, first character JSON-escaped",
     lambda: Reply('{"error": "bad key ' + json_escaped(KEY, every=False) + '"}', status=400)),
    ("status 404, percent-encoded",
     lambda: Reply('{"error": "no route for /v1/x?key=' + percent_encoded(KEY) + '"}', status=404)),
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


# Credentials a handle sends in its configured headers, and their names.
HEADER_SECRETS = {"api-key": "azure-Q2w9E4r7T1y5", "x-api-key": "xk-M3n8B1v6C4x9",
                  "Authorization": "Bearer at/Z5a2S8d4F7g1", "X-Upstream-Token": "ut-P6o3I9u2Y8t4",
                  "x-client-secret": "cs/L1k7J4h9+G2f5"}
SECRET_VALUES = ["azure-Q2w9E4r7T1y5", "xk-M3n8B1v6C4x9", "at/Z5a2S8d4F7g1", "ut-P6o3I9u2Y8t4", "cs/L1k7J4h9+G2f5"]


def echo_of(secrets, form) -> str:
    return " ".join(form(s) for s in secrets)


@pytest.mark.parametrize("family", each())
@pytest.mark.parametrize("form", [lambda s: s, lambda s: json_escaped(s), lambda s: json_escaped(s, every=False),
                                  percent_encoded, lambda s: s.replace("/", "\\/")],
                         ids=["raw", "json-escaped", "first-escaped", "percent-encoded", "slash-escaped"])
@pytest.mark.asyncio
async def test_credentials_in_configured_headers_are_redacted(server, logs, family, form):
    runtime = kg.ProviderRuntime()
    llm = make(runtime, family, server.url, headers_json=json.dumps(HEADER_SECRETS))
    echo = echo_of([KEY, *SECRET_VALUES, "Bearer at/Z5a2S8d4F7g1"], form)
    for call in (lambda: llm.complete_json(REQUEST), lambda: llm.stream_json(REQUEST)):
        server.enqueue(Reply('{"error": "rejected: ' + echo + '"}', status=500,
                             headers={"x-request-id": SECRET_VALUES[0]}))
        document = check(await failure_of(call), logs, llm, secrets=(KEY, *SECRET_VALUES))
        assert document["code"] == "upstream_error"
        assert "[redacted]" in document["details"]["upstream_body"]
    # A call's own secret-bearing wire headers are as secret.
    call_token = "ct-W4e8R2t6Y0u3"
    server.enqueue(Reply('{"error": "rejected: ' + form(call_token) + '"}', status=500))
    error = await failure_of(lambda: llm.complete_json(REQUEST, json.dumps({"x-call-token": call_token})))
    check(error, logs, secrets=(call_token,))
    # Ordinary header values stay as they are.
    plain = make(runtime, family, server.url, headers_json=json.dumps({"x-trace": "trace-0123456789"}))
    server.enqueue(Reply("bad trace-0123456789", status=500))
    document = json.loads(str(await failure_of(lambda: plain.complete_json(REQUEST))))
    assert document["details"]["upstream_body"] == "bad trace-0123456789"


def test_the_credential_is_not_in_any_repr():
    runtime = kg.ProviderRuntime()
    for family in FAMILIES:
        llm = make(runtime, family, "http://127.0.0.1:9")
        assert_hidden(repr(llm), str(llm), repr(runtime))
        for name in dir(llm):
            if not name.startswith("__"):
                assert_hidden(repr(getattr(llm, name)))
