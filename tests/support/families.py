"""The six provider families, one row each: the Python twin of the engine's
family registry, read by every test that runs a behaviour over all of them.

Each row says how a test reaches the family against the local FakeProvider
(a handle through `ProviderRuntime`, or `provider()` by name), a small answer
and a small stream saying the same text in 12 tokens in and 3 out, and how
the family reports an error inside a stream.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

import korvel_gateway as kg
from support.fake_provider import Stream
from support.streams import joined, ndjson_line, sse_event

KEY = "sk-fam-9Vd2Lx7Qp4"
REQUEST = {"model": "m-1", "messages": [{"role": "user", "content": "Hi"}], "max_output_tokens": 64}
ANSWER_TEXT = "Hello!"
# Two deltas, with characters of two, three and four bytes for the cutters.
DELTAS = ("Grüß ", "dich — 👋")
STREAM_TEXT = "".join(DELTAS)


@dataclass(frozen=True)
class Family:
    slug: str  # the engine's family word, and the test id
    hook: str  # the `_native._family_provider` word
    provider: str  # the provider name its handles report by default
    base_path: str  # appended to the server's URL for a handle's base URL
    name: str  # `ProviderRuntime.provider()` reaches the family by this name ...
    protocol: str | None  # ... and this protocol
    path: str  # where its calls go
    native: str  # the extension key the native answer is kept under
    framing: str  # "sse" or "ndjson"
    answer: dict  # says ANSWER_TEXT, 12 tokens in and 3 out
    head: list[bytes]  # the stream up to and with its first text delta ...
    tail: list[bytes]  # ... and the rest: STREAM_TEXT, 12 in, 3 out, one piece an event
    stream_events: list[Any]  # what the stream gives, "usage" where the final usage comes
    error_event: Callable[[str], bytes]  # the family's in-stream error, quoting its text
    unreadable: list = field(default_factory=list)  # pytest.param(answer, message) of a 200 it cannot read
    request_id_header: str = "x-request-id"
    head_usage: tuple[int, int] | None = None  # the (tokens_in, tokens_out) its head already reports
    reports_given_name: bool = False  # its handles report the provider name they were made with, not the family's

    @property
    def stream(self) -> list[bytes]:
        return self.head + self.tail

    @property
    def content_type(self) -> str:
        return "application/x-ndjson" if self.framing == "ndjson" else "text/event-stream"

    def reply(self, pieces, **kw) -> Stream:
        """A streamed answer of these pieces, with the family's content type."""
        return Stream([joined([p]) for p in pieces], headers={"content-type": self.content_type}, **kw)

    def handle(self, server, key: str = KEY, provider: str | None = None, runtime=None, hook: str | None = None,
               **kw):
        """A handle on the local server (or a URL), as the family's own tests make it."""
        runtime = runtime or kg.ProviderRuntime()
        base_url = (server if isinstance(server, str) else server.url) + self.base_path
        provider = provider or self.provider
        if hook is None and self.hook == "openai_compat":
            return runtime.openai_compat(provider, base_url, key, **kw)
        if hook is None and self.hook == "openai_responses":
            return runtime.openai_responses(provider, base_url, key, **kw)
        return kg._native._family_provider(hook or self.hook, provider, base_url, key, **kw)

    def by_name(self, runtime, base_url: str, key: str = KEY, **kw):
        """A handle made by `provider()` from the family's name."""
        if self.protocol:
            kw.setdefault("protocol", self.protocol)
        return runtime.provider(self.name, REQUEST["model"], key, base_url=base_url, **kw)


def _sse(*events, named=False):
    return [sse_event(e, named=named) for e in events]


def _ndjson(*lines):
    return [ndjson_line(line) for line in lines]



def _start(id_, model="m-1"):
    return {"event": "response_start", "id": id_, "model": model}


TEXT_EVENTS = [{"event": "text_delta", "delta": d} for d in DELTAS]
STOP = {"event": "finish", "reason": "stop"}

OPENAI_COMPAT = Family(
    slug="openai_compat", hook="openai_compat", provider="openai", base_path="/v1/", name="openai",
    protocol=None, path="/v1/chat/completions", native="openai", framing="sse",
    answer={
        "id": "c1", "model": "m-1",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": ANSWER_TEXT}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 12, "completion_tokens": 3},
    },
    head=_sse({"id": "c1", "model": "m-1", "choices": [{"index": 0, "delta": {"content": DELTAS[0]}}]}),
    tail=_sse({"id": "c1", "choices": [{"index": 0, "delta": {"content": DELTAS[1]}}]},
              {"id": "c1", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
              {"id": "c1", "choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": 3}},
              "[DONE]"),
    stream_events=[_start("c1"), *TEXT_EVENTS, STOP, "usage"],
    error_event=lambda text: sse_event({"error": {"message": text}}),
    reports_given_name=True,
)

RESPONSES = Family(
    slug="responses", hook="openai_responses", provider="acme", base_path="/v1/", name="openai",
    protocol="responses", path="/v1/responses", native="openai_responses", framing="sse",
    answer={
        "id": "resp_1", "object": "response", "status": "completed", "model": "m-1",
        "output": [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": ANSWER_TEXT, "annotations": []}]}],
        "usage": {"input_tokens": 12, "output_tokens": 3, "total_tokens": 15},
    },
    head=_sse({"type": "response.created", "response": {"id": "resp_1", "model": "m-1", "status": "in_progress"}},
              {"type": "response.output_text.delta", "output_index": 0, "content_index": 0, "delta": DELTAS[0]},
              named=True),
    tail=_sse({"type": "response.output_text.delta", "output_index": 0, "content_index": 0, "delta": DELTAS[1]},
              {"type": "response.completed",
               "response": {"id": "resp_1", "model": "m-1", "status": "completed", "output": [],
                            "usage": {"input_tokens": 12, "output_tokens": 3, "total_tokens": 15}}},
              named=True),
    stream_events=[_start("resp_1"), *TEXT_EVENTS, "usage", STOP],
    error_event=lambda text: sse_event({"type": "error", "message": text}, named=True),
    unreadable=[pytest.param({"id": "r", "status": "completed"},
                             "transport error: OpenAI Responses response has no output array", id="no-output")],
    reports_given_name=True,
)

ANTHROPIC = Family(
    slug="anthropic", hook="anthropic", provider="anthropic", base_path="/", name="anthropic", protocol=None,
    path="/v1/messages", native="anthropic", framing="sse",
    answer={
        "id": "msg_1", "type": "message", "role": "assistant", "model": "m-1",
        "content": [{"type": "text", "text": ANSWER_TEXT}], "stop_reason": "end_turn",
        "usage": {"input_tokens": 12, "output_tokens": 3},
    },
    head=_sse({"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant",
                                                    "model": "m-1", "content": [],
                                                    "usage": {"input_tokens": 12, "output_tokens": 1}}},
              {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
              {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": DELTAS[0]}},
              named=True),
    tail=_sse({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": DELTAS[1]}},
              {"type": "content_block_stop", "index": 0},
              {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 3}},
              {"type": "message_stop"},
              named=True),
    stream_events=[_start("msg_1"), *TEXT_EVENTS, STOP, "usage"],
    error_event=lambda text: sse_event({"type": "error", "error": {"type": "overloaded_error", "message": text}},
                                       named=True),
    unreadable=[pytest.param({"id": "msg_1", "type": "message"},
                             "transport error: Anthropic response has no content array", id="no-content")],
    request_id_header="anthropic-request-id",
    head_usage=(12, 0),
)

GEMINI = Family(
    slug="gemini", hook="gemini", provider="gemini", base_path="/v1beta/", name="gemini", protocol=None,
    path="/v1beta/models/m-1:generateContent", native="gemini", framing="sse",
    answer={
        "candidates": [{"content": {"role": "model", "parts": [{"text": ANSWER_TEXT}]}, "finishReason": "STOP"}],
        "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 3, "totalTokenCount": 15},
        "modelVersion": "m-1",
    },
    head=_sse({"responseId": "g1", "modelVersion": "m-1",
               "candidates": [{"content": {"role": "model", "parts": [{"text": DELTAS[0]}]}}],
               "usageMetadata": {"promptTokenCount": 12}}),
    tail=_sse({"candidates": [{"content": {"role": "model", "parts": [{"text": DELTAS[1]}]}, "finishReason": "STOP"}],
               "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 3, "totalTokenCount": 15}}),
    stream_events=[_start("g1"), *TEXT_EVENTS, "usage", STOP],
    error_event=lambda text: sse_event({"error": {"code": 500, "message": text, "status": "INTERNAL"}}),
    unreadable=[pytest.param({"promptFeedback": {"blockReason": "SAFETY"}}, None, id="no-candidate"),
                pytest.param({"candidates": [{"finishReason": "SAFETY"}]}, None, id="no-parts")],
    head_usage=(12, 0),
)

COHERE = Family(
    slug="cohere", hook="cohere", provider="cohere", base_path="/", name="cohere", protocol=None,
    path="/v2/chat", native="cohere", framing="sse",
    answer={
        "id": "c1", "finish_reason": "COMPLETE",
        "message": {"role": "assistant", "content": [{"type": "text", "text": ANSWER_TEXT}]},
        "usage": {"billed_units": {"input_tokens": 12, "output_tokens": 3},
                  "tokens": {"input_tokens": 12, "output_tokens": 3}},
    },
    head=_sse({"type": "message-start", "id": "c1", "delta": {"message": {"role": "assistant"}}},
              {"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": DELTAS[0]}}}},
              named=True),
    tail=_sse({"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": DELTAS[1]}}}},
              {"type": "message-end", "delta": {"finish_reason": "COMPLETE",
                                                "usage": {"billed_units": {"input_tokens": 12, "output_tokens": 3},
                                                          "tokens": {"input_tokens": 12, "output_tokens": 3}}}},
              named=True),
    stream_events=[_start("c1"), *TEXT_EVENTS, STOP, "usage"],
    error_event=lambda text: sse_event({"type": "error", "error": {"message": text}}, named=True),
    unreadable=[pytest.param({"id": "x", "text": "a v1 answer"}, "transport error: Cohere response has no message",
                             id="no-message")],
)

OLLAMA = Family(
    slug="ollama", hook="ollama", provider="ollama", base_path="/", name="ollama", protocol=None,
    path="/api/chat", native="ollama", framing="ndjson",
    answer={
        "model": "m-1", "created_at": "2026-01-01T00:00:00Z",
        "message": {"role": "assistant", "content": ANSWER_TEXT}, "done": True, "done_reason": "stop",
        "prompt_eval_count": 12, "eval_count": 3,
    },
    head=_ndjson({"model": "m-1", "created_at": "t0", "message": {"role": "assistant", "content": DELTAS[0]},
                  "done": False}),
    tail=_ndjson({"model": "m-1", "created_at": "t1", "message": {"role": "assistant", "content": DELTAS[1]},
                  "done": False},
                 {"model": "m-1", "created_at": "t2", "message": {"role": "assistant", "content": ""},
                  "done": True, "done_reason": "stop", "prompt_eval_count": 12, "eval_count": 3}),
    stream_events=[_start("t0"), *TEXT_EVENTS, STOP, "usage"],
    error_event=lambda text: ndjson_line({"error": text}),
    unreadable=[pytest.param({"error": "no message"}, "transport error: Ollama response has no message",
                             id="no-message")],
)

FAMILIES = [OPENAI_COMPAT, RESPONSES, ANTHROPIC, GEMINI, COHERE, OLLAMA]
BY_SLUG = {f.slug: f for f in FAMILIES}


def each(families=FAMILIES):
    """The families as pytest params named by their slug."""
    return [pytest.param(f, id=f.slug) for f in families]


def each_with(cases: Callable[[Family], list], families=FAMILIES):
    """(family, case...) params for every family and each of its cases, named
    "<slug>-<case id>"; `cases(family)` gives pytest.params."""
    out = []
    for f in families:
        for case in cases(f):
            out.append(pytest.param(f, *case.values, id=f"{f.slug}-{case.id}", marks=case.marks))
    return out
