"""What a typed call gives back, read the same way by every test: its events,
its ProviderErrorV1 document, its usage without the measured latencies."""

from __future__ import annotations

import json

import pytest

import korvel_gateway as kg

LATENCIES = ("duration_ms", "time_to_first_token_ms")
TIMINGS = LATENCIES + ("duration_source", "time_to_first_token_source")


def provider_error(info) -> dict:
    """The ProviderErrorV1 document of a raised KorvelProviderError."""
    return json.loads(str(info.value))


async def collect(iterator) -> list[dict]:
    return [json.loads(e) async for e in iterator]


def without_latency(usage: dict, sources: bool = False) -> dict:
    """The usage without the latencies measured around a call, which vary
    (and without where they were measured, with `sources`)."""
    left_out = TIMINGS if sources else LATENCIES
    return {k: v for k, v in usage.items() if k not in left_out}


def untimed(events: list[dict], sources: bool = False) -> list[dict]:
    """Stream events with every usage's latencies left out."""
    return [dict(e, usage=without_latency(e["usage"], sources)) if e["event"] == "usage" else e for e in events]


def check_usage(usage: list[dict], totals: tuple[int, int, int, int]):
    """A stream's usage events: partial ones only as the counts grow, never
    with an outcome; one final success last, with these (tokens_in,
    tokens_out, cache_creation_tokens, cache_read_tokens)."""
    assert usage, "a stream with usage reports it"
    *partial, final = usage
    for u in partial:
        assert u["completeness"] == "partial" and "outcome" not in u
    assert final["completeness"] == "final" and final["outcome"] == "success"
    keys = ("tokens_in", "tokens_out", "cache_creation_tokens", "cache_read_tokens")
    for before, after in zip(usage, usage[1:]):
        assert all(after[k] >= before[k] for k in keys), (before, after)
    for before, after in zip(partial, partial[1:]):
        assert any(after[k] != before[k] for k in keys), "partial usage repeats only when it changed"
    assert tuple(final[k] for k in keys) == totals
    assert final["attempts"] == 1 and final["basis"] == "provider_reported"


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
