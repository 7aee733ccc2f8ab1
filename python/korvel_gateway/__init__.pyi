"""Korvel — the metering layer for AI agents (in-process Python middleware)."""

from typing import Any, AsyncIterator, Awaitable, Callable, Generic, Literal, Mapping, TypedDict, TypeVar, Union

from typing_extensions import NotRequired

__version__: str

class UsageDict(TypedDict):
    tokens_in: int
    tokens_out: int
    cache_creation_tokens: int
    cache_read_tokens: int
    reasoning_tokens: int
    reasoning_included: bool | None
    duration_ms: int | None
    time_to_first_token_ms: int | None

ErrorCode = Literal[
    "invalid_request", "authentication_error", "rate_limited", "upstream_error", "transport_error",
    "circuit_open", "timeout",
]

class ProviderErrorDocument(TypedDict):
    """ProviderErrorV1: the message of a KorvelProviderError, and the `error` of an error event."""

    code: ErrorCode
    message: str
    retryable: bool
    http_status: NotRequired[int]
    provider: NotRequired[str]
    request_id: NotRequired[str]
    details: NotRequired[Any]

class KorvelProviderError(RuntimeError):
    """Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload
    (code, message, retryable, http_status, provider, request_id, details); the same fields are
    read-only attributes (None when the document lacks them)."""

    @property
    def code(self) -> ErrorCode | None: ...
    @property
    def message(self) -> str | None: ...
    @property
    def retryable(self) -> bool | None: ...
    @property
    def http_status(self) -> int | None: ...
    @property
    def provider(self) -> str | None: ...
    @property
    def request_id(self) -> str | None: ...
    @property
    def details(self) -> Any: ...

# --- the chat contract's documents, as the dicts `complete` and `stream` use ---

class TextPart(TypedDict):
    type: Literal["text"]
    text: str

class ImageUrlPart(TypedDict):
    type: Literal["image_url"]
    image_url: str
    detail: NotRequired[str]

class InputAudioPart(TypedDict):
    type: Literal["input_audio"]
    data: str
    format: str

class FilePart(TypedDict):
    type: Literal["file"]
    file_id: NotRequired[str]
    file_data: NotRequired[str]
    filename: NotRequired[str]

ContentPart = Union[TextPart, ImageUrlPart, InputAudioPart, FilePart]
MessageContent = Union[str, list[ContentPart]]

class ToolCall(TypedDict):
    """ToolCallV1: `arguments` is the JSON arguments object as text."""

    id: str
    name: str
    arguments: str
    extensions: NotRequired[dict[str, Any]]

class ChatMessage(TypedDict):
    """ChatMessageV1, tagged by `role`: developer, system, user, assistant, tool or function."""

    role: Literal["developer", "system", "user", "assistant", "tool", "function"]
    content: NotRequired[MessageContent | None]
    name: NotRequired[str]
    tool_calls: NotRequired[list[ToolCall]]
    refusal: NotRequired[str]
    tool_call_id: NotRequired[str]

class ToolDefinition(TypedDict):
    name: str
    description: NotRequired[str]
    parameters: Any
    strict: NotRequired[bool]

class ChatRequest(TypedDict):
    """ChatRequestV1: what `complete` and `stream` take (or its JSON text)."""

    model: str
    messages: list[ChatMessage]
    schema_version: NotRequired[str]
    tools: NotRequired[list[ToolDefinition]]
    tool_choice: NotRequired[Any]
    temperature: NotRequired[float]
    max_output_tokens: NotRequired[int]
    stop: NotRequired[list[str]]
    response_format: NotRequired[Any]
    seed: NotRequired[int]
    metadata: NotRequired[dict[str, Any]]
    reasoning_effort: NotRequired[str]
    thinking: NotRequired[dict[str, Any]]
    include_native_response: NotRequired[bool]
    extensions: NotRequired[dict[str, Any]]

class Usage(TypedDict):
    """UsageV2: the neutral usage record of one call."""

    tokens_in: int
    tokens_out: int
    cache_creation_tokens: int
    cache_read_tokens: int
    audio_input_tokens: NotRequired[int]
    audio_output_tokens: NotRequired[int]
    reasoning_tokens: NotRequired[int]
    reasoning_included: NotRequired[bool]
    accepted_prediction_tokens: NotRequired[int]
    rejected_prediction_tokens: NotRequired[int]
    completeness: Literal["final", "partial", "unavailable"]
    basis: Literal["provider_reported", "estimated"]
    attempts: int
    outcome: NotRequired[str]
    upstream_request_id: NotRequired[str]
    duration_ms: NotRequired[int]
    duration_source: NotRequired[Literal["origin", "boundary"]]
    time_to_first_token_ms: NotRequired[int]
    time_to_first_token_source: NotRequired[Literal["origin", "boundary"]]

FinishReason = Literal["stop", "length", "tool_calls", "content_filter", "function_call", "unknown"]

class AssistantOutput(TypedDict):
    content: NotRequired[MessageContent]
    tool_calls: NotRequired[list[ToolCall]]
    refusal: NotRequired[str]

class ChatResponse(TypedDict):
    """ChatResponseV1: what `complete` returns."""

    schema_version: str
    id: NotRequired[str]
    model: str
    output: AssistantOutput
    finish_reason: NotRequired[FinishReason]
    usage: Usage
    extensions: NotRequired[dict[str, Any]]

class ResponseStartEvent(TypedDict):
    event: Literal["response_start"]
    id: str | None
    model: str

class TextDeltaEvent(TypedDict):
    event: Literal["text_delta"]
    delta: str

class ReasoningDeltaEvent(TypedDict):
    event: Literal["reasoning_delta"]
    delta: str

class RefusalDeltaEvent(TypedDict):
    event: Literal["refusal_delta"]
    delta: str

class ToolCallStartEvent(TypedDict):
    event: Literal["tool_call_start"]
    index: int
    id: str
    name: str

class ToolCallArgumentsDeltaEvent(TypedDict):
    event: Literal["tool_call_arguments_delta"]
    index: int
    delta: str

class ToolCallEndEvent(TypedDict):
    event: Literal["tool_call_end"]
    index: int

class UsageStreamEvent(TypedDict):
    event: Literal["usage"]
    usage: Usage

class FinishEvent(TypedDict):
    event: Literal["finish"]
    reason: FinishReason

class ErrorEvent(TypedDict):
    event: Literal["error"]
    error: ProviderErrorDocument

ChatStreamEvent = Union[
    ResponseStartEvent, TextDeltaEvent, ReasoningDeltaEvent, RefusalDeltaEvent, ToolCallStartEvent,
    ToolCallArgumentsDeltaEvent, ToolCallEndEvent, UsageStreamEvent, FinishEvent, ErrorEvent,
]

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
    @property
    def virtual_key(self) -> str | None:
        """The virtual key a metered handle meters under; None otherwise."""
    def complete(self, request: ChatRequest | str, wire_headers_json: str | None = None) -> Awaitable[ChatResponse]:
        """Send one ChatRequestV1 (a dict or JSON text); the awaitable resolves to the ChatResponseV1
        as a dict or raises KorvelProviderError."""
    def stream(
        self, request: ChatRequest | str, wire_headers_json: str | None = None
    ) -> TypedEventStreamIter[ChatStreamEvent]:
        """Start one streamed call; iterate the ChatStreamEventV1 dicts with `async for`."""
    def complete_json(self, request_json: str, wire_headers_json: str | None = None) -> Awaitable[str]:
        """Send one ChatRequestV1 (JSON text); the awaitable resolves to the ChatResponseV1 JSON text
        or raises KorvelProviderError (message: ProviderErrorV1 JSON)."""
    def stream_json(self, request_json: str, wire_headers_json: str | None = None) -> TypedEventStreamIter[str]:
        """Start one streamed call; iterate the ChatStreamEventV1 JSON texts with `async for`."""
    def metered(
        self, gateway: Gateway, virtual_key: str, session_id: str | None = None, route: str | None = None
    ) -> TypedProvider:
        """A handle sharing this one's connections and breaker whose every call meters itself into
        `gateway` when it ends (completed, failed or cancelled). KeyError for an unknown key."""

_T = TypeVar("_T")

class TypedEventStreamIter(AsyncIterator[_T], Generic[_T]):
    def __aiter__(self) -> TypedEventStreamIter[_T]: ...
    def __anext__(self) -> Awaitable[_T]: ...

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
    def meter_response(
        self,
        virtual_key: str,
        provider: str,
        response_json: str | ChatResponse | UsageStreamEvent | Mapping[str, Any],
        session_id: str | None = None,
        route: str | None = None,
        model: str | None = None,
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
