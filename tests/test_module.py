"""The module surface: registration order, docstrings, signatures, types."""

import importlib
import sys

import pytest

import korvel_gateway as kg


def test_exports_follow_registration_order():
    native = [n for n in vars(kg._native) if not n.startswith("_")]
    assert native[:5] == [
        "KorvelProviderError",
        "wire_contract_version",
        "chat_contract_version",
        "chat_contract_minor",
        "parse_usage",
    ]
    assert kg.__all__ == native
    assert kg.__doc__ == "Korvel — the metering layer for AI agents (in-process Python middleware)."


@pytest.mark.parametrize(
    "fn, signature, first_doc_line",
    [
        (kg.wire_contract_version, "()", "The usage-event wire-contract major version this build targets."),
        (kg.chat_contract_version, "()",
         "The neutral chat-contract (ChatRequestV1/ChatStreamEventV1) major version this"),
        (kg.chat_contract_minor, "()", "Additive growth counter within the v1 chat contract (W3c). Consumers"),
        (kg.parse_usage, "(provider, response_json)",
         "Parse a provider response body (JSON string) into the neutral token breakdown. `provider`"),
    ],
)
def test_function_signature_and_doc(fn, signature, first_doc_line):
    assert fn.__text_signature__ == signature
    assert fn.__doc__.split("\n")[0] == first_doc_line
    assert fn.__module__ == "korvel_gateway"


def test_versions_have_their_types():
    assert kg.wire_contract_version() == "1"
    assert kg.chat_contract_version() == "1"
    assert kg.chat_contract_minor() == 8
    assert type(kg.chat_contract_minor()) is int


def test_provider_error_type():
    err = kg.KorvelProviderError
    assert issubclass(err, RuntimeError)
    assert err.__module__ == "korvel_gateway" and err.__qualname__ == "KorvelProviderError"
    assert err.__doc__.startswith("Provider-boundary error. The exception message is a serialized")
    with pytest.raises(RuntimeError, match="^boom$"):
        raise err("boom")


def test_reimport_keeps_the_exception_type():
    before = kg.KorvelProviderError
    for name in [m for m in sys.modules if m == "korvel_gateway" or m.startswith("korvel_gateway.")]:
        del sys.modules[name]
    again = importlib.import_module("korvel_gateway")
    assert again.KorvelProviderError is before


@pytest.mark.parametrize(
    "call, exc, message",
    [
        pytest.param(lambda: kg.parse_usage("openai"), TypeError, "missing required argument 'response_json'",
                     id="missing"),
        pytest.param(lambda: kg.parse_usage(1, "{}"), TypeError, "argument 'provider' must be str, not int",
                     id="not-str"),
        pytest.param(lambda: kg.parse_usage(None, "{}"), TypeError, "argument 'provider' must be str",
                     id="none-not-accepted"),
        pytest.param(lambda: kg.parse_usage("a", "{}", "x"), TypeError, "at most 2 arguments", id="too-many"),
        pytest.param(lambda: kg.parse_usage("a", "{}", provider="b"), TypeError, "multiple values",
                     id="twice"),
        pytest.param(lambda: kg.parse_usage("a", body="{}"), TypeError, "unexpected keyword argument 'body'",
                     id="unknown-kw"),
        pytest.param(lambda: kg.wire_contract_version(1), TypeError, "at most 0 arguments", id="no-args"),
    ],
)
def test_argument_errors_name_the_argument(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_keywords_accepted():
    assert kg.parse_usage(response_json="{}", provider="anthropic")["tokens_in"] == 0


def test_type_stubs_cover_the_exports():
    import ast
    import pathlib

    stub = pathlib.Path(kg.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    defined = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert set(kg.__all__) <= defined
    [stub_all] = [n.value for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert [e.value for e in stub_all.elts] == kg.__all__
    assert (stub.with_name("py.typed")).exists()


KEEP_A_STREAM_UNTIL_EXIT = """
import asyncio, json, os, sys
sys.path.insert(0, os.path.join(sys.argv[1]))
import korvel_gateway as kg
from support.fake_provider import FakeProvider, Stream, sse
KEPT = []
async def main():
    server = FakeProvider()
    server.enqueue(Stream(sse({"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"content": "hi"}}]})))
    llm = kg.ProviderRuntime().openai_compat("openai", server.url + "/v1/", "sk")
    it = llm.stream_json(json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]}))
    async for _ in it:
        pass
    KEPT.extend([server, llm, it, it.__anext__()])
asyncio.run(main())
"""


def test_objects_kept_until_exit_outlive_the_runtime_quietly():
    """A stream iterator (and a pending step of it) kept in a global is freed
    after the runtime has shut down at exit: the process still ends cleanly."""
    import os
    import subprocess

    tests = os.path.dirname(os.path.abspath(__file__))
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", KEEP_A_STREAM_UNTIL_EXIT, tests], capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr[-2000:]
