"""Korvel — the metering layer for AI agents (in-process Python middleware)."""

from typing import TypedDict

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
]
