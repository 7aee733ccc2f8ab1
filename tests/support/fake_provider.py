"""A scriptable HTTP/1.1 provider server on 127.0.0.1 for the tests.

It runs its own asyncio loop in a background thread, so the code under test
(the C++ runtime's HTTP client) talks to it like to any remote server. Tests
queue responses with `enqueue`; each request takes the next one (or the
default) and is recorded in `requests`.
"""

from __future__ import annotations

import asyncio
import json
import ssl
import threading
from dataclasses import dataclass, field
from typing import Any


@dataclass
class Request:
    method: str
    target: str
    headers: dict[str, list[str]]
    body: bytes

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0] if self.target.startswith("/") else self.target

    def header(self, name: str) -> str | None:
        values = self.headers.get(name.lower())
        return values[-1] if values else None

    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class Reply:
    """A whole-body answer."""

    body: Any = field(default_factory=dict)
    status: int = 200
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0  # before the status line

    def payload(self) -> bytes:
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body).encode()


@dataclass
class Stream:
    """A chunked answer: each piece is one chunk, sent `gap` seconds apart."""

    pieces: list[bytes | str]
    status: int = 200
    headers: dict[str, str] = field(default_factory=lambda: {"content-type": "text/event-stream"})
    gap: float = 0.0
    stall_after: int | None = None  # stop sending (keep the connection) after this many pieces
    drop_after: int | None = None  # close the connection after this many pieces
    delay: float = 0.0


@dataclass
class Drop:
    """Close the connection right after reading the request."""

    delay: float = 0.0


def sse(*events: Any, done: bool = True) -> list[str]:
    """Server-sent-event pieces, one `data:` line per event."""
    pieces = [f"data: {e if isinstance(e, str) else json.dumps(e)}\n\n" for e in events]
    if done:
        pieces.append("data: [DONE]\n\n")
    return pieces


class FakeProvider:
    def __init__(self, tls: ssl.SSLContext | None = None, port: int = 0) -> None:
        self.requests: list[Request] = []
        self.default: Reply | Stream | Drop = Reply({"error": "nothing scripted"}, status=599)
        self.closed_connections = 0
        self.open_connections = 0
        self._queue: list[Reply | Stream | Drop] = []
        self._lock = threading.Lock()
        self._tls = tls
        self.port = port
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._writers: set[asyncio.StreamWriter] = set()
        self._thread = threading.Thread(target=self._run, name="fake-provider", daemon=True)
        self._thread.start()
        self._ready.wait(10)
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"

    # -- scripting -------------------------------------------------------
    def enqueue(self, *replies: Reply | Stream | Drop) -> None:
        with self._lock:
            self._queue.extend(replies)

    def _next(self) -> Reply | Stream | Drop:
        with self._lock:
            return self._queue.pop(0) if self._queue else self.default

    def wait_for(self, predicate, timeout: float = 5.0) -> bool:
        """Polls `predicate(self)` until true or `timeout`; for effects that trail a call."""
        import time

        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate(self):
                return True
            time.sleep(0.01)
        return predicate(self)

    # -- server ----------------------------------------------------------
    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)

        async def start():
            self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.port, ssl=self._tls)
            self.port = self._server.sockets[0].getsockname()[1]
            self._ready.set()

        self._loop.run_until_complete(start())
        self._loop.run_forever()
        self._loop.close()

    def close(self) -> None:
        async def stop():
            self._server.close()
            # Aborting the connections wakes every handler (see _pause), so
            # they end on their own rather than by cancellation.
            for writer in list(self._writers):
                writer.transport.abort()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            await asyncio.wait(tasks, timeout=5) if tasks else None
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(5)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.open_connections += 1
        self._writers.add(writer)
        try:
            while True:
                request = await self._read_request(reader, writer)
                if request is None:
                    return
                self.requests.append(request)
                reply = self._next()
                if reply.delay and not await self._pause(reader, reply.delay):
                    return
                if isinstance(reply, Drop):
                    return
                if isinstance(reply, Reply):
                    payload = reply.payload()
                    head = self._head(reply.status, reply.headers, {"content-length": str(len(payload))})
                    writer.write(head + payload)
                    await writer.drain()
                    continue
                if not await self._stream(reader, writer, reply):
                    return
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self._writers.discard(writer)
            self.open_connections -= 1
            self.closed_connections += 1
            writer.close()

    @staticmethod
    def _head(status: int, headers: dict[str, str], extra: dict[str, str]) -> bytes:
        lines = [f"HTTP/1.1 {status} {'OK' if status < 400 else 'Error'}"]
        merged = {"content-type": "application/json", **extra, **headers}
        lines += [f"{k}: {v}" for k, v in merged.items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    @staticmethod
    async def _pause(reader: asyncio.StreamReader, seconds: float) -> bool:
        """Waits `seconds`, or less when the client hangs up; False then."""
        try:
            data = await asyncio.wait_for(reader.read(1), seconds)
        except asyncio.TimeoutError:
            return True
        return bool(data)  # a pipelined next request is not expected here

    async def _stream(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, reply: Stream) -> bool:
        writer.write(self._head(reply.status, reply.headers, {"transfer-encoding": "chunked"}))
        await writer.drain()
        for i, piece in enumerate(reply.pieces):
            if reply.stall_after is not None and i == reply.stall_after:
                await self._pause(reader, 3600)
                return False
            if reply.drop_after is not None and i == reply.drop_after:
                return False
            data = piece.encode() if isinstance(piece, str) else piece
            if data:
                writer.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                await writer.drain()
            if reply.gap:
                await asyncio.sleep(reply.gap)
        writer.write(b"0\r\n\r\n")
        await writer.drain()
        return True

    @staticmethod
    async def _read_request(reader, writer) -> Request | None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):
            return None
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers: dict[str, list[str]] = {}
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers.setdefault(name.strip().lower(), []).append(value.strip())
        if headers.get("expect", [""])[0].lower() == "100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        length = int(headers.get("content-length", ["0"])[0])
        body = await reader.readexactly(length) if length else b""
        return Request(method, target, headers, body)
