"""What a typed call gives back, read the same way by every test: its events,
its ProviderErrorV1 document, its usage without the measured latencies."""

from __future__ import annotations

import json

import pytest

import korvel_gateway as kg

LATENCIES = ("duration_ms", "time_to_first_token_ms")


def provider_error(info) -> dict:
    """The ProviderErrorV1 document of a raised KorvelProviderError."""
    return json.loads(str(info.value))


async def collect(iterator) -> list[dict]:
    return [json.loads(e) async for e in iterator]


def without_latency(usage: dict) -> dict:
    """The usage without the latencies measured around a call, which vary."""
    return {k: v for k, v in usage.items() if k not in LATENCIES}


def untimed(events: list[dict]) -> list[dict]:
    """Stream events with every usage's latencies left out."""
    return [dict(e, usage=without_latency(e["usage"])) if e["event"] == "usage" else e for e in events]


async def failure_of(call) -> kg.KorvelProviderError:
    """The KorvelProviderError a call (complete, or a whole stream) ends with."""
    with pytest.raises(kg.KorvelProviderError) as info:
        result = call()
        if hasattr(result, "__anext__"):
            async for _ in result:
                pass
        else:
            await result
    return info.value


async def events_until_failure(iterator) -> tuple[list[dict], dict]:
    """The events a stream yields before it raises, and its error document;
    the iterator is checked to end after its error."""
    seen = []
    with pytest.raises(kg.KorvelProviderError) as info:
        async for event in iterator:
            seen.append(json.loads(event))
    with pytest.raises(StopAsyncIteration):
        await iterator.__anext__()
    return seen, provider_error(info)
