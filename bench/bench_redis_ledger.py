"""Gateway.meter with the Redis ledger on loopback against the in-memory
ledger, side by side in one run: per call in one process, and calls per
second from 4 processes metering together (one budget scope, shared by all
of them in the Redis case). Charges are written behind by the ledger's own
thread, so a call never waits for a round trip. Target: a call with the
Redis ledger costs at most 2x one with the in-memory ledger."""

from __future__ import annotations

import json
import multiprocessing
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from _support import best_per_call

import korvel_gateway as kg

TARGET = 2.0
CALLS = 20_000
PROCESSES = 4
CALLS_PER_PROCESS = 10_000
BODY = json.dumps({"id": "chatcmpl-1", "model": "gpt-4o",
                   "usage": {"prompt_tokens": 1117, "completion_tokens": 46,
                             "prompt_tokens_details": {"cached_tokens": 1024}}})


def start_redis(directory: str):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([shutil.which("redis-server"), "--port", str(port), "--bind", "127.0.0.1",
                             "--dir", directory, "--save", "", "--appendonly", "no"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
                c.sendall(b"PING\r\n")
                if c.recv(16).startswith(b"+PONG"):
                    return proc, f"redis://127.0.0.1:{port}/0"
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def gateway(url):
    g = kg.Gateway(ledger=url) if url else kg.Gateway()
    g.add_virtual_key("vk_bench", subject="alice", group="platform")
    return g


def per_call(url) -> float:
    meter = gateway(url).meter

    def calls(n):
        for _ in range(n):
            meter("vk_bench", "openai", "gpt-4o", BODY, "session-1")

    return best_per_call(calls, CALLS, repeats=3)


def _worker(url, start, results):
    meter = gateway(url).meter
    start.wait()
    t0 = time.perf_counter()
    for _ in range(CALLS_PER_PROCESS):
        meter("vk_bench", "openai", "gpt-4o", BODY, "session-1")
    results.put((t0, time.perf_counter()))


def together(url) -> float:
    """Calls per second of PROCESSES processes metering at once."""
    ctx = multiprocessing.get_context("spawn")
    start, results = ctx.Barrier(PROCESSES), ctx.Queue()
    procs = [ctx.Process(target=_worker, args=(url, start, results)) for _ in range(PROCESSES)]
    for p in procs:
        p.start()
    spans = [results.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    wall = max(end for _, end in spans) - min(begin for begin, _ in spans)
    return PROCESSES * CALLS_PER_PROCESS / wall


def main():
    if shutil.which("redis-server") is None:
        print("note: redis-server is not installed; skipping.")
        sys.exit(0)
    with tempfile.TemporaryDirectory() as directory:
        proc, url = start_redis(directory)
        try:
            memory, shared = per_call(None), per_call(url)
            memory_rate, shared_rate = together(None), together(url)
            # Every charge of the timed runs reached the one shared scope.
            charged = gateway(url).spent("group:platform")
        finally:
            proc.terminate()
            proc.wait()
    assert charged >= PROCESSES * CALLS_PER_PROCESS * (93 + 1024 + 46), "the shared ledger lost charges"
    print("meter with the Redis ledger (loopback) vs the in-memory ledger")
    print(f"  in-memory ledger: {memory * 1e6:10.2f} us/call")
    print(f"  Redis ledger:     {shared * 1e6:10.2f} us/call")
    ratio = shared / memory
    print(f"  ratio: {ratio:.2f}x the in-memory time per call (target <= {TARGET:.1f}x: "
          f"{'met' if ratio <= TARGET else 'MISSED'})")
    print(f"  {PROCESSES} processes together, in-memory: {memory_rate:12,.0f} calls/s")
    print(f"  {PROCESSES} processes together, Redis:     {shared_rate:12,.0f} calls/s "
          f"({shared_rate / memory_rate:.2f}x the in-memory rate)")


if __name__ == "__main__":
    main()
