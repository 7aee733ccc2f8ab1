"""Stream bodies as the providers frame them, and the same bytes cut into
chunks every way a network may deliver them."""

from __future__ import annotations

import json
from typing import Any, Iterable

import pytest


def dumps(value: Any) -> str:
    """JSON as providers write it: UTF-8 characters unescaped."""
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def sse_event(event: Any, *, named: bool = False, line_end: str = "\n") -> bytes:
    """One server-sent event; `named` puts an `event:` line with its type first."""
    head = f"event: {event['type']}{line_end}" if named else ""
    return f"{head}data: {dumps(event)}{line_end}{line_end}".encode()


def ndjson_line(line: Any) -> bytes:
    return dumps(line).encode() + b"\n"


# ---- Cutters: the same bytes, other chunks ------------------------------------

def joined(pieces: Iterable[bytes | str]) -> bytes:
    return b"".join(p.encode() if isinstance(p, str) else p for p in pieces)


def cut_at(data: bytes, *offsets: int) -> list[bytes]:
    """The bytes cut at the given offsets."""
    bounds = [0, *sorted(offsets), len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


def cut_every(data: bytes, sizes: Iterable[int] | int) -> list[bytes]:
    """The bytes cut into pieces of the given sizes in turn."""
    sizes = [sizes] if isinstance(sizes, int) else list(sizes)
    out, at, i = [], 0, 0
    while at < len(data):
        size = sizes[i % len(sizes)]
        out.append(data[at:at + size])
        at, i = at + size, i + 1
    return out


def byte_by_byte(data: bytes) -> list[bytes]:
    return cut_every(data, 1)


def awkward_offsets(data: bytes) -> list[int]:
    """Offsets inside the first "data:" prefix, inside every multi-byte
    character, and on both sides of every line feed."""
    offsets = set()
    if b"data:" in data:
        offsets.add(data.index(b"data:") + 3)
    for i, byte in enumerate(data):
        if byte >= 0xC0:  # the lead byte of a multi-byte character: cut after it
            offsets.add(i + 1)
        elif byte == 0x0A:
            offsets.update((i, i + 1))
    return sorted(o for o in offsets if 0 < o < len(data))


def cuttings(pieces: list[bytes]) -> list:
    """One stream body delivered every way that matters, as pytest params."""
    data = joined(pieces)
    return [
        pytest.param(list(pieces), id="event-a-chunk"),
        pytest.param([data], id="one-chunk"),
        pytest.param(byte_by_byte(data), id="byte-by-byte"),
        pytest.param(cut_every(data, [3, 7, 2]), id="odd-sizes"),
        pytest.param(cut_at(data, *awkward_offsets(data)), id="awkward-offsets"),
        pytest.param(cut_every(crlf(data), [3, 7, 2]), id="crlf-odd-sizes"),
    ]


def crlf(data: bytes) -> bytes:
    """The body with every line ended by CR LF (its JSON holds no raw line feed)."""
    return data.replace(b"\n", b"\r\n")
