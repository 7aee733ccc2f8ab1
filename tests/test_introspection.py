"""The introspection functions: registration, the provider catalog as
Python sees it, and their errors."""

import json
from urllib.parse import urlsplit

import pytest

import korvel_gateway as kg
from korvel_gateway import _native

INTROSPECTION = ["provider_spec", "provider_descriptor_json", "provider_models_json", "chat_contract_schema_json"]


def test_registered_right_after_parse_usage():
    functions = [name for name in vars(_native) if callable(getattr(_native, name)) and not name.startswith("_")]
    start = functions.index("parse_usage") + 1
    assert functions[start:start + 4] == INTROSPECTION
    exported = kg.__all__
    start = exported.index("parse_usage") + 1
    assert exported[start:start + 4] == INTROSPECTION
    for name in INTROSPECTION:
        assert getattr(kg, name) is getattr(_native, name)


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        pytest.param("provider_spec", "(provider, model=None)",
                     "Return Korvel-owned wire facts for a known OpenAI-compatible provider.", id="spec"),
        pytest.param("provider_descriptor_json", "(provider)",
                     "Return the versioned typed descriptor for a known provider as JSON.", id="descriptor"),
        pytest.param("provider_models_json", "(provider)",
                     "Return the curated model descriptors for a known provider as a JSON list (TD-0004 catalog "
                     "DATA).\nCarries facts only (id, context window, max output, capabilities); no pricing.",
                     id="models"),
        pytest.param("chat_contract_schema_json", "(name)",
                     "Return one checked chat-contract JSON Schema document.", id="schema"),
    ],
)
def test_signature_and_docstring(name, signature, doc):
    fn = getattr(kg, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "korvel_gateway"


# ---- The OpenAI-compatible table -------------------------------------------

# slug -> (aliases, base_url); in resolution order.
COMPAT = {
    "openai": ([], "https://api.openai.com/v1"),
    "moonshot": (["kimi"], "https://api.moonshot.cn/v1"),
    "together": ([], "https://api.together.xyz/v1"),
    "groq": (["groqcloud"], "https://api.groq.com/openai/v1"),
    "cerebras": ([], "https://api.cerebras.ai/v1"),
    "fireworks": ([], "https://api.fireworks.ai/inference/v1"),
    "openrouter": ([], "https://openrouter.ai/api/v1"),
    "xai": (["grok"], "https://api.x.ai/v1"),
    "mistral": ([], "https://api.mistral.ai/v1"),
    "deepseek": ([], "https://api.deepseek.com/v1"),
    "zai": (["zhipu", "zhipuai", "zai-coding-plan", "zai-coding", "glm-coding"], "https://api.z.ai/api/paas/v4"),
    "qwen": (["dashscope", "alibaba"], "https://dashscope.aliyuncs.com/compatible-mode/v1"),
    "vantorin": ([], "http://127.0.0.1:8080/v1"),
}
MOONSHOT_INTERNATIONAL = "https://api.moonshot.ai/v1"


@pytest.mark.parametrize("slug", COMPAT)
def test_provider_spec_of_every_compat_entry(slug):
    aliases, base_url = COMPAT[slug]
    for name in [slug, *aliases]:
        spec = kg.provider_spec(name)
        assert list(spec.items()) == [("slug", slug), ("aliases", aliases), ("base_url", base_url)]
        assert kg.provider_spec(name, None) == spec
        assert kg.provider_spec(provider=name, model=None) == spec
    # Each call hands out a fresh dict.
    kg.provider_spec(slug)["aliases"].append("x")
    assert kg.provider_spec(slug)["aliases"] == aliases


@pytest.mark.parametrize(
    "name, slug",
    [
        pytest.param(" kimi ", "moonshot", id="spaces"),
        pytest.param("KIMI", "moonshot", id="capitals"),
        pytest.param("\u3000Kimi\u00a0\u2003", "moonshot", id="unicode-spaces"),
        pytest.param("\t\nopenai\r\n", "openai", id="control-spaces"),
        pytest.param("groqcloud", "groq", id="groq-alias"),
        pytest.param("GLM-Coding", "zai", id="glm-coding-capitals"),
        pytest.param("DashScope", "qwen", id="dashscope"),
        pytest.param("vllm", None, id="vllm"),
        pytest.param("bedrock", None, id="bedrock"),
        pytest.param("", None, id="empty"),
        pytest.param("   ", None, id="blank"),
        pytest.param("anthropic", None, id="native-is-not-compat"),
        pytest.param("open ai", None, id="inner-space"),
        pytest.param("\u212aimi", None, id="kelvin-sign-does-not-fold"),
        pytest.param("kim\u0131", None, id="dotless-i-does-not-fold"),
        pytest.param("\u200bkimi", None, id="zero-width-space-is-not-white-space"),
    ],
)
def test_resolution(name, slug):
    if slug is None:
        with pytest.raises(KeyError) as err:
            kg.provider_spec(name)
        assert err.value.args == (f"unknown provider: {name}",)
    else:
        assert kg.provider_spec(name)["slug"] == slug


@pytest.mark.parametrize(
    "provider, model, base_url",
    [
        pytest.param("moonshot", "kimi-k3", MOONSHOT_INTERNATIONAL, id="kimi-k3"),
        pytest.param("kimi", "kimi-k3-preview", MOONSHOT_INTERNATIONAL, id="kimi-k3-longer"),
        pytest.param("moonshot", "kimi-k2", "https://api.moonshot.cn/v1", id="other-model"),
        pytest.param("moonshot", "KIMI-K3", "https://api.moonshot.cn/v1", id="prefix-is-case-sensitive"),
        pytest.param("moonshot", " kimi-k3", "https://api.moonshot.cn/v1", id="model-not-trimmed"),
        pytest.param("moonshot", "", "https://api.moonshot.cn/v1", id="empty-model"),
        pytest.param("openai", "kimi-k3", "https://api.openai.com/v1", id="prefix-only-on-its-entry"),
    ],
)
def test_per_model_base_url(provider, model, base_url):
    assert kg.provider_spec(provider, model)["base_url"] == base_url
    assert kg.provider_spec(provider, model=model)["base_url"] == base_url


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(lambda: kg.provider_spec(1), TypeError, id="provider-int"),
        pytest.param(lambda: kg.provider_spec(None), TypeError, id="provider-none"),
        pytest.param(lambda: kg.provider_spec("openai", 5), TypeError, id="model-int"),
        pytest.param(lambda: kg.provider_spec(), TypeError, id="missing"),
        pytest.param(lambda: kg.provider_spec("openai", None, None), TypeError, id="too-many"),
        pytest.param(lambda: kg.provider_spec("openai", modell="x"), TypeError, id="unknown-keyword"),
        pytest.param(lambda: kg.provider_descriptor_json(b"openai"), TypeError, id="descriptor-bytes"),
        pytest.param(lambda: kg.provider_models_json(None), TypeError, id="models-none"),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("fn", [kg.provider_spec, kg.provider_descriptor_json, kg.provider_models_json])
@pytest.mark.parametrize("name", ["nope", " Nope ", "vllm", "caf\u00e9"])
def test_unknown_provider_message_echoes_the_argument(fn, name):
    with pytest.raises(KeyError) as err:
        fn(name)
    assert err.value.args == (f"unknown provider: {name}",)


# ---- Descriptors --------------------------------------------------------------

CAPS = ["streaming", "tools", "parallel_tool_calls", "vision", "audio_input", "file_input", "structured_output",
        "reasoning", "prompt_cache_usage"]


def caps(*true):
    names = CAPS if true == ("all",) else true
    assert set(names) <= set(CAPS)
    return {key: key in names for key in CAPS}


TOOL_USE = ("streaming", "tools", "parallel_tool_calls")
GPT5 = caps(*TOOL_USE, "vision", "structured_output", "reasoning", "prompt_cache_usage")
CLAUDE = caps(*TOOL_USE, "vision", "reasoning", "prompt_cache_usage")
GROK = caps(*TOOL_USE, "vision", "reasoning")
GLM = caps(*TOOL_USE, "reasoning")

# provider -> [(id, display name, max input, max output, capabilities)]
MODELS = {
    "openai": [("gpt-5", "GPT-5", 400000, 128000, GPT5),
               ("gpt-5-chat-latest", "GPT-5 Chat", 128000, 16384, GPT5)],
    "groq": [("llama-3.3-70b-versatile", "Llama 3.3 70B Versatile", 131072, 32768, caps(*TOOL_USE))],
    "cerebras": [("llama-3.3-70b", "Llama 3.3 70B", 131072, None, caps(*TOOL_USE))],
    "xai": [("grok-4-1-fast", "Grok 4.1 Fast", 2000000, None, GROK), ("grok-4", "Grok 4", 256000, None, GROK)],
    "mistral": [("mistral-large-latest", "Mistral Large", 131072, None, caps(*TOOL_USE, "structured_output")),
                ("codestral-latest", "Codestral", 262144, None, caps(*TOOL_USE))],
    "deepseek": [("deepseek-chat", "DeepSeek Chat", 131072, 8192, caps(*TOOL_USE, "prompt_cache_usage")),
                 ("deepseek-reasoner", "DeepSeek Reasoner", 131072, 65536,
                  caps("streaming", "reasoning", "prompt_cache_usage"))],
    "zai": [("glm-4.6", "GLM-4.6", 204800, 131072, GLM), ("glm-4.5-air", "GLM-4.5 Air", 131072, None, GLM)],
    "qwen": [("qwen3-max", "Qwen3 Max", 262144, 65536, caps(*TOOL_USE)),
             ("qwen3-coder-plus", "Qwen3 Coder Plus", 1048576, 65536, caps(*TOOL_USE))],
    "anthropic": [("claude-fable-5", "Claude Fable 5", 1000000, 131072, CLAUDE),
                  ("claude-opus-4-8", "Claude Opus 4.8", 1000000, 131072, CLAUDE),
                  ("claude-sonnet-5", "Claude Sonnet 5", 1000000, 131072, CLAUDE),
                  ("claude-sonnet-4-6", "Claude Sonnet 4.6", 1000000, 65536, CLAUDE),
                  ("claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200000, 65536, CLAUDE)],
    "gemini": [("gemini-3-pro", "Gemini 3 Pro", 1048576, 65536, caps("all")),
               ("gemini-3-flash", "Gemini 3 Flash", 1048576, 65536, caps("all"))],
}

KIMI_K3 = {
    "id": "kimi-k3",
    "max_input_tokens": 1048576,
    "default_temperature": 1.0,
    "capabilities": caps(*TOOL_USE, "vision", "reasoning"),
    "endpoint_url": MOONSHOT_INTERNATIONAL,
    "extensions": {"reasoning_effort_values": ["low", "high", "max"]},
}


def expected_models(provider):
    if provider == "moonshot":
        return [KIMI_K3]
    out = []
    for model_id, display, max_in, max_out, capabilities in MODELS.get(provider, []):
        model = {"id": model_id}
        if model_id == "claude-haiku-4-5-20251001":
            model["aliases"] = ["claude-haiku-4-5"]
        model["max_input_tokens"] = max_in
        if max_out is not None:
            model["max_output_tokens"] = max_out
        model["default_temperature"] = 1.0
        model["capabilities"] = capabilities
        model["extensions"] = {"display_name": display}
        out.append(model)
    return out


ENDPOINT_OPTIONS = {
    "zai": {"china": "https://open.bigmodel.cn/api/paas/v4",
            "china-coding": "https://open.bigmodel.cn/api/coding/paas/v4",
            "coding": "https://api.z.ai/api/coding/paas/v4",
            "standard": "https://api.z.ai/api/paas/v4"},
    "qwen": {"coding": "https://coding.dashscope.aliyuncs.com/v1",
             "portal": "https://portal.qwen.ai/v1",
             "standard": "https://dashscope.aliyuncs.com/compatible-mode/v1"},
}
HEADER_OPTIONS = {"openrouter": {"site_name": "X-Title", "site_url": "HTTP-Referer"}}

# slug -> (aliases, endpoint family, base URL, capabilities)
NATIVE = {
    "anthropic": (["claude"], "anthropic_messages", "https://api.anthropic.com", CLAUDE),
    "gemini": (["google"], "gemini_generate_content", "https://generativelanguage.googleapis.com/v1beta",
               caps("all")),
    "cohere": ([], "cohere_chat", "https://api.cohere.com", caps(*TOOL_USE, "vision", "prompt_cache_usage")),
    "ollama": ([], "ollama_chat", "http://localhost:11434", caps(*TOOL_USE, "vision", "structured_output")),
}


def expected_descriptor(slug):
    if slug in NATIVE:
        aliases, family, base_url, capabilities = NATIVE[slug]
        extensions = {}
    else:
        aliases, base_url = COMPAT[slug]
        family = "openai_chat_completions"
        capabilities = caps(*TOOL_USE, "prompt_cache_usage")
        extensions = {"endpoint_options": ENDPOINT_OPTIONS.get(slug, {}),
                      "header_options": HEADER_OPTIONS.get(slug, {})}
    d = {"schema_version": "1", "slug": slug}
    if aliases:
        d["aliases"] = aliases
    d.update(endpoint_family=family, base_url=base_url, capabilities=capabilities)
    if expected_models(slug):
        d["models"] = expected_models(slug)
    if extensions:
        d["extensions"] = extensions
    return d


@pytest.mark.parametrize("slug", [*COMPAT, *NATIVE])
def test_descriptor_of_every_provider(slug):
    expected = expected_descriptor(slug)
    for name in [slug, *expected.get("aliases", []), f"  {slug.upper()} "]:
        text = kg.provider_descriptor_json(name)
        # Compact, and keys in declaration order (the dict comparison below
        # ignores order, so compare the key sequences too).
        assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
        got = json.loads(text)
        assert got == expected
        assert list(got) == list(expected)
        assert list(got["capabilities"]) == CAPS
        for model, want in zip(got.get("models", []), expected.get("models", [])):
            assert list(model) == list(want)
            assert list(model["capabilities"]) == CAPS
        models = kg.provider_models_json(name)
        assert json.loads(models) == expected.get("models", [])
        assert models == json.dumps(got.get("models", []), separators=(",", ":"), ensure_ascii=False)


def test_descriptor_text_details():
    openrouter = kg.provider_descriptor_json("openrouter")
    assert '"header_options":{"site_name":"X-Title","site_url":"HTTP-Referer"}' in openrouter
    assert '"models"' not in openrouter
    assert '"default_temperature":1.0,' in kg.provider_models_json("openai")
    assert kg.provider_models_json("together") == "[]"
    assert kg.provider_models_json("cohere") == "[]"
    assert kg.provider_descriptor_json("Claude") == kg.provider_descriptor_json("anthropic")
    assert kg.provider_descriptor_json("google") == kg.provider_descriptor_json("gemini")
    zai = json.loads(kg.provider_descriptor_json("zai"))
    assert zai["base_url"] == zai["extensions"]["endpoint_options"]["standard"]
    kimi = json.loads(kg.provider_descriptor_json("kimi"))
    assert (kimi["slug"], kimi["aliases"], len(kimi["models"])) == ("moonshot", ["kimi"], 1)
    assert kimi["extensions"] == {"endpoint_options": {}, "header_options": {}}
    # The provider's per-model URL and its curated model's endpoint agree.
    assert kimi["models"][0]["endpoint_url"] == kg.provider_spec("moonshot", "kimi-k3")["base_url"]
    openai = json.loads(kg.provider_descriptor_json("openai"))
    assert openai["capabilities"]["vision"] is False and openai["models"][0]["capabilities"]["vision"] is True


def test_every_model_but_kimi_k3_carries_only_its_display_name():
    for provider in [*COMPAT, *NATIVE]:
        for model in json.loads(kg.provider_models_json(provider)):
            if model["id"] == "kimi-k3":
                assert "display_name" not in model["extensions"]
                continue
            assert list(model["extensions"]) == ["display_name"]
            assert model["default_temperature"] == 1.0 and "endpoint_url" not in model


def all_urls():
    for slug in COMPAT:
        d = json.loads(kg.provider_descriptor_json(slug))
        yield slug, d["base_url"]
        yield from ((slug, url) for url in d["extensions"]["endpoint_options"].values())
        yield from ((slug, m["endpoint_url"]) for m in d.get("models", []) if "endpoint_url" in m)
    for slug in NATIVE:
        yield slug, json.loads(kg.provider_descriptor_json(slug))["base_url"]


def test_urls_are_https_public_hosts_except_the_local_entries():
    for slug, url in all_urls():
        parts = urlsplit(url)
        assert not url.endswith("/"), url
        assert not parts.query and not parts.fragment, url
        if slug == "vantorin":
            assert (parts.scheme, parts.hostname, parts.port, parts.path) == ("http", "127.0.0.1", 8080, "/v1")
        elif slug == "ollama":
            assert (parts.scheme, parts.hostname, parts.port, parts.path) == ("http", "localhost", 11434, "")
        else:
            assert parts.scheme == "https" and parts.port is None, url
            assert "." in parts.hostname and parts.hostname not in ("localhost", "127.0.0.1"), url
