"""ProviderRuntime.provider(): every family by name, its endpoint, its
credential, the handle's slug, and every refusal with its exact text."""

import json
import socket

import pytest

import korvel_gateway as kg
from support.fake_provider import FakeProvider, Reply
from support.families import ANSWER_TEXT, BY_SLUG, OLLAMA, REQUEST, RESPONSES, STREAM_TEXT, each
from support.forward_proxy import ForwardProxy

@pytest.fixture
def runtime():
    return kg.ProviderRuntime()


@pytest.fixture
def no_proxy_env(monkeypatch):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    return monkeypatch


# provider() arguments (base_url is the local server's, plus the suffix) ->
# the wire shape reached: the family (its answer), the path, the credential
# header, the handle's slug.
ROUTES = [
    # name, kwargs, base suffix, answers, path, credential (header, value), slug
    ("openai", {}, "/v1", "openai_compat", "/v1/chat/completions", ("authorization", "Bearer k"), "openai"),
    ("my-llm", {"auth_scheme": " bearer "}, "/v1", "openai_compat", "/v1/chat/completions",
     ("authorization", "Bearer k"), "my-llm"),
    (" Claude ", {}, "", "anthropic", "/v1/messages", ("x-api-key", "k"), "anthropic"),
    ("anthropic", {"auth_scheme": "BEARER"}, "", "anthropic", "/v1/messages", ("authorization", "Bearer k"),
     "anthropic"),
    ("GOOGLE", {"auth_scheme": " API_KEY "}, "/v1beta", "gemini", "/v1beta/models/m-1:generateContent",
     ("x-goog-api-key", "k"), "gemini"),
    ("gemini", {"auth_scheme": "bearer"}, "", "gemini", "/models/m-1:generateContent",
     ("authorization", "Bearer k"), "gemini"),
    ("Cohere", {}, "", "cohere", "/v2/chat", ("authorization", "Bearer k"), "cohere"),
    ("ollama", {}, "", "ollama", "/api/chat", None, "ollama"),
    ("openai", {"protocol": " Responses "}, "/v1", "responses", "/v1/responses", ("authorization", "Bearer k"),
     "openai"),
    ("anthropic", {"protocol": "openai_responses", "auth_scheme": "nonsense"}, "/x", "responses", "/x/responses",
     ("authorization", "Bearer k"), "anthropic"),
    ("acme", {"protocol": "CHAT_COMPLETIONS"}, "", "openai_compat", "/chat/completions",
     ("authorization", "Bearer k"), "acme"),
]


@pytest.mark.parametrize("name, kwargs, suffix, family, path, credential, slug", ROUTES,
                         ids=[f"{r[0].strip()}-{r[3]}-{i}" for i, r in enumerate(ROUTES)])
@pytest.mark.asyncio
async def test_routes_to_the_family(server, runtime, no_proxy_env, name, kwargs, suffix, family, path,
                                    credential, slug):
    llm = runtime.provider(name, "m-1", "k", base_url=server.url + suffix + "/", **kwargs)
    assert llm.provider == slug
    server.enqueue(Reply(BY_SLUG[family].answer))
    response = json.loads(await llm.complete_json(json.dumps(REQUEST)))
    assert response["output"]["content"] == ANSWER_TEXT
    [seen] = server.requests
    assert seen.path == path
    if credential:
        assert seen.header(credential[0]) == credential[1]
    for other in {"authorization", "x-api-key", "x-goog-api-key"} - ({credential[0]} if credential else set()):
        assert seen.header(other) is None, other


@pytest.mark.parametrize("family", each())
@pytest.mark.asyncio
async def test_complete_and_stream_end_to_end(server, runtime, no_proxy_env, family):
    llm = family.by_name(runtime, server.url, "k", headers_json='{"x-tenant": "t1"}')
    server.enqueue(Reply(family.answer), family.reply(family.stream))
    response = json.loads(await llm.complete_json(json.dumps(REQUEST)))
    assert response["output"]["content"] == ANSWER_TEXT
    assert (response["usage"]["tokens_out"], response["usage"]["outcome"]) == (3, "success")
    events = [json.loads(e) async for e in llm.stream_json(json.dumps(REQUEST))]
    assert "".join(e["delta"] for e in events if e["event"] == "text_delta") == STREAM_TEXT
    finals = [e["usage"] for e in events if e["event"] == "usage" and e["usage"]["completeness"] == "final"]
    assert [u["tokens_out"] for u in finals] == [3]
    assert [r.header("x-tenant") for r in server.requests] == ["t1", "t1"]


# Without base_url every hosted family goes to its public https endpoint: a
# proxy that refuses every CONNECT shows where, without leaving the machine.
@pytest.mark.parametrize("name, kwargs, target", [
    ("anthropic", {}, "api.anthropic.com:443"),
    ("gemini", {}, "generativelanguage.googleapis.com:443"),
    ("cohere", {}, "api.cohere.com:443"),
    ("groq", {}, "api.groq.com:443"),
    ("kimi", {"model": "kimi-k3-preview"}, "api.moonshot.ai:443"),
    ("openai", {"protocol": "responses"}, "api.openai.com:443"),
])
@pytest.mark.asyncio
async def test_default_hosted_endpoints(runtime, no_proxy_env, name, kwargs, target):
    proxy = ForwardProxy(refuse_connect=True)
    try:
        no_proxy_env.setenv("HTTPS_PROXY", proxy.url)
        llm = runtime.provider(name, kwargs.pop("model", "m-1"), "k", **kwargs)
        with pytest.raises(kg.KorvelProviderError) as info:
            await llm.complete_json(json.dumps(REQUEST))
        assert json.loads(str(info.value))["code"] == "transport_error"
        assert proxy.seen == [f"CONNECT {target}"]
    finally:
        proxy.close()


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@pytest.mark.asyncio
async def test_ollama_defaults_to_the_local_server(runtime, no_proxy_env):
    if not port_is_free(11434):
        pytest.skip("something already listens on 127.0.0.1:11434")
    server = FakeProvider(port=11434)
    try:
        server.enqueue(Reply(OLLAMA.answer))
        llm = runtime.provider("ollama", "m-1", "")
        assert json.loads(await llm.complete_json(json.dumps(REQUEST)))["output"]["content"] == ANSWER_TEXT
        assert [r.path for r in server.requests] == ["/api/chat"]
    finally:
        server.close()


GATE = ("auth_scheme {} is only valid for the Anthropic or Gemini protocol; other families always authenticate "
        "with 'Authorization: Bearer' (auth_scheme=\"bearer\" is accepted there as a no-op)")
PROTOCOLS = "; expected 'chat_completions', 'responses', or 'chatgpt_responses'"


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("openai", "m", "k"), {"protocol": " Websocket "}, ValueError, 'unsupported protocol "websocket"' + PROTOCOLS),
    (("openai", "m", "k"), {"protocol": 'a"b'}, ValueError, 'unsupported protocol "a\\"b"' + PROTOCOLS),
    (("openai", "m", "k"), {"auth_scheme": "Bearer"}, ValueError, GATE.format('"Bearer"')),
    (("cohere", "m", "k"), {"auth_scheme": " api_key "}, ValueError, GATE.format('"api_key"')),
    (("claude", "m", "k"), {"auth_scheme": "OAuth"}, ValueError,
     "unsupported Anthropic auth_scheme \"oauth\" ; expected 'api_key' or 'bearer'"),
    (("gemini", "m", "k"), {"auth_scheme": "Token"}, ValueError,
     "unsupported Gemini auth_scheme \"token\" ; expected 'api_key' or 'bearer'"),
    (("acme", "m", "k"), {"protocol": "responses"}, ValueError,
     "Responses protocol requires base_url for an unknown provider"),
    (("acme", "m", "k"), {}, ValueError, "invalid request: unknown catalog provider: acme"),
    (("openai", "m", "k"), {"headers_json": "[1]"}, ValueError, None),
    # The protocol is refused before the header map is read.
    (("openai", "m", "k"), {"protocol": "x", "headers_json": "[1]"}, ValueError,
     'unsupported protocol "x"' + PROTOCOLS),
    (("openai", "m", 1), {}, TypeError, None),
    (("openai", "m", "k"), {"max_retries": -1}, OverflowError, None),
])
def test_refusals(runtime, args, kwargs, error, message):
    with pytest.raises(error) as info:
        runtime.provider(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_signature(runtime):
    assert runtime.provider.__text_signature__ == (
        "($self, provider, model, api_key, base_url=None, timeout_secs=None, stream_idle_timeout_secs=None, "
        "max_retries=None, headers_json=None, auth_scheme=None, protocol=None)")


@pytest.mark.asyncio
async def test_chatgpt_profile_by_protocol_word(server, runtime, no_proxy_env):
    # The ChatGPT profile is streaming-only: its complete is served from a stream.
    llm = runtime.provider("codex", "m-1", "tok", base_url=server.url, protocol="Codex_Responses")
    assert llm.provider == "codex"
    server.enqueue(RESPONSES.reply(RESPONSES.stream))
    request = dict(REQUEST, messages=[{"role": "system", "content": "Be brief."}, *REQUEST["messages"]])
    response = json.loads(await llm.complete_json(json.dumps(request)))
    assert response["output"]["content"] == STREAM_TEXT
    [seen] = server.requests
    assert (seen.path, seen.json()["stream"], seen.header("authorization")) == ("/responses", True, "Bearer tok")
