"""Korvel — the metering layer for AI agents (in-process Python middleware)."""

from typing import Any, AsyncIterator, Awaitable, Callable, Literal, Mapping, TypedDict

class UsageDict(TypedDict):
    tokens_in: int
    tokens_out: int
    cache_creation_tokens: int
    cache_read_tokens: int
    reasoning_tokens: int
    reasoning_included: bool | None
    duration_ms: int | None
    time_to_first_token_ms: int | None

class KorvelProviderError(RuntimeError):
    """Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload
    (code, message, retryable, http_status, provider, request_id, details)."""

def wire_contract_version() -> str:
    """The usage-event wire-contract major version this build targets."""

def chat_contract_version() -> str:
    """The neutral chat-contract (ChatRequestV1/ChatStreamEventV1) major version this build targets."""

def chat_contract_minor() -> int:
    """Additive growth counter within the v1 chat contract."""

def parse_usage(provider: str, response_json: str) -> UsageDict:
    """Parse a provider response body (JSON string) into the neutral token breakdown.

    Raises ValueError when `response_json` is not JSON (or nests deeper than 128 levels).
    """

class ProviderSpec(TypedDict):
    slug: str
    aliases: list[str]
    base_url: str

def provider_spec(provider: str, model: str | None = None) -> ProviderSpec:
    """Return Korvel-owned wire facts for a known OpenAI-compatible provider.

    Raises KeyError ("unknown provider: ...") for a provider outside the catalog.
    """

def provider_descriptor_json(provider: str) -> str:
    """Return the versioned typed descriptor for a known provider as JSON."""

def provider_models_json(provider: str) -> str:
    """Return the curated model descriptors for a known provider as a JSON list."""

def chat_contract_schema_json(name: str) -> str:
    """Return one checked chat-contract JSON Schema document (with or without the ".schema.json" suffix)."""

class ProviderRuntime:
    """Persistent typed provider factory. Provider handles it creates keep their HTTP connection pool
    and resilience state (retries, circuit breaker) across calls."""

    def __init__(self) -> None: ...
    def openai_compat(
        self,
        provider: str,
        base_url: str,
        api_key: str,
        timeout_secs: float | None = None,
        stream_idle_timeout_secs: float | None = None,
        max_retries: int | None = None,
        headers_json: str | None = None,
    ) -> TypedProvider:
        """A handle for an OpenAI-compatible Chat Completions endpoint at `base_url`."""
    def openai_responses(
        self,
        provider: str,
        base_url: str,
        bearer_token: str,
        timeout_secs: float | None = None,
        stream_idle_timeout_secs: float | None = None,
        max_retries: int | None = None,
        headers_json: str | None = None,
    ) -> TypedProvider:
        """A handle for an OpenAI Responses endpoint (`{base_url}/responses`); the bearer token is sent
        only when not empty."""
    def provider(
        self,
        provider: str,
        model: str,
        api_key: str,
        base_url: str | None = None,
        timeout_secs: float | None = None,
        stream_idle_timeout_secs: float | None = None,
        max_retries: int | None = None,
        headers_json: str | None = None,
        auth_scheme: str | None = None,
        protocol: str | None = None,
    ) -> TypedProvider:
        """A handle for any family by name: "anthropic"/"claude", "gemini"/"google", "cohere",
        "ollama", a catalog provider ("openai", "groq", ...) or any name with `base_url`;
        `protocol` "responses" or "chatgpt_responses" selects the Responses shapes."""

class TypedProvider:
    """A persistent provider handle accepting and returning Korvel chat-contract v1 JSON documents."""

    @property
    def provider(self) -> str: ...
    def complete_json(self, request_json: str, wire_headers_json: str | None = None) -> Awaitable[str]:
        """Send one ChatRequestV1 (JSON text); the awaitable resolves to the ChatResponseV1 JSON text
        or raises KorvelProviderError (message: ProviderErrorV1 JSON)."""
    def stream_json(self, request_json: str, wire_headers_json: str | None = None) -> TypedEventStreamIter:
        """Start one streamed call; iterate the ChatStreamEventV1 JSON texts with `async for`."""

class TypedEventStreamIter(AsyncIterator[str]):
    def __aiter__(self) -> TypedEventStreamIter: ...
    def __anext__(self) -> Awaitable[str]: ...

class UsageEvent(TypedDict):
    schema_version: str
    request_id: str
    occurred_at: str
    provider: str
    model: str
    backend: Literal["external", "self_hosted"]
    virtual_key_id: str | None
    subject_id: str | None
    group_id: str | None
    route: str | None
    session_id: str | None
    tokens_in: int
    tokens_out: int
    reasoning_tokens: int | None
    reasoning_included: bool | None
    cache_creation_tokens: int
    cache_read_tokens: int
    usage_completeness: Literal["final", "partial", "unavailable"]
    attempts: int
    outcome: str | None
    upstream_request_id: str | None
    gpu_seconds: float | None
    duration_ms: int | None
    duration_source: Literal["origin", "boundary"] | None
    time_to_first_token_ms: int | None
    time_to_first_token_source: Literal["origin", "boundary"] | None

class Gateway:
    """In-process metering middleware: virtual keys, budgets, and usage-event emission."""

    def __init__(
        self, sink_path: str | None = None, *, ledger: str | None = None, ledger_prefix: str = "korvel:"
    ) -> None: ...
    def add_virtual_key(
        self, id: str, subject: str | None = None, group: str | None = None, upstream: str = ...
    ) -> None: ...
    def set_budget(self, scope: str, tokens: int) -> None: ...
    def check_budget(self, scope: str, add: int) -> bool: ...
    def spent(self, scope: str) -> int: ...
    def register_parser(self, provider: str, parser: Callable[[str], Mapping[str, Any]]) -> None: ...
    def meter(
        self,
        virtual_key: str,
        provider: str,
        model: str,
        response_json: str,
        session_id: str | None = None,
        route: str | None = None,
    ) -> UsageEvent: ...
    def meter_tokens(
        self,
        virtual_key: str,
        provider: str,
        model: str,
        tokens_in: int,
        tokens_out: int,
        cache_creation_tokens: int = 0,
        cache_read_tokens: int = 0,
        session_id: str | None = None,
        route: str | None = None,
    ) -> UsageEvent: ...
    def events(self) -> list[UsageEvent]: ...
    def usage_snapshot_json(self, dimension: str, cap: int | None = None) -> str: ...

def fold_usage_jsonl(data: str | bytes, dimension: str, cap: int | None = None) -> tuple[str, int, list[int]]: ...

__all__ = [
    "KorvelProviderError",
    "wire_contract_version",
    "chat_contract_version",
    "chat_contract_minor",
    "parse_usage",
    "provider_spec",
    "provider_descriptor_json",
    "provider_models_json",
    "chat_contract_schema_json",
    "ProviderRuntime",
    "TypedProvider",
    "TypedEventStreamIter",
    "Gateway",
    "fold_usage_jsonl",
]
